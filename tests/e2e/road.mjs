// What the whole-road tests read from and do in the pages: the dashboard's
// rows and statistics, the history's rows and report, the record dialog, and
// the search for secrets in the app's output and files.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { click, pagePath, type, until } from './harness.mjs';

export const SHOTS = process.env.WENDREL_SCREENSHOTS ?? join(tmpdir(), 'wendrel-window-shots');

/** A screenshot of the window as `road-<name>.png`. */
export const shot = (s, name) => s.screenshot(join(SHOTS, `road-${name}.png`));

/** A CSS string holding `text`. */
export const cssString = (text) => `"${text.replace(/["\\]/g, '\\$&')}"`;

/**
 * Waits until the dialog titled by #`titleId` shows `title` and stands still,
 * or, with `title` null, until it is gone.
 */
export function dialogOpen(s, titleId, title) {
  return until(async () => (await s.run((id, want) => {
    const heading = document.getElementById(id);
    if (want === null) return !heading;
    const dialog = heading?.closest('[role="dialog"]');
    return !!dialog && heading.textContent === want && dialog.getAnimations({ subtree: true }).length === 0;
  }, titleId, title)).v, { what: title === null ? `#${titleId} to close` : `the dialog ${title}` });
}

export async function openProfileMenu(s) {
  await click(s, 'button[aria-label="プロフィールメニューを開く"]');
  // Still, so a click meets the button where it was measured: the menu drops in with a bounce.
  await until(async () => (await s.run(() => {
    const menu = document.querySelector('.profile-dropdown-portal');
    return !!menu && menu.innerText.includes('ログアウト') && menu.getAnimations({ subtree: true }).length === 0;
  })).v, { what: 'the profile menu' });
}

/**
 * Ordered steps of one story under test `t`: a failed step names itself,
 * leaves a screenshot of the window (`session()`), and the steps after it are
 * skipped rather than failed in its wake.
 */
export function stepper(t, session, { ws, standin } = {}) {
  let broken = null;
  return (name, fn) => t.test(name, { skip: broken ? `after the failed step: ${broken}` : false }, async () => {
    try {
      await fn();
    } catch (e) {
      broken = name;
      const file = `fail-${name.replace(/\W+/g, '-')}`;
      const s = session();
      if (s?.id) await shot(s, file).catch(() => {});
      // The ends of the app's output and the stand-in's request log (neither holds a secret).
      const tail = (text) => text.split('\n').slice(-80).join('\n');
      writeFileSync(join(SHOTS, `road-${file}.log`),
        `== app stdout\n${tail(ws?.stdout() ?? '')}\n== app stderr\n${tail(ws?.stderr() ?? '')}\n== stand-in\n${tail(standin?.log() ?? '')}\n`);
      throw e;
    }
  });
}

/** Categories made through the app's own command, as the category page would. */
export async function makeCategories(s, list) {
  const made = await s.run(async (list) => {
    const out = [];
    for (const c of list) {
      out.push(await window.__WENDREL__.invoke('create_category', { name: c.name, categoryType: c.type, color: c.color, sortOrder: 0, unit: c.unit ?? null }));
    }
    return out;
  }, list);
  assert.equal(made.ok, true, made.e);
  assert.deepEqual(made.v.map((r) => r?.success), list.map(() => true), JSON.stringify(made.v));
}

// ---- The dashboard.

/** The row of category `name`: its state, badge, buttons and colour; null when absent. */
export async function dashboardRow(s, name) {
  return (await s.run((name) => {
    const row = [...document.querySelectorAll('.dashboard .category-row')].find((r) => r.querySelector('span[title]')?.title === name);
    if (!row) return null;
    return {
      status: row.dataset.status,
      badge: row.querySelector('.badge')?.textContent.trim() ?? null,
      buttons: [...row.querySelectorAll('button')].map((b) => b.textContent.trim()),
      color: getComputedStyle(row.querySelector('span[aria-hidden="true"]')).backgroundColor,
    };
  }, name)).v;
}

