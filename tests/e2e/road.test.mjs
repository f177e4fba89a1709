// The whole road in the real window, one story in one home: sign-in by the
// page's button, categories made on /category, a working session and a
// one-shot entry recorded from the dashboard, the month on /history with its
// report, a time changed with the date-time picker, a record deleted, a new
// start that restores the session, logout. Then no secret the stand-in handed
// out or took may show in the app's output or files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import {
  STANDIN, Session, click, makeWorkspace, pagePath, signIn, startStandin, startXvfb, type, until, untilText,
} from './harness.mjs';
import {
  SHOTS, assertNoSecrets, assertStore, cellCount, dashboardRow, dialogOpen, historyRows, jstDateKey, localDateKey, localTime,
  minutesText, monthOf, monthRecords, onDashboard, onHistory, openProfileMenu, record, reportCards, shot, showMonth, stats, stepper, workedMinutes,
} from './road.mjs';

// A user in Japan, the zone the record service dates records in: the pages'
// today and month are then the records' on any machine, on any day of the year.
process.env.TZ = 'Asia/Tokyo';

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

// Names of our own, with characters that must reach the service and the pages as text.
const WORK = '翻訳 & "校正"';
const READING = '読書 <本>';
const UNIT = 'ページ';
const PURPLE = 'rgb(175, 82, 222)';

