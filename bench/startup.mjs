#!/usr/bin/env node
// Start-up time and peak memory of the app against the bare WebKitGTK floor,
// both measured in the same run under one shared Xvfb. Prints medians and
// ratios; exits non-zero only when a program fails to start or to finish.
//
//   node bench/startup.mjs [--bin build/test/wendrel] [--floor build/test/bench_floor]
//                          [--runs 7] [--warmup 1] [--interval 5] [--timeout 30]

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';
import { exitOf, median, nowMs, readOptions } from './common.mjs';

const GOAL_TIME = 1.15;
const GOAL_MEMORY = 1.10;

function parseArgs(argv) {
  const opts = readOptions(argv, { bin: 'build/test/wendrel', floor: 'build/test/bench_floor', runs: 7, warmup: 1, interval: 5, timeout: 30 },
    'usage: node bench/startup.mjs [--bin PATH] [--floor PATH] [--runs N] [--warmup N] [--interval MS] [--timeout S]');
  if (opts.runs < 1) throw new Error('--runs must be at least 1');
  opts.bin = resolve(opts.bin);
  opts.floor = resolve(opts.floor);
  return opts;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- memory sampler (worker thread) -----------------------------------------
//
// Reading smaps_rollup of a large process takes milliseconds; doing it on the
// main thread would delay the exit event and with it the timing.

// [ppid, state] of a process, or null once it is gone.
function statOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return [Number(f[1]), f[0]];
  } catch {
    return null;
  }
}

const alive = (pid) => {
  const st = statOf(pid);
  return st !== null && st[1] !== 'Z';
};

// Kilobytes of the process: PSS, and the part of it in anonymous and shared
// memory. Library pages are also shared with unrelated programs (another
// WebKit program on the machine lowers our PSS); anonymous memory is not.
// Without smaps_rollup, RSS stands in for both.
function memoryOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
    const pss = field('Pss');
    const anon = field('Pss_Anon') + field('Pss_Shmem');
    if (pss >= 0) return { kb: pss, anonKb: anon >= 0 ? anon : 0, pss: true, split: anon >= 0 };
  } catch {}
  try {
    const m = /^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'latin1'));
    if (m) return { kb: Number(m[1]), anonKb: 0, pss: false, split: false };
  } catch {}
  return { kb: 0, anonKb: 0, pss: true, split: true };
}

// Samples the tree under one root until the stop flag is raised. The tree is
// found through parent links: /proc/<pid>/task/*/children is not on every
// kernel. A process that is not ours when first seen never becomes ours, so
// each pid is looked at once.
function sampleTree(root, intervalMs, stop) {
  const tree = new Set([root]);
  const names = new Map();
  const unrelated = new Set();
  let peakKb = 0;
  let peakAnonKb = 0;
  let samples = 0;
  let pss = true;
  let split = true;
  const started = performance.now();
  while (Atomics.load(stop, 0) === 0) {
    const t = performance.now();
    const fresh = [];
    for (const name of readdirSync('/proc')) {
      const c = name.charCodeAt(0);
      if (c < 48 || c > 57) continue;
      const pid = Number(name);
      if (tree.has(pid) || unrelated.has(pid)) continue;
      const st = statOf(pid);
      if (st) fresh.push([pid, st[0]]);
    }
    for (let grew = true; grew; ) {
      grew = false;
      for (const entry of fresh) {
        if (entry[0] !== 0 && tree.has(entry[1])) {
          tree.add(entry[0]);
          entry[0] = 0;
          grew = true;
        }
      }
    }
    for (const [pid] of fresh) if (pid !== 0) unrelated.add(pid);

    let kb = 0;
    let anonKb = 0;
    for (const pid of tree) {
      const m = memoryOf(pid);
      kb += m.kb;
      anonKb += m.anonKb;
      if (m.kb && !m.pss) pss = false;
      if (m.kb && !m.split) split = false;
      // A helper carries its parent's name until it has exec'd.
      if (m.kb && pid !== root) {
        try {
          names.set(pid, readFileSync(`/proc/${pid}/comm`, 'latin1').trim());
        } catch {}
      }
    }
    if (kb > peakKb) peakKb = kb;
    if (anonKb > peakAnonKb) peakAnonKb = anonKb;
    samples++;
    const wait = intervalMs - (performance.now() - t);
    if (wait > 0) Atomics.wait(stop, 0, 0, wait);
  }
  return { peakKb, peakAnonKb, samples, periodMs: samples ? (performance.now() - started) / samples : 0, pss, split, tree: [...tree], names: [...names.values()].sort() };
}

