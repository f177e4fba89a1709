#!/usr/bin/env node
// Round trip of one trivial command from the page, app against the bare
// transport floor, both driven by WebKitWebDriver under one Xvfb in the same
// run. The loop runs inside the page, so the driver is not in the timings.
// Prints medians, p99 and ratios; exits non-zero only when a program fails
// to start, to load its page, or answers wrongly.
//
//   node bench/invoke.mjs [--bin build/test/wendrel] [--floor build/test/bench_invoke_floor]
//                         [--rounds 3] [--calls 10000] [--warmup 500] [--timeout 120] [--threads]
//                         [--command delete_record] [--key id] [--text]

import { readFileSync, readdirSync } from 'node:fs';
import { resolve, basename } from 'node:path';
import { readOptions } from './common.mjs';

const GOAL = 1.2;

function parseArgs(argv) {
  const opts = readOptions(argv, { bin: 'build/test/wendrel', floor: 'build/test/bench_invoke_floor', rounds: 3, calls: 10000, warmup: 500, timeout: 120,
                                   threads: false, command: 'delete_record', key: 'id', text: false },
    'usage: node bench/invoke.mjs [--bin PATH] [--floor PATH] [--rounds N] [--calls N] [--warmup N] [--timeout S] [--threads]\n' +
    '                         [--command NAME] [--key KEY] [--text]', { whole: true });
  if (opts.rounds < 1 || opts.calls < 1) throw new Error('--rounds and --calls must be at least 1');
  opts.bin = resolve(opts.bin);
  opts.floor = resolve(opts.floor);
  return opts;
}

// Runs in the page. performance.now() in WebKitGTK ticks in whole
// milliseconds, far coarser than one call, so each call is timed between
// clock edges: a call starts right on a tick, and on its return a spin counts
// the loop turns until the next tick, where the next call starts. The part of
// a millisecond the spin took is its turns over the turns in a whole tick
// (the median of the last 15 whole ticks, one measured every 16 calls). The
// answers are kept and checked only after the loop.
async function timedLoop(call, warmup, calls, kind) {
  const bridge = window.__WENDREL__;
  const now = () => performance.now();
  const nextTick = () => {
    const t = now();
    let u;
    let turns = 0;
    do {
      u = now();
      turns++;
    } while (u === t);
    return [u, turns];
  };
  const tickTurns = [];
  let turnsPerMs = 0;
  const calibrate = () => {
    nextTick();
    tickTurns.push(nextTick()[1]);
    const recent = tickTurns.slice(-15).sort((a, b) => a - b);
    turnsPerMs = recent[recent.length >> 1];
  };
  const answers = new Array(warmup + calls);
  const times = new Float64Array(calls);
  let start = null;
  const timed = async (i, k) => {
    if (k % 16 === 0) {
      calibrate();
      start = null;
    }
    start ??= nextTick()[0];
    answers[i] = await bridge.invoke(call.command, callArgs(call, i));
    const [tick, turns] = nextTick();
    const ms = tick - start - turns / turnsPerMs;
    start = tick;
    return ms;
  };

  for (let i = 0; i < warmup; i++) await timed(i, i);
  const calibrations = tickTurns.length;
  for (let k = 0; k < calls; k++) times[k] = await timed(warmup + k, k);

  const measured = tickTurns.slice(calibrations).sort((a, b) => a - b);
  return {
    // Nanoseconds travel as integers: far less JSON than raw doubles.
    times: Array.from(times, (t) => Math.round(t * 1e6)),
    turnsPerMs: [measured[0], measured[measured.length >> 1], measured[measured.length - 1]],
    ...checkAnswers(answers, 0, call, kind),
  };
}

// Runs in the page: the same calls back to back, nothing between them. Only
// the total is timed, which a 1 ms clock measures well enough.
async function plainLoop(call, first, calls, kind) {
  const bridge = window.__WENDREL__;
  const answers = new Array(calls);
  const started = performance.now();
  for (let k = 0; k < calls; k++) answers[k] = await bridge.invoke(call.command, callArgs(call, first + k));
  const ms = performance.now() - started;
  return { ms, ...checkAnswers(answers, first, call, kind) };
}

