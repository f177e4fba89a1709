// Drives the real window: one Xvfb per test file, one WebKitWebDriver per
// session, the app started through a wrapper that records its output and
// exit status.
import { spawn } from 'node:child_process';
import { mkdtempSync, existsSync, readFileSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

export const BIN = process.env.WENDREL_BIN;
if (!BIN) throw new Error('WENDREL_BIN must name the app built with test hooks');
export const STANDIN = process.env.WENDREL_STANDIN;

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// The browser the app opens for sign-in: it approves the stand-in's consent page.
export const OPENER = join(ROOT, 'scripts', 'standin-browser.sh');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// WebKitWebDriver now and then fails to read back a script's answer while the
// page is busy; for a check that only reads, that is one more "not yet".
const unreadAnswer = (e) => /Could not parse script result/.test(String(e?.message ?? e));

export async function until(check, { timeout = 10000, every = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let v;
    try {
      v = await check();
    } catch (e) {
      if (!unreadAnswer(e) || Date.now() > end) throw e;
    }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function startXvfb() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 100 + Math.floor(Math.random() * 800);
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    const ok = await until(() => existsSync(`/tmp/.X11-unix/X${n}`) || proc.exitCode !== null, { timeout: 10000, what: 'Xvfb' })
      .then(() => proc.exitCode === null, () => false);
    if (ok) return { display: `:${n}`, stop: () => proc.kill() };
    proc.kill();
  }
  throw new Error('could not start Xvfb');
}

// A per-test home and a wrapper that runs the app with its output and status
// captured. Output of every start in the same home is kept (appended); the
// status and the pid are those of the latest start. The app runs in the
// foreground of a shell that wrote its pid and exec'd it, so the pid is the
// app's own.
export function makeWorkspace() {
  const dir = mkdtempSync(join(tmpdir(), 'wendrel-e2e-'));
  const wrapper = join(dir, 'app.sh');
  writeFileSync(wrapper, `#!/bin/sh
rm -f "${dir}/status" "${dir}/pid"
sh -c 'echo $$ >"$0.part" && mv "$0.part" "$0" && exec "$WENDREL_BIN" "$@"' "${dir}/pid" "$@" >>"${dir}/stdout" 2>>"${dir}/stderr"
echo $? >"${dir}/status"
`);
  chmodSync(wrapper, 0o755);
  const read = (name) => (existsSync(join(dir, name)) ? readFileSync(join(dir, name), 'utf8') : '');
  return {
    dir,
    wrapper,
    home: dir,
    stdout: () => read('stdout'),
    stderr: () => read('stderr'),
    status: () => (read('status') ? Number(read('status').trim()) : null),
    pid: () => (read('pid') ? Number(read('pid').trim()) : null),
    file: (name) => join(dir, name),
    // WebKit's helpers of a killed app may still be writing their caches here.
    remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  };
}

export function baseEnv(display, ws, extra = {}) {
  const env = { ...process.env, DISPLAY: display, HOME: ws.home, XDG_DATA_HOME: join(ws.home, 'data'),
    XDG_CONFIG_HOME: join(ws.home, 'config'), XDG_CACHE_HOME: join(ws.home, 'cache'), NO_AT_BRIDGE: '1',
    WENDREL_BIN: BIN, ...extra };
  delete env.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  return env;
}

// Runs the app directly (no driver) until it exits or `ms` pass.
// In a process group of its own: WebKit's helpers outlive a killed app for a
// while (writing their caches into its home), so the group goes with it.
export function runApp(env, { ms = 10000, args = [] } = {}) {
  return new Promise((resolve) => {
    const proc = spawn(BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let stdout = '', stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const killGroup = () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch {} };
    const timer = setTimeout(killGroup, ms);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      killGroup();
      resolve({ code, signal, stdout, stderr });
    });
  });
}

