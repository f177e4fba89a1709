#!/usr/bin/env node
// Start to today's dashboard for a user whose session is stored, against the
// stand-in, beside the bare WebKitGTK floor's page load in the same run.
// Prints medians and the ratio; exits non-zero only when the set-up fails or
// a program does not start or finish.
//
//   node bench/dashboard.mjs [--bin build/test/wendrel] [--floor build/test/bench_floor]
//                            [--standin build/test/wendrel-standin] [--runs 7] [--warmup 1] [--timeout 30]

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { exitOf, median, nowMs, readOptions } from './common.mjs';

const GOAL = 1.3;
const CATEGORY = 'ベンチ計測';

// Today's dashboard, complete: the statistics shown with today's cell counted,
// and the category's row in its state (working) with that state's buttons,
// enabled because the sign-in check has answered.
const dashboardSelector = (categoryId) =>
  '.dashboard' +
  ':has(.stats-row:not([hidden]) .heatmap-day[aria-current="date"]:not([title$=": 0件"]))' +
  `:has(.category-row[data-category-id="${categoryId}"][data-status="Working"] button[aria-label$="を終了する"]:enabled)`;

function parseArgs(argv) {
  const opts = readOptions(argv, { bin: 'build/test/wendrel', floor: 'build/test/bench_floor', standin: 'build/test/wendrel-standin',
    runs: 7, warmup: 1, timeout: 30 },
  'usage: node bench/dashboard.mjs [--bin PATH] [--floor PATH] [--standin PATH] [--runs N] [--warmup N] [--timeout S]',
  { whole: true });
  if (opts.runs < 1) throw new Error('--runs must be at least 1');
  for (const key of ['bin', 'floor', 'standin']) {
    opts[key] = resolve(opts[key]);
    if (!existsSync(opts[key])) throw new Error(`--${key} ${opts[key]} does not exist`);
  }
  return opts;
}

// --- process groups ------------------------------------------------------------
//
// Each program starts as the leader of its own process group, and WebKit's
// helper processes stay in it. A run is over once no live process is left
// in the group, so the next start neither shares pages with them nor
// competes with their teardown.

function groupLeft(pgid) {
  const left = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const s = readFileSync(`/proc/${name}/stat`, 'latin1');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      if (Number(f[2]) === pgid && f[0] !== 'Z') left.push(Number(name));
    } catch {}
  }
  return left;
}

function killGroup(pgid) {
  try { process.kill(-pgid, 'SIGKILL'); } catch {}
}

// The group of the run in progress, for an interrupt to end.
let running = null;

// --- set-up: sign in once, give today a state ---------------------------------

async function signInAndRecord(h, display, ws, env) {
  const s = await h.Session.start(display, ws, env);
  const inPage = async (fn, ...args) => {
    const r = await s.run(fn, ...args);
    if (!r.ok) throw new Error(r.e);
    return r.v;
  };
  try {
    await h.signIn(s);
    const id = await inPage(async (name) => {
      const made = await window.__WENDREL__.invoke('create_category',
        { name, categoryType: 'duration', color: '#3b82f6', sortOrder: 0, unit: null });
      if (!made?.success) throw new Error(`create_category: ${JSON.stringify(made)}`);
      const recorded = await window.__WENDREL__.invoke('record',
        { action: 'in', categoryId: made.category.id, memo: null, slackUserId: null, value: null });
      if (!recorded?.success) throw new Error(`record: ${JSON.stringify(recorded)}`);
      return made.category.id;
    }, CATEGORY);
    // Without it the dashboard never shows the state: stop here rather than time out later.
    const kept = await inPage(async (categoryId) => {
      const now = new Date();
      const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
      const history = await window.__WENDREL__.invoke('get_record_history', { year: now.getFullYear(), month: now.getMonth() + 1 });
      return (history?.records ?? []).some((r) => r.category_id === categoryId && r.date === today);
    }, id);
    if (!kept) throw new Error('the stand-in\'s history lacks the record just made for today');
    return id;
  } finally {
    await s.close();
  }
}

// --- one run -------------------------------------------------------------------