// Runs in the page: the arguments of call i, one member.
function callArgs(call, i) {
  return { [call.key]: call.text ? `v${i}` : i };
}

// Runs in the page. The app's test echo answers the arguments it read, the
// floor the arguments text it was sent.
function checkAnswers(answers, first, call, kind) {
  let wrong = 0;
  let firstWrong = null;
  answers.forEach((answer, k) => {
    const i = first + k;
    const value = callArgs(call, i)[call.key];
    const want = kind === 'app' ? JSON.stringify({ command: call.command, args: [value] }) : JSON.stringify(callArgs(call, i));
    const got = JSON.stringify(answer);
    if (got !== want) {
      wrong++;
      firstWrong ??= { i, got, want };
    }
  });
  return { checked: answers.length, wrong, first: firstWrong };
}

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const pos = (sorted.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

// Times arrive in ns; summaries are in µs.
function summary(timesNs) {
  const s = Float64Array.from(timesNs).sort();
  return { median: quantile(s, 0.5) / 1000, p99: quantile(s, 0.99) / 1000, p1: quantile(s, 0.01) / 1000, max: s[s.length - 1] / 1000 };
}

// --- threads ------------------------------------------------------------------
//
// With --threads, the CPU time and the switches of every thread of the
// program and its WebKit helpers over the back-to-back loop, per call. Read
// from /proc: schedstat gives run time in ns, status the switch counts.

function childrenOf(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const st = readFileSync(`/proc/${name}/stat`, 'latin1');
      parent.set(Number(name), Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!tree.has(pid) && tree.has(ppid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  tree.delete(root);
  return [...tree];
}

function threadSample(root) {
  const out = new Map();
  for (const pid of childrenOf(root)) {
    let proc;
    try {
      proc = readFileSync(`/proc/${pid}/comm`, 'latin1').trim();
    } catch {
      continue;
    }
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const tid of tids) {
      try {
        const base = `/proc/${pid}/task/${tid}`;
        // The main thread carries the process name; it is told apart from
        // workers that inherited the same name.
        const name = readFileSync(`${base}/comm`, 'latin1').trim() + (tid === String(pid) ? ' (main)' : '');
        const runNs = Number(readFileSync(`${base}/schedstat`, 'latin1').split(' ')[0]);
        const status = readFileSync(`${base}/status`, 'latin1');
        const sw = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
        out.set(`${pid}/${tid}`, { proc, name, runNs, vol: sw('voluntary_ctxt_switches'), invol: sw('nonvoluntary_ctxt_switches') });
      } catch {}
    }
  }
  return out;
}

// Per process and thread name: CPU µs and switches per call between two samples.
function threadDelta(before, after, calls) {
  const rows = new Map();
  for (const [key, a] of after) {
    const b = before.get(key) ?? { runNs: 0, vol: 0, invol: 0 };
    const id = `${a.proc} / ${a.name}`;
    const row = rows.get(id) ?? { id, threads: 0, cpuUs: 0, vol: 0, invol: 0 };
    const cpu = (a.runNs - b.runNs) / 1000 / calls;
    if (cpu > 0 || a.vol > b.vol) row.threads++;
    row.cpuUs += cpu;
    row.vol += (a.vol - b.vol) / calls;
    row.invol += (a.invol - b.invol) / calls;
    rows.set(id, row);
  }
  return [...rows.values()].filter((r) => r.cpuUs >= 0.5 || r.vol >= 0.05);
}

// --- main --------------------------------------------------------------------

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    return 2;
  }
  // The harness needs a binary named before it loads; each session names its own.
  process.env.WENDREL_BIN ??= opts.bin;
  const { Session, makeWorkspace, startXvfb, until, sleep } = await import('../tests/e2e/harness.mjs');

  const call = { command: opts.command, key: opts.key, text: opts.text };
  const programs = [
    { kind: 'app', path: opts.bin, env: { WENDREL_TEST_ECHO_COMMANDS: 'all', NO_COLOR: '1' }, rounds: [] },
    { kind: 'floor', path: opts.floor, env: {}, rounds: [] },
  ];

  const inPage = async (s, fn, args) => {
    const script = `const done = arguments[arguments.length - 1];
      ${callArgs.toString()}
      ${checkAnswers.toString()}
      (${fn.toString()})(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`;
    const r = await s.request('POST', `/session/${s.id}/execute/async`, { script, args }, opts.timeout * 1000 + 5000);
    if (!r.ok) {
      throw new Error(`the loop failed in the page: ${r.e}\n(the command must have no body yet, so that the test echo ` +
                      'answers it: if it has one now, pick another with --command, --key and --text)');
    }
    return r.v;
  };

  const runOnce = async (p) => {
    const ws = makeWorkspace();
    let s;
    try {
      s = await Session.start(x.display, ws, { ...p.env, WENDREL_BIN: p.path });
      await until(async () => (await s.run(() => document.readyState === 'complete' && !!window.__WENDREL__)).v,
                  { timeout: 30000, what: `${p.kind} to load its page` });
      // Let the page's own start-up work finish before timing.
      await sleep(300);
      await s.cmd('POST', '/timeouts', { script: opts.timeout * 1000 });
      const timed = await inPage(s, timedLoop, [call, opts.warmup, opts.calls, p.kind]);
      const before = opts.threads ? threadSample(s.driver.pid) : null;
      const plain = await inPage(s, plainLoop, [call, opts.warmup + opts.calls, opts.calls, p.kind]);
      const threads = opts.threads ? threadDelta(before, threadSample(s.driver.pid), opts.calls) : null;
      return {
        ...summary(timed.times),
        times: timed.times,
        turnsPerMs: timed.turnsPerMs,
        plainUs: (plain.ms * 1000) / opts.calls,
        plainMs: plain.ms,
        checked: timed.checked + plain.checked,
        wrong: timed.wrong + plain.wrong,
        first: timed.first ?? plain.first,
        threads,
      };
    } catch (e) {
      const tail = ws.stderr().trim().split('\n').slice(-20).join('\n');
      throw new Error(`${p.kind} (${p.path}): ${e.message}${tail ? `\n${tail}` : ''}`);
    } finally {
      if (s) await s.close();
      ws.remove();
    }
  };

  const x = await startXvfb();
  process.on('SIGINT', () => {
    x.stop();
    process.exit(130);
  });
  let failed = false;
  try {
    for (let round = 0; round < opts.rounds; round++) {
      // app, floor / floor, app / ...: neither always goes first.
      const order = round % 2 ? [programs[1], programs[0]] : [programs[0], programs[1]];
      for (const p of order) {
        const r = await runOnce(p);
        p.rounds.push(r);
        process.stderr.write(`round ${round + 1}/${opts.rounds} ${p.kind.padEnd(6)} median ${r.median.toFixed(1)} µs  ` +
                             `p99 ${r.p99.toFixed(1)} µs  back to back ${r.plainUs.toFixed(1)} µs` +
                             `${r.wrong ? `  ${r.wrong} wrong answers` : ''}\n`);
        if (r.wrong) {
          failed = true;
          console.error(`${p.kind}: ${r.wrong} of ${r.checked} answers wrong; first at call ${r.first.i}: ` +
                        `got ${r.first.got}, expected ${r.first.want}`);
        }
      }
    }
  } finally {
    x.stop();
  }
  report(programs, opts);
  return failed ? 1 : 0;
}