/** Waits for the dashboard with category `name`'s row, signed in (buttons enabled) and the statistics loaded. */
export function onDashboard(s, name) {
  return until(async () => (await pagePath(s)) === '/' && (await s.run((name) => {
    const row = [...document.querySelectorAll('.dashboard .category-row')].find((r) => r.querySelector('span[title]')?.title === name);
    const statsShown = document.querySelector('.stats-row')?.hidden === false;
    return !!row && [...row.querySelectorAll('button')].every((b) => !b.disabled) && statsShown;
  }, name)).v, { timeout: 20000, what: `the dashboard with ${name}` });
}

/** The statistics as shown: streak, this week's today, today's cell and every cell of the month. */
export async function stats(s) {
  return (await s.run(() => ({
    streak: Number(document.querySelector('.streak-count')?.textContent),
    week: document.querySelector('.week-day[aria-current="date"]')?.getAttribute('aria-label').split(': ')[1] ?? null,
    todayLevel: Number(document.querySelector('.heatmap-day[aria-current="date"]')?.dataset.level ?? NaN),
    month: document.querySelector('.activity-heatmap span.font-semibold')?.textContent ?? '',
    cells: [...document.querySelectorAll('.heatmap-day')].map((c) => c.title),
  }))).v;
}

/** The records the month calendar shows for `key` (YYYY-MM-DD); null when that day is not in the month shown. */
export function cellCount(shown, key) {
  const [y, m, d] = key.split('-').map(Number);
  if (shown.month !== `${y}年${m}月`) return null;
  const cell = shown.cells.find((title) => title.startsWith(`${m}/${d}: `));
  assert.ok(cell, `no cell for ${key} in ${shown.month}`);
  return Number(cell.match(/: (\d+)件$/)[1]);
}

const CLOCK_LABELS = { 開始: 'を開始する', 休憩: 'の休憩を開始する', 休憩終了: 'の休憩を終了する', 終了: 'を終了する', 記録: 'を記録する' };

/**
 * Presses `button` of category `name` on the dashboard, fills the dialog
 * (titled with `label`) and records; waits for the banner.
 */
export async function record(s, name, button, label, { value, memo, beforeSubmit } = {}) {
  await click(s, `button[aria-label=${cssString(name + CLOCK_LABELS[button])}]`);
  await dialogOpen(s, 'record-modal-title', `${name} - ${label}`);
  if (value !== undefined) await type(s, '#record-value', value);
  if (memo !== undefined) await type(s, '#record-memo', memo);
  await beforeSubmit?.();
  await click(s, '//div[@role="dialog"]//button[contains(., "記録する")]');
  await dialogOpen(s, 'record-modal-title', null);
  await until(async () => (await s.run(() => document.querySelector('.message-banner .message-text')?.textContent)).v === `${name}: ${label}を記録しました`,
    { what: `the banner for ${name}: ${label}` });
}

// ---- The history page.

/** Waits for /history to finish loading (its records, its empty month or its failure). */
export function onHistory(s) {
  return until(async () => (await pagePath(s)) === '/history' && (await s.run(() =>
    !!document.querySelector('.history-list') && !document.body.innerText.includes('読み込み中...'))).v,
  { timeout: 15000, what: 'the history page' });
}

/** The rows in the order shown: time, category, badge (action or value) and memo. */
export async function historyRows(s) {
  return (await s.run(() => [...document.querySelectorAll('.history-list .record-row')].map((li) => ({
    time: li.querySelector('.record-time')?.textContent.trim(),
    category: li.querySelector('.pill')?.textContent.trim(),
    badge: li.querySelector('.badge')?.textContent.trim() ?? null,
    memo: li.querySelector('.record-memo')?.textContent.trim() ?? null,
  })))).v;
}

/** The monthly report's cards: category and figure. */
export async function reportCards(s) {
  return (await s.run(() => [...document.querySelectorAll('.monthly-report .report-card')].map((card) => ({
    name: card.querySelector('span').textContent.trim(),
    figure: card.querySelector('.report-figure').textContent.trim(),
  })))).v;
}

/** The month of a date key: { year, month } (1-12). */
export const monthOf = (key) => ({ year: Number(key.slice(0, 4)), month: Number(key.slice(5, 7)) });

/**
 * Shows month `ym` on /history. The page opens on the local month, the service
 * files records by their Japan date: on a month's last evening west of Japan
 * they differ.
 */
