// The whole road when things break: the services go away half-way and come
// back on the same port and data; the app is killed outright mid-story and
// started again in the same home.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { NETWORK_FAILURE_MESSAGE } from '../../frontend/src/lib/errors.js';
import { STANDIN, Session, click, makeWorkspace, pagePath, signIn, startStandin, startXvfb, until } from './harness.mjs';
import {
  SHOTS, assertNoSecrets, assertStore, cellCount, dashboardRow, dialogOpen, historyRows, jstDateKey, makeCategories, onDashboard, onHistory,
  monthOf, record, shot, showMonth, stats, stepper,
} from './road.mjs';

// A user in Japan, the zone the record service dates records in: the pages'
// today and month are then the records' on any machine, on any day of the year.
process.env.TZ = 'Asia/Tokyo';

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

const WORK = '執筆';

/**
 * A home and a stand-in of its own; `body` gets both and a stepper. Then no
 * secret the stand-in handed out or took may show in the app's output or
 * files, and everything is removed.
 */
async function story(t, body) {
  mkdirSync(SHOTS, { recursive: true });
  const ws = makeWorkspace();
  const standinHome = mkdtempSync(join(tmpdir(), 'wendrel-standin-'));
  const session = { s: null };
  let standin;
  try {
    const secretsLog = join(standinHome, 'secrets');
    standin = await startStandin({ stateDir: join(standinHome, 'state'), secretsLog });
    const step = stepper(t, () => session.s, { ws, standin });
    await body({ ws, standin, session, step });
    await step('no secret in the app\'s output or files', async () => {
      await session.s?.close();
      session.s = null;
      await assertNoSecrets(ws, secretsLog, { storeHas: ['api_jwt_token'] });
    });
  } finally {
    await session.s?.close();
    await standin?.stop();
    ws.remove();
    rmSync(standinHome, { recursive: true, force: true });
  }
}

/** Signs in, makes the category and records 開始 and 休憩 from the dashboard. */
async function twoRecords(x, ws, standin, session) {
  const s = session.s = await Session.start(x.display, ws, standin.env);
  await signIn(s);
  await makeCategories(s, [{ name: WORK, type: 'duration', color: '#ff9500', unit: '時間' }]);
  // The dashboard reads the categories when it opens: through another page and back.
  await click(s, '//header//button[contains(., "カテゴリー")]');
  await until(async () => (await pagePath(s)) === '/category', { what: 'the category page' });
  await click(s, 'header a[href="/"]');
  await onDashboard(s, WORK);
  await record(s, WORK, '開始', '開始');
  await record(s, WORK, '休憩', '休憩開始');
  await until(async () => (await dashboardRow(s, WORK))?.status === 'OnBreak', { what: 'the break' });
  return s;
}

// The page's own words when a call fails: the network wording, or the operation's text.
const failedWith = (own) => (text) => text === NETWORK_FAILURE_MESSAGE || text === own;