function report(programs, opts) {
  const [app, floor] = programs;
  const f1 = (v) => v.toFixed(1);
  const f3 = (v) => v.toFixed(3);
  const pad = (v, w) => String(v).padStart(w);
  const pooled = (p) => {
    const all = summary(p.rounds.flatMap((r) => r.times));
    const plainUs = (p.rounds.reduce((a, r) => a + r.plainMs, 0) * 1000) / (opts.calls * p.rounds.length);
    return { ...all, plainUs };
  };
  const turns = programs.map((p) => {
    const t = p.rounds.map((r) => r.turnsPerMs);
    return `${p.kind} ${Math.min(...t.map((x) => x[0]))}–${Math.max(...t.map((x) => x[2]))}`;
  });

  console.log();
  console.log(`invoke('${opts.command}', {${opts.key}: ${opts.text ? "'v<i>'" : '<i>'}}) from the page and back: ${opts.rounds} round(s) per program of ${opts.warmup} ` +
              `warm-up calls, ${opts.calls} timed calls, then ${opts.calls} back to back.`);
  console.log(`µs per call. Timed calls: each on its own, between performance.now() ticks (1 ms steps here), the rest ` +
              `of a tick interpolated by spin turns (turns per ms: ${turns.join(', ')}); this leaves up to 1 ms between calls.`);
  console.log(`Back to back: no gap, total / calls.`);
  console.log();
  const row = (name, st) =>
    console.log(`${name.padEnd(28)}${pad(f1(st.median), 10)}${pad(f1(st.p99), 10)}${pad(f1(st.p1), 10)}${pad(f1(st.max), 10)}${pad(f1(st.plainUs), 14)}`);
  console.log(`${''.padEnd(28)}${pad('median', 10)}${pad('p99', 10)}${pad('p1', 10)}${pad('max', 10)}${pad('back to back', 14)}`);
  for (const p of programs) {
    row(`${p.kind} (${basename(p.path)})`, pooled(p));
    p.rounds.forEach((r, i) => row(`  round ${i + 1}`, r));
  }

  const paired = (key) => quantile(app.rounds.map((r, i) => r[key] / floor.rounds[i][key]).sort((a, b) => a - b), 0.5);
  const ratio = (key) => pooled(app)[key] / pooled(floor)[key];
  const line = (title, key, goal) => {
    const r = ratio(key);
    const verdict = goal ? (r <= goal ? 'ok' : 'over') : '';
    console.log(`${`  ${title}`.padEnd(28)}${pad(f3(r), 10)}${pad(f3(paired(key)), 10)}${pad(goal ? `≤ ${goal.toFixed(2)}` : '', 10)}` +
                `${pad(f1(pooled(app)[key] - pooled(floor)[key]), 14)}  ${verdict}`);
  };
  console.log();
  console.log(`${'app/floor'.padEnd(28)}${pad('pooled', 10)}${pad('paired', 10)}${pad('goal', 10)}${pad('app−floor µs', 14)}  verdict`);
  line('median', 'median', GOAL);
  line('p99', 'p99');
  line('back to back (mean)', 'plainUs', GOAL);
  console.log();
  console.log(`answers checked: ${programs.map((p) => `${p.kind} ${p.rounds.reduce((a, r) => a + r.checked - r.wrong, 0)}` +
                                                `/${p.rounds.reduce((a, r) => a + r.checked, 0)} right`).join(', ')}`);

  if (!opts.threads) return;
  console.log();
  console.log('Back to back, per call, median of the rounds: CPU µs and switches (voluntary, involuntary) of each thread group.');
  for (const p of programs) {
    const ids = [...new Set(p.rounds.flatMap((r) => r.threads.map((t) => t.id)))];
    const med = (id, key) => quantile(p.rounds.map((r) => r.threads.find((t) => t.id === id)?.[key] ?? 0).sort((a, b) => a - b), 0.5);
    const rows = ids.map((id) => ({ id, cpu: med(id, 'cpuUs'), vol: med(id, 'vol'), invol: med(id, 'invol'),
                                    threads: Math.max(...p.rounds.map((r) => r.threads.find((t) => t.id === id)?.threads ?? 0)) }))
      .sort((a, b) => b.cpu - a.cpu);
    console.log(`  ${p.kind}${''.padEnd(44 - p.kind.length)}${pad('threads', 8)}${pad('CPU µs', 9)}${pad('vol', 7)}${pad('invol', 7)}`);
    for (const r of rows) console.log(`    ${r.id.slice(0, 42).padEnd(42)}${pad(r.threads, 8)}${pad(f1(r.cpu), 9)}${pad(r.vol.toFixed(2), 7)}${pad(r.invol.toFixed(2), 7)}`);
    const total = rows.reduce((a, r) => a + r.cpu, 0);
    console.log(`    ${'all'.padEnd(42)}${pad('', 8)}${pad(f1(total), 9)}${pad(rows.reduce((a, r) => a + r.vol, 0).toFixed(2), 7)}`);
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e.stack ?? String(e));
    process.exit(1);
  },
);
