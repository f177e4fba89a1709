#!/usr/bin/env node
// How long the pages take to show a month of records once the data is there:
// the history page (day list and monthly report) and the dashboard's
// statistics (streak, week, heatmap), for 200 and 2,000 records, in headless
// Chromium with the page tests' scripted bridge. Prints medians and the
// 2,000/200 ratio; exits non-zero only when a page could not be driven.
//
//   node bench/frontend_render.mjs [--dist build/test/frontend/dist] [--runs 7] [--warmup 1]
//                                  [--sizes 200,2000] [--timeout 60]

import { resolve } from 'node:path';
import { median, readOptions } from './common.mjs';

function parseArgs(argv) {
  const opts = readOptions(argv, { dist: 'build/test/frontend/dist', runs: 7, warmup: 1, sizes: '200,2000', timeout: 60 },
    'usage: node bench/frontend_render.mjs [--dist PATH] [--runs N] [--warmup N] [--sizes A,B] [--timeout S]');
  if (opts.runs < 5) throw new Error('--runs must be at least 5');
  opts.sizes = opts.sizes.split(',').map(Number);
  if (opts.sizes.length !== 2 || !opts.sizes.every((n) => Number.isInteger(n) && n > 0)) throw new Error('--sizes needs two record counts, e.g. 200,2000');
  opts.dist = resolve(opts.dist);
  return opts;
}

// --- a month of records -------------------------------------------------------

const CATEGORIES = [
  { id: 1, name: '仕事', color: '#007aff', category_type: 'duration', unit: null },
  { id: 2, name: '勉強', color: '#ff9500', category_type: 'duration', unit: null },
  { id: 3, name: '運動', color: '#ff3b30', category_type: 'duration', unit: null },
  { id: 4, name: '読書', color: '#34c759', category_type: 'one_shot', unit: 'ページ' },
  { id: 5, name: '水', color: '#5ac8fa', category_type: 'one_shot', unit: 'ml' }
].map((c, i) => ({ ...c, user_id: 'u1', sort_order: i, created_at: '2024-01-01T00:00:00Z', updated_at: '2024-01-01T00:00:00Z' }));

// One day's round of records: sessions with a break, short sessions, logs.
const ROUND = [[1, 'in'], [1, 'break'], [1, 'back'], [1, 'out'], [4, 'log'], [2, 'in'], [2, 'out'], [5, 'log'], [3, 'in'], [3, 'out']];

const pad2 = (n) => String(n).padStart(2, '0');

/** Today in UTC+9, the zone the pages run in here. */
function todayInJapan() {
  const d = new Date(Date.now() + 9 * 3600 * 1000);
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
}

/**
 * `count` records spread over the 1st to today of the current month, as the
 * service returns them, with what the pages must then show.
 */
function monthOfRecords(count, today) {
  const days = today.day;
  const records = [];
  const perDay = Array(days + 1).fill(0);
  for (let i = 0; i < count; i++) perDay[1 + (i % days)] += 1;
  let id = 1;
  for (let day = 1; day <= days; day++) {
    const key = `${today.year}-${pad2(today.month)}-${pad2(day)}`;
    // From 06:00, spread over 16 hours whatever the number of records.
    const step = Math.max(1, Math.floor((16 * 3600) / perDay[day]));
    for (let j = 0; j < perDay[day]; j++) {
      const [categoryId, action] = ROUND[j % ROUND.length];
      const c = CATEGORIES[categoryId - 1];
      const s = 6 * 3600 + j * step;
      const datetime = `${key}T${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}+09:00`;
      records.push({
        id: id++,
        action,
        date: key,
        datetime,
        memo: j % 7 === 0 ? 'メモ' : '',
        category_id: c.id,
        category_name: c.name,
        category_type: c.category_type,
        category_color: c.color,
        ...(c.unit ? { unit: c.unit } : {}),
        ...(action === 'log' ? { value: (j % 5) + 1 } : {}),
        created_at: datetime,
        updated_at: datetime
      });
    }
  }
  // Newest first, as a history usually comes.
  records.reverse();
  const titles = [];
  for (let day = 1; day <= days; day++) titles.push(`${today.month}/${day}: ${perDay[day]}件`);
  return { records, expect: { rows: count, titles, streak: days } };
}

// --- in the page --------------------------------------------------------------

/**
 * Runs in the page. Settles the held get_record_history calls with the month's reply
 * (what p.settle does, but from inside the page, so the clock is not stretched
 * by a round trip to node) and waits until `kind` shows them: the time until
 * the DOM holds everything, and until the next frame after it.
 */