export async function showMonth(s, ym) {
  const now = new Date();
  if (ym.year === now.getFullYear() && ym.month === now.getMonth() + 1) return;
  const chosen = (await s.run((y, m) => [['年', y], ['月', m]].every(([label, v]) => {
    const select = document.querySelector(`.history-list select[aria-label="${label}"]`);
    if (![...select.options].some((o) => o.value === String(v))) return false;
    select.value = String(v);
    select.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  }), ym.year, ym.month)).v;
  assert.ok(chosen, `the history page offers no ${ym.year}/${ym.month}, the Japan date's month`);
  await onHistory(s);
}

/** The records of month `ym` as the app's back end gets them from the service. */
export async function monthRecords(s, ym) {
  const reply = await s.run((year, month) => window.__WENDREL__.invoke('get_record_history', { year, month }), ym.year, ym.month);
  assert.equal(reply.ok, true, reply.e);
  assert.equal(reply.v.success, true, JSON.stringify(reply.v));
  return reply.v.records;
}

/**
 * The minutes worked in one day's session of records (in, out, and a break
 * between break and back when both are there), rounded half up.
 */
export function workedMinutes(records) {
  const at = (action) => records.filter((r) => r.action === action).map((r) => Date.parse(r.datetime));
  const [start] = at('in');
  const [end] = at('out');
  const [pause] = at('break');
  const [resume] = at('back');
  const paused = pause !== undefined && resume !== undefined ? resume - pause : 0;
  return Math.round((end - start - paused) / 60000);
}

export function minutesText(minutes) {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return h === 0 ? `${m}分` : m === 0 ? `${h}時間` : `${h}時間${m}分`;
}

const pad2 = (n) => String(n).padStart(2, '0');

/** Today's date in Japan, as the service stamps records. */
export const jstDateKey = (now = new Date()) =>
  new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Tokyo', year: 'numeric', month: '2-digit', day: '2-digit' }).format(now);
/** Today's date in this machine's zone, which the app shares. */
export const localDateKey = (now = new Date()) => `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
/** "HH:MM" of an instant in this machine's zone. */
export const localTime = (iso) => { const d = new Date(iso); return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`; };

// ---- Secrets.

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.path ?? e.parentPath, e.name));
}

export const storePath = (ws) => join(ws.home, 'data', 'com.corvaneth.wendrel', 'wendrel-secure.json');

/**
 * Every secret in the stand-in's secrets log is absent from every file in the
 * app's home, the app's output included, in the clear and in base64; no
 * JWT-shaped text in the output; the store parses, and the keys in `storeHas`
 * are there, protected.
 */
export async function assertNoSecrets(ws, secretsLog, { storeHas = [] } = {}) {
  const secrets = [...new Set(readFileSync(secretsLog, 'utf8').split('\n').map((l) => l.trim()).filter(Boolean))];
  // The sign-in's code and verifier, a service token, a refresh token at least.
  assert.ok(secrets.length >= 4, `only ${secrets.length} secrets logged`);
  assert.ok(secrets.some((v) => /^eyJ/.test(v)), 'no service token among the secrets');
  for (const file of filesUnder(ws.home)) {
    const bytes = readFileSync(file);
    for (const secret of secrets) {
      for (const form of [secret, Buffer.from(secret).toString('base64')]) {
        assert.ok(!bytes.includes(form), `${file.slice(ws.home.length)} holds a secret (${secret.length} characters)`);
      }
    }
  }
  const output = ws.stdout() + ws.stderr();
  assert.ok(output.length > 0, 'the app wrote nothing');
  assert.doesNotMatch(output, /eyJ[\w-]+\.eyJ/);

  assertStore(ws, storeHas);
}

/** The secure store parses as a JSON object, and the keys in `has` are there, protected; answers the store. */
export function assertStore(ws, has = []) {
  assert.ok(existsSync(storePath(ws)), 'no secure store');
  let store;
  try {
    store = JSON.parse(readFileSync(storePath(ws), 'utf8'));
  } catch {
    // Not the parser's message: it may quote the file.
    assert.fail('the secure store is not JSON');
  }
  assert.ok(store && typeof store === 'object' && !Array.isArray(store), 'the secure store is no JSON object');
  for (const key of has) assert.match(String(store[key]), /^enc:v1:/, `${key} is kept protected`);
  return store;
}