if (!isMainThread) {
  parentPort.on('message', ({ root, interval, stop }) => {
    parentPort.postMessage(sampleTree(root, interval, new Int32Array(stop)));
  });
}

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

// --- Xvfb --------------------------------------------------------------------

// Xvfb picks a free display itself and tells us its number on fd 3.
function startXvfb() {
  return new Promise((resolveStart, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    let errors = '';
    const timer = setTimeout(() => {
      x.kill('SIGKILL');
      reject(new Error(`Xvfb did not start within 10 s\n${errors}`));
    }, 10_000);
    x.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot start Xvfb: ${e.message}`));
    });
    x.stderr.on('data', (d) => (errors = (errors + d).slice(-2000)));
    x.stdio[3].on('data', (d) => {
      text += d;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      x.stdio[3].destroy();
      resolveStart({ process: x, display: `:${text.trim()}` });
    });
    x.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended with status ${code}\n${errors}`));
    });
  });
}

// --- one run -----------------------------------------------------------------

async function runOnce(program, env, opts, sampler) {
  let output = '';
  const keep = (d) => (output = (output + d).slice(-4000));
  const stop = new Int32Array(new SharedArrayBuffer(4));

  const start = nowMs();
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const sampled = child.pid === undefined ? null : new Promise((r) => sampler.once('message', r));
  if (sampled) sampler.postMessage({ root: child.pid, interval: opts.interval, stop: stop.buffer });

  const outcome = await exitOf(child, opts.timeout);
  Atomics.store(stop, 0, 1);
  Atomics.notify(stop, 0);
  const memory = sampled ? await sampled : { tree: [], peakKb: 0 };

  // The helper processes follow their parent out; wait for them so the next
  // run neither shares pages with them nor competes with their teardown.
  const helpers = memory.tree.filter((pid) => pid !== child.pid);
  if (outcome.error) killAll(memory.tree);
  const deadline = nowMs() + 5000;
  while (helpers.some(alive) && nowMs() < deadline) await sleep(10);
  killAll(helpers.filter(alive));

  if (outcome.error) return { error: outcome.error, output };
  if (outcome.code !== 0)
    return { error: `ended with ${outcome.signal ? `signal ${outcome.signal}` : `status ${outcome.code}`}`, output };
  return {
    ms: outcome.end - start,
    mib: memory.peakKb / 1024,
    anonMib: memory.peakAnonKb / 1024,
    processes: memory.names.length + 1,
    helpers: memory.names,
    periodMs: memory.periodMs,
    pss: memory.pss,
    split: memory.split,
  };
}

// --- report ------------------------------------------------------------------