async function renderTime({ kind, expect, timeoutMs }) {
  const reply = window.__benchReply;
  const titleRe = /^\d{1,2}\/\d{1,2}: \d+件$/;
  const streakRe = new RegExp(`(?<!\\d)${expect.streak}\\s*day streak`);
  const ready =
    kind === 'history'
      ? () => document.querySelectorAll('[aria-label="編集"]').length === expect.rows && document.querySelector('.monthly-report') !== null
      : () => {
          const titles = [...document.querySelectorAll('[title]')].map((e) => e.getAttribute('title')).filter((t) => titleRe.test(t));
          return titles.length > 0 && expect.titles.every((t) => titles.includes(t)) && streakRe.test(document.body.textContent);
        };
  // Otherwise the page would be timed on something other than these records.
  if (ready()) throw new Error(`${kind} looks complete before its records arrived`);
  // Later fetches (the dashboard reads the month twice) get the records at once.
  window.__mock.answer('get_record_history', { value: reply });
  // Each reader gets its own copy, as from the real bridge; copied before the clock starts.
  const copies = Array.from({ length: window.__mock.held('get_record_history') }, () => structuredClone(reply));
  const t0 = performance.now();
  for (const copy of copies) window.__mock.settle('get_record_history', { value: copy });
  const dom = await new Promise((res, rej) => {
    const observer = new MutationObserver(() => {
      if (ready()) {
        observer.disconnect();
        res(performance.now());
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['title', 'aria-label', 'class'] });
    setTimeout(() => {
      observer.disconnect();
      rej(new Error(`not shown within ${timeoutMs} ms`));
    }, timeoutMs);
  });
  // The frame that shows it: style, layout and paint after the DOM is complete.
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return { dom: dom - t0, painted: performance.now() - t0 };
}

// --- driving ----------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measureOnce(h, page, data, opts) {
  const p = await h.openPage(page.path, {
    answers: {
      restore_session: { value: h.RESTORED },
      get_categories: { value: { success: true, category: null, categories: CATEGORIES, message: null, error: null } },
      get_record_history: { hold: true }
    }
  });
  try {
    const held = () => p.page.evaluate(() => window.__mock.held('get_record_history'));
    await h.until(async () => (await held()) > 0, { timeout: opts.timeout * 1000, what: `${page.path} asking for the month` });
    // Let the page finish starting up, so that only the records' rendering is timed.
    for (let last = await held(); ; ) {
      await sleep(300);
      const now = await held();
      if (now === last) break;
      last = now;
    }
    await p.page.evaluate((records) => (window.__benchReply = { success: true, records }), data.records);
    const t = await p.page.evaluate(renderTime, { kind: page.kind, expect: data.expect, timeoutMs: opts.timeout * 1000 });
    if (p.errors.length) throw new Error(`${page.path}: ${p.errors[0].message}`);
    return t;
  } finally {
    await p.close();
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    return 1;
  }
  process.env.WENDREL_PAGES_DIST = opts.dist;
  let h;
  try {
    h = await import('../frontend/tests/pages/harness.js');
  } catch (e) {
    console.error(e.message);
    console.error('build the front end first, e.g. cmake --build build/test, or give --dist');
    return 1;
  }
  const today = todayInJapan();
  const pages = [
    { kind: 'history', path: '/history', title: 'history list + report' },
    { kind: 'dashboard', path: '/', title: 'dashboard statistics' }
  ];
  const results = new Map();
  try {
    for (const page of pages) {
      for (const size of opts.sizes) {
        const data = monthOfRecords(size, today);
        const runs = [];
        for (let i = 0; i < opts.warmup + opts.runs; i++) {
          const t = await measureOnce(h, page, data, opts);
          const tag = i < opts.warmup ? 'warmup' : `run ${i - opts.warmup + 1}`;
          process.stderr.write(`${tag.padEnd(8)} ${page.path.padEnd(9)} ${String(size).padStart(5)} records  dom ${t.dom.toFixed(1).padStart(7)} ms  painted ${t.painted.toFixed(1).padStart(7)} ms\n`);
          if (i >= opts.warmup) runs.push(t);
        }
        results.set(`${page.kind}:${size}`, runs);
      }
    }
  } finally {
    await h.closeBrowser();
  }

  const f1 = (v) => v.toFixed(1);
  const pad = (v, w) => String(v).padStart(w);
  const [small, large] = opts.sizes;
  console.log(`month of ${today.year}-${pad2(today.month)} (records on days 1–${today.day}), Asia/Tokyo, ${opts.runs} runs, median ms`);
  console.log(`${''.padEnd(24)}${pad('records', 8)}${pad('to DOM', 10)}${pad('(min–max)', 16)}${pad('to frame', 10)}${pad('(min–max)', 16)}`);
  for (const page of pages) {
    for (const size of opts.sizes) {
      const runs = results.get(`${page.kind}:${size}`);
      const cell = (key) => {
        const v = runs.map((r) => r[key]);
        return `${pad(f1(median(v)), 10)}${pad(`${f1(Math.min(...v))}–${f1(Math.max(...v))}`, 16)}`;
      };
      console.log(`${page.title.padEnd(24)}${pad(size, 8)}${cell('dom')}${cell('painted')}`);
    }
  }
  console.log('');
  console.log(`${`ratio ${large}/${small}`.padEnd(24)}${pad('to DOM', 10)}${pad('to frame', 10)}   records ×${f1(large / small)}`);
  for (const page of pages) {
    const ratio = (key) => median(results.get(`${page.kind}:${large}`).map((r) => r[key])) / median(results.get(`${page.kind}:${small}`).map((r) => r[key]));
    console.log(`${`  ${page.title}`.padEnd(24)}${pad(ratio('dom').toFixed(2), 10)}${pad(ratio('painted').toFixed(2), 10)}`);
  }
  return 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e.stack ?? String(e));
    process.exit(1);
  }
);