async function runOnce(path, env, timeoutS, until) {
  let output = '';
  const keep = (d) => (output = (output + d).slice(-4000));
  const start = nowMs();
  const child = spawn(path, [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running = child.pid ?? null;
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const outcome = await exitOf(child, timeoutS);
  if (child.pid !== undefined) {
    if (outcome.error) killGroup(child.pid);
    await until(() => groupLeft(child.pid).length === 0, { timeout: 5000, every: 10 }).catch(() => killGroup(child.pid));
  }
  running = null;
  if (outcome.error) return { error: outcome.error, output };
  if (outcome.code !== 0)
    return { error: `ended with ${outcome.signal ? `signal ${outcome.signal}` : `status ${outcome.code}`}`, output };
  return { ms: outcome.end - start };
}

// --- report --------------------------------------------------------------------

function report(programs, opts, display) {
  const [app, floor] = programs;
  const f1 = (v) => v.toFixed(1);
  const stats = (p) => {
    const v = p.results.map((r) => r.ms);
    return { median: median(v), min: Math.min(...v), max: Math.max(...v) };
  };
  console.log();
  console.log(`Start to today's dashboard (app, stored session, stand-in) and to page load (floor), ` +
              `${app.results.length} run(s) of each after ${opts.warmup} warm-up, Xvfb ${display}.`);
  console.log();
  console.log(`${'median'.padEnd(30)}${'ms'.padStart(10)}${'(min–max)'.padStart(17)}`);
  for (const p of programs) {
    const st = stats(p);
    console.log(`${`${p.label} (${basename(p.path)})`.padEnd(30)}${f1(st.median).padStart(10)}${`${f1(st.min)}–${f1(st.max)}`.padStart(17)}`);
  }
  const ratio = stats(app).median / stats(floor).median;
  const paired = median(app.results.map((r, i) => r.ms / floor.results[i].ms));
  console.log();
  console.log(`${'app/floor'.padEnd(30)}${'of medians'.padStart(11)}${'paired'.padStart(9)}${'goal'.padStart(8)}  verdict`);
  console.log(`${'  start to dashboard'.padEnd(30)}${ratio.toFixed(3).padStart(11)}${paired.toFixed(3).padStart(9)}` +
              `${`≤ ${GOAL.toFixed(2)}`.padStart(8)}  ${ratio <= GOAL ? 'ok' : 'over'}`);
}

// --- main ----------------------------------------------------------------------

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    return 2;
  }
  // The harness needs the app and the stand-in named before it loads.
  process.env.WENDREL_BIN = opts.bin;
  process.env.WENDREL_STANDIN = opts.standin;
  const h = await import('../tests/e2e/harness.mjs');

  const x = await h.startXvfb();
  const appWs = h.makeWorkspace();
  const floorWs = h.makeWorkspace();
  let standin;
  const cleanUp = () => {
    standin?.stop();
    x.stop();
    appWs.remove();
    floorWs.remove();
  };
  process.on('SIGINT', () => {
    if (running) killGroup(running);
    cleanUp();
    process.exit(130);
  });

  try {
    standin = await h.startStandin({ stateDir: appWs.file('standin') });
    // Japan time, as the stand-in dates its records: the page's today is then the records' today.
    const common = { TZ: 'Asia/Tokyo', NO_COLOR: '1', GDK_BACKEND: 'x11', WENDREL_EXIT_ON_LOAD: undefined, WENDREL_EXIT_ON_SELECTOR: undefined };
    // The harness's environment for the stand-in, as run.sh gives it too.
    const services = standin.env;

    let categoryId;
    try {
      categoryId = await signInAndRecord(h, x.display, appWs, { ...common, ...services });
    } catch (e) {
      const tail = (appWs.stderr() + appWs.stdout()).trim().split('\n').slice(-20).join('\n');
      throw new Error(`set-up failed: ${e.message}\n${tail}\nstand-in:\n${standin.log()}`);
    }
    if (appWs.status() !== 0) throw new Error(`the app ended the set-up with status ${appWs.status()}\n${appWs.stderr()}`);
    process.stderr.write(`set-up: signed in against ${standin.base}, category ${categoryId} working since now\n`);

    const programs = [
      { label: 'app', path: opts.bin, results: [],
        env: h.baseEnv(x.display, appWs, { ...common, ...services, WENDREL_EXIT_ON_SELECTOR: dashboardSelector(categoryId) }) },
      { label: 'floor', path: opts.floor, results: [], env: h.baseEnv(x.display, floorWs, common) },
    ];
    const rounds = opts.warmup + opts.runs;
    for (let round = 0; round < rounds; round++) {
      const warm = round < opts.warmup;
      // app, floor / floor, app / ...: neither always goes first after a pause.
      const order = round % 2 ? [programs[1], programs[0]] : [programs[0], programs[1]];
      for (const p of order) {
        const r = await runOnce(p.path, p.env, opts.timeout, h.until);
        if (r.error) {
          console.error(`${p.label} (${p.path}) ${r.error}`);
          if (r.output) console.error(r.output.trimEnd());
          if (p.label === 'app') console.error(`stand-in:\n${standin.log().trimEnd()}`);
          return 1;
        }
        if (!warm) p.results.push(r);
        const tag = warm ? 'warm-up' : `run ${round - opts.warmup + 1}/${opts.runs}`;
        process.stderr.write(`${tag.padEnd(10)} ${p.label.padEnd(6)} ${r.ms.toFixed(1).padStart(8)} ms\n`);
      }
    }
    report(programs, opts, x.display);
    return 0;
  } finally {
    cleanUp();
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e.stack ?? String(e));
    process.exit(1);
  },
);