function report(programs, opts, display) {
  const [app, floor] = programs;
  const n = app.results.length;
  const all = [...app.results, ...floor.results];
  const pss = all.every((r) => r.pss);
  const split = pss && all.every((r) => r.split);
  const period = median(all.map((r) => r.periodMs));
  const f1 = (v) => v.toFixed(1);
  const pad = (v, w) => String(v).padStart(w);
  const stats = (p, key) => {
    const v = p.results.map((r) => r[key]);
    return { median: median(v), min: Math.min(...v), max: Math.max(...v) };
  };
  const cell = (st) => `${pad(f1(st.median), 16)}${pad(`${f1(st.min)}–${f1(st.max)}`, 15)}`;

  const metrics = [
    { key: 'ms', title: 'start-up ms', goal: GOAL_TIME },
    { key: 'mib', title: `peak ${pss ? 'PSS' : 'RSS'} MiB`, goal: GOAL_MEMORY },
  ];
  if (split) metrics.push({ key: 'anonMib', title: 'of it anon+shm' });

  console.log();
  console.log(`Start-up to first page load, ${n} run(s) of each after ${opts.warmup} warm-up, Xvfb ${display}.`);
  console.log(`Peak memory: largest sum over the process tree of ${pss ? 'PSS' : 'RSS (no smaps_rollup here)'}, ` +
              `sampled every ${opts.interval} ms (achieved ${f1(period)} ms).`);
  console.log();
  console.log(`${'median'.padEnd(22)}${metrics.map((m) => `${pad(m.title, 16)}${pad('(min–max)', 15)}`).join('')}`);
  for (const p of programs) {
    const name = `${p.label} (${basename(p.path)})`;
    console.log(`${name.padEnd(22)}${metrics.map((m) => cell(stats(p, m.key))).join('')}`);
  }
  console.log(`${'processes'.padEnd(22)}${programs.map((p) => `${p.label} ${Math.max(...p.results.map((r) => r.processes))}`).join(', ')}`);

  console.log();
  console.log(`${'app/floor'.padEnd(22)}${pad('of medians', 11)}${pad('paired', 9)}${pad('goal', 8)}  verdict`);
  for (const m of metrics) {
    const ratio = stats(app, m.key).median / stats(floor, m.key).median;
    const paired = median(app.results.map((r, i) => r[m.key] / floor.results[i][m.key]));
    const goal = m.goal ? `≤ ${m.goal.toFixed(2)}` : '';
    const verdict = m.goal ? (ratio <= m.goal ? 'ok' : 'over') : '';
    console.log(`${`  ${m.title}`.padEnd(22)}${pad(ratio.toFixed(3), 11)}${pad(paired.toFixed(3), 9)}${pad(goal, 8)}  ${verdict}`);
  }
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
  const programs = [
    { label: 'app', path: opts.bin, results: [] },
    { label: 'floor', path: opts.floor, results: [] },
  ];

  const xvfb = await startXvfb();
  const sampler = new Worker(new URL(import.meta.url));
  // Wait for Xvfb to go, so that it is reaped here rather than left to init.
  const stopXvfb = async () => {
    await sampler.terminate();
    if (xvfb.process.exitCode !== null || xvfb.process.signalCode !== null) return;
    const gone = new Promise((r) => xvfb.process.once('exit', r));
    xvfb.process.kill('SIGTERM');
    if ((await Promise.race([gone, sleep(3000).then(() => 'late')])) === 'late') xvfb.process.kill('SIGKILL');
  };
  process.on('SIGINT', () => {
    xvfb.process.kill('SIGTERM');
    process.exit(130);
  });

  const env = { ...process.env, DISPLAY: xvfb.display, NO_AT_BRIDGE: '1', WENDREL_EXIT_ON_LOAD: '1', GDK_BACKEND: 'x11' };
  delete env.WAYLAND_DISPLAY;

  try {
    const rounds = opts.warmup + opts.runs;
    for (let round = 0; round < rounds; round++) {
      const warm = round < opts.warmup;
      // app, floor / floor, app / ...: neither always goes first after a pause.
      const order = round % 2 ? [programs[1], programs[0]] : [programs[0], programs[1]];
      for (const p of order) {
        const r = await runOnce(p.path, env, opts, sampler);
        if (r.error) {
          console.error(`${p.label} (${p.path}) ${r.error}`);
          if (r.output) console.error(r.output.trimEnd());
          return 1;
        }
        if (!warm) p.results.push(r);
        const tag = warm ? 'warm-up' : `run ${round - opts.warmup + 1}/${opts.runs}`;
        process.stderr.write(`${tag.padEnd(10)} ${p.label.padEnd(6)} ${r.ms.toFixed(1).padStart(8)} ms ` +
                             `${r.mib.toFixed(1).padStart(8)} MiB  (+ ${r.helpers.join(', ')})\n`);
      }
    }
  } finally {
    await stopXvfb();
  }
  report(programs, opts, xvfb.display);
  return 0;
}

if (isMainThread) main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e.stack ?? String(e));
    process.exit(1);
  },
);
