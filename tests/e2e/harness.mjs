// Drives the real window: one Xvfb per test file, one WebKitWebDriver per
// session, the app started through a wrapper that records its output and
// exit status.
import { spawn } from 'node:child_process';
import { mkdtempSync, existsSync, readFileSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.WENDREL_BIN;
if (!BIN) throw new Error('WENDREL_BIN must name the app built with test hooks');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(check, { timeout = 10000, every = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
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

// A per-test home and a wrapper that runs the app with its output and status captured.
export function makeWorkspace() {
  const dir = mkdtempSync(join(tmpdir(), 'wendrel-e2e-'));
  const wrapper = join(dir, 'app.sh');
  writeFileSync(wrapper, `#!/bin/sh\n"$WENDREL_BIN" "$@" >"${dir}/stdout" 2>"${dir}/stderr"\necho $? >"${dir}/status"\n`);
  chmodSync(wrapper, 0o755);
  return {
    dir,
    wrapper,
    home: dir,
    stdout: () => (existsSync(join(dir, 'stdout')) ? readFileSync(join(dir, 'stdout'), 'utf8') : ''),
    stderr: () => (existsSync(join(dir, 'stderr')) ? readFileSync(join(dir, 'stderr'), 'utf8') : ''),
    status: () => (existsSync(join(dir, 'status')) ? Number(readFileSync(join(dir, 'status'), 'utf8').trim()) : null),
    file: (name) => join(dir, name),
    remove: () => rmSync(dir, { recursive: true, force: true }),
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
export function runApp(env, { ms = 10000, args = [] } = {}) {
  return new Promise((resolve) => {
    const proc = spawn(BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), ms);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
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