export class Session {
  static async start(display, ws, extraEnv = {}) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: baseEnv(display, ws, extraEnv), stdio: 'ignore', detached: true });
    const base = `http://127.0.0.1:${port}`;
    await until(() => fetch(`${base}/status`).then((r) => r.ok, () => false), { what: 'WebKitWebDriver' });
    const s = new Session(base, driver, ws);
    const created = await s.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: ws.wrapper, args: ['--automation'] } } },
    }, 30000);
    s.id = created.sessionId;
    return s;
  }

  constructor(base, driver, ws) {
    this.base = base;
    this.driver = driver;
    this.ws = ws;
  }

  async request(method, path, body, timeout = 15000) {
    const res = await fetch(this.base + path, {
      method, headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(timeout) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  cmd(method, path, body) { return this.request(method, `/session/${this.id}${path}`, body); }

  // Runs `fn` (a function of its args) in the page and waits for its promise.
  run(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn.toString()})(...Array.from(arguments).slice(0, -1)))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: typeof e === 'string' ? e : String(e), type: typeof e }));`;
    return this.cmd('POST', '/execute/async', { script, args });
  }

  url() { return this.cmd('GET', '/url'); }

  async screenshot(path) {
    await this.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const b64 = await this.cmd('GET', '/screenshot');
    writeFileSync(path, Buffer.from(b64, 'base64'));
  }

  // Closing the session closes the window; the app must then exit.
  async close() {
    if (this.id) await this.cmd('DELETE', '').catch((e) => { this.closeError = e; });
    this.id = null;
    // The wrapper must outlive the app to record its status: stop the driver
    // (and anything left in its group) only after that.
    await until(() => this.ws.status() !== null, { timeout: 5000 }).catch(() => {});
    try { process.kill(-this.driver.pid); } catch {}
  }
}

// ---- The stand-in for the maker's services, and the app's settings for it.

// The hosts the app reaches by their real names (People API, the
// connectivity probe), mapped onto the stand-in's port.
const MAPPED_HOSTS = ['people.googleapis.com', 'www.google.com', 'accounts.google.com', 'www.googleapis.com'];
const UPDATE_KEY = join(ROOT, 'tests', 'fixtures', 'minisign', 'key.pub');

/**
 * Starts `wendrel-standin` on `stateDir` (and `port`, any when 0). The answer
 * holds the base URL, the CA file, the request log (kept over restarts), the
 * app's environment for it, stop(signal) (resolves on exit) and restart()
 * (stops it when running, then starts it again on the same folder and port).
 */
export async function startStandin({ stateDir, port = 0, secretsLog, userName } = {}) {
  if (!STANDIN) throw new Error('WENDREL_STANDIN must name the stand-in');
  // Beside the folder, which is the stand-in's own.
  const ready = `${stateDir}.ready`;
  let log = '';
  let proc;
  let exited;
  const standin = { ca: join(stateDir, 'ca.pem'), log: () => log };

  async function launch() {
    rmSync(ready, { force: true });
    const args = ['--state-dir', stateDir, '--port', String(port), '--ready-file', ready];
    if (secretsLog) args.push('--secrets-log', secretsLog);
    if (userName) args.push('--user-name', userName);
    proc = spawn(STANDIN, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    proc.stderr.on('data', (d) => (log += d));
    exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    await until(() => existsSync(ready) || proc.exitCode !== null || proc.signalCode !== null, { what: 'the stand-in' });
    if (!existsSync(ready)) throw new Error(`the stand-in did not start: ${log}`);
    standin.base = readFileSync(ready, 'utf8').trim();
    // A restart must come back on the same port: the app keeps its addresses.
    port = Number(new URL(standin.base).port);
    standin.port = port;
  }

  standin.stop = (signal = 'SIGTERM') => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
    return exited;
  };
  standin.restart = async () => {
    await standin.stop();
    await launch();
  };
  await launch();
  standin.env = {
    AUTH_API_URL: `${standin.base}/prod`,
    RECORD_API_URL: `${standin.base}/prod`,
    GOOGLE_TOKEN_URL: `${standin.base}/token`,
    WENDREL_TEST_CA_FILE: standin.ca,
    WENDREL_TEST_CONNECT_TO: MAPPED_HOSTS.map((h) => `${h}:443:127.0.0.1:${port}`).join(','),
    WENDREL_TEST_OPENER: OPENER,
    // The update check at start asks the stand-in's feed (never an update),
    // not the maker's server.
    ...(existsSync(UPDATE_KEY) ? {
      WENDREL_TEST_UPDATE_ENDPOINT: `${standin.base}/prod/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}`,
      WENDREL_TEST_UPDATE_PUBKEY: readFileSync(UPDATE_KEY).toString('base64'),
    } : {}),
  };
  return standin;
}

// ---- The page in the window.

/** The element matching `selector` (CSS, or XPath when it starts with "/"): its WebDriver id. */
export async function find(s, selector) {
  const using = selector.startsWith('/') ? 'xpath' : 'css selector';
  const el = await s.cmd('POST', '/element', { using, value: selector });
  return Object.values(el)[0];
}

// What a click can meet while the page still moves: the element not there
// yet, under a toast or a leaving dialog, or mid-transition.
const PASSING = /no such element|stale element|not interactable|click intercepted/;

/**
 * Clicks the first element matching `selector` the way a pointer would, once
 * it is there, enabled and not covered.
 */
export async function click(s, selector, { timeout = 10000 } = {}) {
  let last;
  await until(async () => {
    try {
      const id = await find(s, selector);
      if (!(await s.cmd('GET', `/element/${id}/enabled`))) { last = 'disabled'; return false; }
      await s.cmd('POST', `/element/${id}/click`, {});
      return true;
    } catch (e) {
      if (!PASSING.test(e.message)) throw e;
      last = e.message;
      return false;
    }
  }, { timeout, every: 100, what: `a click on ${selector}` }).catch((e) => {
    throw new Error(`${e.message} (${last})`);
  });
}

/** Types `keys` into the element matching `selector`, after clearing it when `clear`. */
export async function type(s, selector, keys, { clear = true } = {}) {
  const id = await find(s, selector);
  if (clear) await s.cmd('POST', `/element/${id}/clear`, {});
  await s.cmd('POST', `/element/${id}/value`, { text: keys });
}

export const pagePath = async (s) => new URL(await s.url()).pathname;
export const pageText = async (s) => (await s.run(() => document.body.innerText)).v;

/** Waits until the page's text matches `pattern` (a RegExp or a plain text); answers the text. */
export function untilText(s, pattern, opts = {}) {
  const test = typeof pattern === 'string' ? (t) => t.includes(pattern) : (t) => pattern.test(t);
  return until(async () => { const t = await pageText(s); return test(t) && t; }, { what: String(pattern), ...opts });
}

/** Signs in by the sign-in page's own button; the opener approves the consent page. */
export async function signIn(s) {
  await untilText(s, 'Googleでログイン', { what: 'the sign-in page' });
  await click(s, '[data-relogin] button');
  await until(async () => (await pagePath(s)) === '/', { timeout: 20000, what: 'the dashboard after sign-in' });
  await until(async () => (await s.run(() => !!document.querySelector('header'))).v, { what: 'the header' });
}