test('the whole road: sign-in, categories, records, history, picker, delete, restore, logout, and no secret leaks', { skip: !STANDIN, timeout: 240000 }, async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const ws = makeWorkspace();
  const standinHome = mkdtempSync(join(tmpdir(), 'wendrel-standin-'));
  const secretsLog = join(standinHome, 'secrets');
  let standin;
  let s;
  let baseline;  // the statistics before the first record
  let workDate;  // the Japan date the records were stamped with

  try {
    standin = await startStandin({ stateDir: join(standinHome, 'state'), secretsLog });
    const step = stepper(t, () => s, { ws, standin });
    await step('sign in by the page\'s button; the dashboard and the profile', async () => {
      s = await Session.start(x.display, ws, standin.env);
      await untilText(s, 'Googleでログイン', { what: 'the sign-in page' });
      await shot(s, 'sign-in');
      await signIn(s);
      await untilText(s, 'カテゴリーが設定されていません。', { what: 'the empty dashboard' });
      assert.equal((await s.run(() => document.querySelector('header .status-dot')?.dataset.status)).v, 'signed-in');
      await openProfileMenu(s);
      assert.match((await s.run(() => document.querySelector('.profile-dropdown-portal').innerText)).v, /山田 太郎[\s\S]*yamada@example\.com/);
      await click(s, 'button[aria-label="メニューを閉じる"]');
      assert.match(standin.log(), /GET \/consent\/approve 302/);
    });

    await step('create a duration and a one-shot category on /category', async () => {
      await click(s, '//header//button[contains(., "カテゴリー")]');
      await untilText(s, '時間タイプのカテゴリーはまだありません', { what: 'the category page' });
      await click(s, 'button[aria-label="時間タイプのカテゴリーを追加"]');
      await dialogOpen(s, 'create-category-modal-title', '時間タイプを追加');
      await type(s, '#category-name', WORK);
      await click(s, 'button[aria-label="パープル"]');
      await until(async () => (await s.run(() => document.querySelector('button[aria-label="パープル"]').getAttribute('aria-pressed'))).v === 'true', { what: 'the colour chosen' });
      await shot(s, 'category-create');
      await click(s, '//div[@role="dialog"]//button[normalize-space(.)="追加"]');
      await dialogOpen(s, 'create-category-modal-title', null);

      await click(s, 'button[aria-label="単発タイプのカテゴリーを追加"]');
      await dialogOpen(s, 'create-category-modal-title', '単発タイプを追加');
      await type(s, '#category-name', READING);
      await type(s, '#category-unit', UNIT);
      await click(s, 'button[aria-label="ティール"]');
      await click(s, '//div[@role="dialog"]//button[normalize-space(.)="追加"]');
      await dialogOpen(s, 'create-category-modal-title', null);

      const groups = await until(async () => {
        const g = (await s.run(() => [...document.querySelectorAll('.category-manager section')].map((sec) =>
          [...sec.querySelectorAll('.category-row')].map((r) => ({
            name: r.querySelector('.category-name').textContent, unit: r.querySelector('.badge')?.textContent ?? null,
            color: getComputedStyle(r.querySelector('.dot')).backgroundColor }))))).v;
        return g.flat().length === 2 && g;
      }, { what: 'both categories listed' });
      assert.deepEqual(groups, [
        [{ name: WORK, unit: '時間', color: PURPLE }],
        [{ name: READING, unit: UNIT, color: 'rgb(90, 200, 250)' }],
      ]);
      await shot(s, 'categories');
    });

    await step('record 開始, 休憩, 休憩終了 and 終了 from the dashboard; the row and the statistics follow', async () => {
      await click(s, 'header a[href="/"]');
      await onDashboard(s, WORK);
      assert.deepEqual(await dashboardRow(s, WORK), { status: 'NotStarted', badge: null, buttons: ['開始'], color: PURPLE });
      assert.deepEqual((await dashboardRow(s, READING)).buttons, ['記録']);
      baseline = await stats(s);
      await shot(s, 'dashboard');

      const steps = [
        { button: '開始', label: '開始', memo: '朝の部', row: { status: 'Working', badge: '計測中', buttons: ['休憩', '終了'] } },
        { button: '休憩', label: '休憩開始', row: { status: 'OnBreak', badge: '休憩中', buttons: ['休憩終了'] } },
        { button: '休憩終了', label: '休憩終了', row: { status: 'Working', badge: '計測中', buttons: ['休憩', '終了'] } },
        { button: '終了', label: '終了', row: { status: 'Finished', badge: null, buttons: ['開始'] } },
      ];
      for (const [i, st] of steps.entries()) {
        await record(s, WORK, st.button, st.label, {
          memo: st.memo,
          // The dialog once, as it looks filled in.
          beforeSubmit: i === 0 ? () => shot(s, 'record-dialog') : undefined,
        });
        await until(async () => isDeepStrictEqual(await dashboardRow(s, WORK), { ...st.row, color: PURPLE }),
          { what: `the row after ${st.button}` }).catch(async (e) => {
          throw new Error(`${e.message}: ${JSON.stringify(await dashboardRow(s, WORK))}`);
        });
        if (i === 0) {
          workDate = jstDateKey();
          // The statistics count the record on its (Japan) date; the month
          // shown is the local one, so its cell is there when the months agree.
          const counted = cellCount(baseline, workDate);
          const after = await until(async () => {
            const now = await stats(s);
            return (counted === null || cellCount(now, workDate) === counted + 1) && now;
          }, { what: 'the statistics to count the record' });
          if (workDate === localDateKey()) {
            assert.ok(after.streak >= 1, `streak ${after.streak}`);
            assert.equal(after.week, '記録あり');
            assert.ok(after.todayLevel >= 1);
          }
        }
        if (i === 0) await shot(s, 'dashboard-working');
        if (st.row.status === 'OnBreak') await shot(s, 'dashboard-break');
      }
    });

    await step('a one-shot entry with a value and a memo', async () => {
      await record(s, READING, '記録', '記録', { value: '12.5', memo: '第3章まで' });
      assert.deepEqual((await dashboardRow(s, READING)).buttons, ['記録']);
      const counted = cellCount(baseline, workDate);
      if (counted !== null) await until(async () => cellCount(await stats(s), workDate) === counted + 5, { what: 'five records counted' });
      await shot(s, 'dashboard-done');
    });

    await step('/history: the month\'s records and the report', async () => {
      await click(s, '//header//button[contains(., "履歴")]');
      await onHistory(s);
      await showMonth(s, monthOf(workDate));
      const rows = await until(async () => { const r = await historyRows(s); return r.length === 5 && r; }, { what: 'five rows' });
      assert.deepEqual(rows.map(({ category, badge, memo }) => ({ category, badge, memo })), [
        { category: WORK, badge: '開始', memo: '朝の部' },
        { category: WORK, badge: '休憩開始', memo: null },
        { category: WORK, badge: '休憩終了', memo: null },
        { category: WORK, badge: '終了', memo: null },
        { category: READING, badge: `12.5 ${UNIT}`, memo: '第3章まで' },
      ]);
      const worked = workedMinutes((await monthRecords(s, monthOf(workDate))).filter((r) => r.category_name === WORK));
      assert.deepEqual(await reportCards(s), [
        { name: WORK, figure: minutesText(worked) },
        { name: READING, figure: `12.5 ${UNIT}` },
      ]);
    });

    await step('change 終了\'s time with the date-time picker; the row and the report follow', async () => {
      await click(s, `//li[contains(@class,"record-row")][.//span[contains(@class,"badge")][.="終了"]]//button[@aria-label="編集"]`);
      await dialogOpen(s, 'modal-title', '記録を編集');
      await click(s, '//div[@role="dialog"]//button[@aria-label="カレンダーを開く"]');
      await until(async () => (await s.run(() => !!document.querySelector('.datetime-picker-popup[data-state="open"]'))).v, { what: 'the calendar' });
      await shot(s, 'history-picker');
      // The record's own day, chosen again in the calendar: it closes and the date stays.
      await click(s, '.datetime-picker-popup [data-part="table-cell-trigger"][data-view="day"][data-selected]');
      await until(async () => !(await s.run(() => !!document.querySelector('.datetime-picker-popup[data-state="open"]'))).v, { what: 'the calendar to close' });
      await type(s, 'input[aria-label="時"]', '23');
      await type(s, 'input[aria-label="分"]', '59');
      await click(s, '#memo'); // the minute is taken when its field is left
      const fields = (await s.run(() => ['時', '分'].map((l) => document.querySelector(`input[aria-label="${l}"]`).value))).v;
      assert.deepEqual(fields, ['23', '59']);
      await click(s, '//div[@role="dialog"]//button[normalize-space(.)="保存"]');
      await dialogOpen(s, 'modal-title', null);

      const shown = localTime(`${workDate}T23:59:00+09:00`);
      await until(async () => (await historyRows(s)).some((r) => r.badge === '終了' && r.time === shown), { what: `終了 at ${shown}` });
      const stored = (await monthRecords(s, monthOf(workDate))).find((r) => r.category_name === WORK && r.action === 'out');
      assert.equal(stored.datetime, `${workDate}T23:59:00+09:00`);
      const worked = workedMinutes((await monthRecords(s, monthOf(workDate))).filter((r) => r.category_name === WORK));
      await until(async () => (await reportCards(s))[0]?.figure === minutesText(worked), { what: `the report at ${minutesText(worked)}` });
    });

    await step('delete 休憩開始; it is gone and the report counts the break no more', async () => {
      await click(s, `//li[contains(@class,"record-row")][.//span[contains(@class,"badge")][.="休憩開始"]]//button[@aria-label="削除"]`);
      await dialogOpen(s, 'delete-modal-title', '記録を削除');
      await click(s, '//div[@role="dialog"]//button[normalize-space(.)="削除"]');
      await dialogOpen(s, 'delete-modal-title', null);
      await untilText(s, '記録を削除しました', { what: 'the toast' });
      const rows = await until(async () => { const r = await historyRows(s); return r.length === 4 && r; }, { what: 'four rows' });
      // Oldest first: 終了, moved to the evening, comes last.
      assert.deepEqual(rows.map((r) => r.badge), ['開始', '休憩終了', `12.5 ${UNIT}`, '終了']);
      const left = (await monthRecords(s, monthOf(workDate))).filter((r) => r.category_name === WORK);
      assert.deepEqual(left.map((r) => r.action), ['in', 'back', 'out']);
      const worked = workedMinutes(left);
      await until(async () => (await reportCards(s))[0]?.figure === minutesText(worked), { what: `the report at ${minutesText(worked)}` });
      await shot(s, 'report');
    });

    await step('a new start in the same home lands on the dashboard without signing in, records kept', async () => {
      await s.close();
      assert.equal(ws.status(), 0, 'the app exits 0 when its window closes');
      const starts = (standin.log().match(/POST \/prod\/auth\/google\/start/g) ?? []).length;
      s = await Session.start(x.display, ws, standin.env);
      await onDashboard(s, WORK);
      assert.equal(await pagePath(s), '/');
      // Ended today (or, in a zone whose date differs from Japan's, not started today): 開始 again.
      assert.deepEqual((await dashboardRow(s, WORK)).buttons, ['開始']);
      await click(s, '//header//button[contains(., "履歴")]');
      await onHistory(s);
      await showMonth(s, monthOf(workDate));
      await until(async () => (await historyRows(s)).length === 4, { what: 'the four records' });
      assert.equal((standin.log().match(/POST \/prod\/auth\/google\/start/g) ?? []).length, starts, 'no new sign-in');
      // Signed in: the store holds the session, protected.
      await assertNoSecrets(ws, secretsLog, { storeHas: ['api_jwt_token'] });
    });

    await step('log out: the sign-in page, and the next start stays there', async () => {
      await openProfileMenu(s);
      await click(s, '//div[contains(@class,"profile-dropdown-portal")]//button[contains(., "ログアウト")]');
      await until(async () => (await pagePath(s)) === '/login', { what: 'the sign-in page' });
      await untilText(s, 'Googleでログイン');
      const store = assertStore(ws);
      for (const key of ['api_jwt_token', 'google_refresh_token', 'google_user_profile']) assert.ok(!(key in store), `${key} kept after logout`);
      await s.close();
      s = await Session.start(x.display, ws, standin.env);
      await untilText(s, 'Googleでログイン', { timeout: 15000, what: 'the sign-in page after a new start' });
      assert.equal(await pagePath(s), '/login');
    });

    await step('no secret in the app\'s output or files; the store is whole JSON', async () => {
      await s.close();
      await assertNoSecrets(ws, secretsLog);
    });
  } finally {
    await s?.close();
    await standin?.stop();
    ws.remove();
    rmSync(standinHome, { recursive: true, force: true });
  }
});