test('the services stop half-way: the pages say so, nothing recorded is lost, and all comes back with them', { skip: !STANDIN, timeout: 180000 }, (t) => story(t, async ({ ws, standin, session, step }) => {
  let s;
  const port = standin.port;
  await step('sign in and record 開始 and 休憩', async () => {
    s = await twoRecords(x, ws, standin, session);
  });

  await step('services stopped: a record attempt fails in its dialog and the row stays on its break', async () => {
    assert.deepEqual(await standin.stop(), { code: 0, signal: null });
    await click(s, `button[aria-label="${WORK}の休憩を終了する"]`);
    await dialogOpen(s, 'record-modal-title', `${WORK} - 休憩終了`);
    await click(s, '//div[@role="dialog"]//button[contains(., "記録する")]');
    const shown = await until(async () => (await s.run(() => document.querySelector('[role="dialog"] [role="alert"]')?.textContent.trim())).v,
      { timeout: 20000, what: 'the dialog\'s failure' });
    assert.ok(failedWith('記録に失敗しました。しばらくしてから再度お試しください。')(shown), shown);
    // The same words in a toast.
    await until(async () => (await s.run(() => [...document.querySelectorAll('.toast .toast-message')].map((m) => m.textContent))).v
      .some((m) => m === NETWORK_FAILURE_MESSAGE || m === '記録に失敗しました'), { what: 'the failure toast' });
    await shot(s, 'offline-record');
    await click(s, '//div[@role="dialog"]//button[normalize-space(.)="キャンセル"]');
    await dialogOpen(s, 'record-modal-title', null);
    assert.equal((await dashboardRow(s, WORK)).status, 'OnBreak');
  });

  await step('services stopped: the history and the statistics show their failure with 再試行', async () => {
    await click(s, '//header//button[contains(., "履歴")]');
    await onHistory(s);
    const failure = (await s.run(() => document.querySelector('.history-list .state-box[role="alert"]')?.innerText ?? '')).v;
    assert.ok(failedWith('履歴の取得に失敗しました')(failure.replace(/\s*再試行\s*$/, '').trim()), failure);
    assert.match(failure, /再試行/);
    await shot(s, 'offline-history');

    await click(s, 'header a[href="/"]');
    const statsFailure = await until(async () => (await s.run(() => {
      const area = document.querySelector('.stats-area');
      return area?.querySelector('p')?.textContent.trim() && area.innerText;
    })).v, { timeout: 20000, what: 'the statistics\' failure' });
    assert.ok(failedWith('アクティビティの取得に失敗しました')(statsFailure.replace(/\s*再試行\s*$/, '').trim()), statsFailure);
    // What the page knew stays: the row is still on its break.
    assert.equal((await dashboardRow(s, WORK))?.status, 'OnBreak');
    await shot(s, 'offline-dashboard');
  });

  await step('services back on the same port and data: 再試行, a new record, and every record on /history', async () => {
    await standin.restart();
    assert.equal(standin.port, port);
    await click(s, '//section[contains(@class,"stats-area")]//button[contains(., "再試行")]');
    const day = jstDateKey();
    await until(async () => (await s.run(() => document.querySelector('.stats-row')?.hidden === false)).v, { timeout: 20000, what: 'the statistics again' });
    // Both records are counted (when the Japan date lies in the month shown).
    const counted = cellCount(await stats(s), day);
    if (counted !== null) assert.equal(counted, 2);

    await record(s, WORK, '休憩終了', '休憩終了');
    await until(async () => isDeepStrictEqual((await dashboardRow(s, WORK))?.buttons, ['休憩', '終了']), { what: 'working again' });
    await click(s, '//header//button[contains(., "履歴")]');
    await onHistory(s);
    await showMonth(s, monthOf(day));
    const rows = await until(async () => { const r = await historyRows(s); return r.length === 3 && r; }, { what: 'three rows' });
    assert.deepEqual(rows.map((r) => r.badge), ['開始', '休憩開始', '休憩終了']);
    // Three records reached the service, none twice.
    assert.equal((standin.log().match(/^POST \/prod\/desktop\/record 201$/gm) ?? []).length, 3);
  });
}));

test('the app killed outright mid-story: the store is whole, the next start restores the session with the records', { skip: !STANDIN, timeout: 180000 }, (t) => story(t, async ({ ws, standin, session, step }) => {
  let s;
  await step('sign in and record 開始 and 休憩', async () => {
    s = await twoRecords(x, ws, standin, session);
  });

  await step('SIGKILL while the next record is on its way', async () => {
    await click(s, `button[aria-label="${WORK}の休憩を終了する"]`);
    await dialogOpen(s, 'record-modal-title', `${WORK} - 休憩終了`);
    await click(s, '//div[@role="dialog"]//button[contains(., "記録する")]');
    process.kill(ws.pid(), 'SIGKILL');
    await until(() => ws.status() !== null, { what: 'the app to end' });
    assert.equal(ws.status(), 128 + 9);
    await s.close();
    session.s = null;
    assertStore(ws, ['api_jwt_token']);
  });

  await step('a new start: the dashboard without signing in, the records there', async () => {
    const starts = (standin.log().match(/POST \/prod\/auth\/google\/start/g) ?? []).length;
    s = session.s = await Session.start(x.display, ws, standin.env);
    await onDashboard(s, WORK);
    assert.equal((standin.log().match(/POST \/prod\/auth\/google\/start/g) ?? []).length, starts, 'no new sign-in');
    await click(s, '//header//button[contains(., "履歴")]');
    await onHistory(s);
    await showMonth(s, monthOf(jstDateKey()));
    const rows = await until(async () => { const r = await historyRows(s); return r.length >= 2 && r; }, { what: 'the records' });
    // The record on its way when the app died may or may not have arrived; nothing else is missing or extra.
    const badges = rows.map((r) => r.badge);
    assert.ok(isDeepStrictEqual(badges, ['開始', '休憩開始']) || isDeepStrictEqual(badges, ['開始', '休憩開始', '休憩終了']), badges.join(', '));
    assertStore(ws, ['api_jwt_token']);
  });
}));
