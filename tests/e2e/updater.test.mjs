// The update check in the real app under a virtual display, against a
// loopback HTTPS feed whose key pair is made here. The app runs from a copy in
// a temp folder, so a hand-over replaces the copy, never the build's binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, readFileSync, statSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import crypto from 'node:crypto';
import https from 'node:https';
import net from 'node:net';
import { BIN, Session, makeWorkspace, startXvfb, baseEnv, until, sleep } from './harness.mjs';

const T = 'tidewell_lib::features::updater: ';

let x;
let work;
let feed;
before(async () => {
  x = await startXvfb();
  work = mkdtempSync(join(tmpdir(), 'wendrel-update-'));
  feed = await startFeed(work);
});
after(async () => {
  for (const dir of leftovers) {
    await until(() => { try { rmSync(dir, { recursive: true, force: true }); return true; } catch { return false; } },
      { timeout: 15000, every: 200 }).catch(() => {});
  }
  feed?.server.close();
  feed?.server.closeAllConnections?.();
  x?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// --- the feed ---------------------------------------------------------------

// A minisign key pair, written in minisign's formats.
function makeSigner() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pk = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyId = crypto.randomBytes(8);
  const keyFile = `untrusted comment: minisign public key ${Buffer.from(keyId).reverse().toString('hex').toUpperCase()}\n`
    + `${Buffer.concat([Buffer.from('Ed'), keyId, pk]).toString('base64')}\n`;
  return {
    setting: Buffer.from(keyFile).toString('base64'),
    // The feed's form: the base64 of a prehashed ("ED") .minisig file.
    sign(data) {
      const sig = crypto.sign(null, crypto.createHash('blake2b512').update(data).digest(), privateKey);
      const trusted = 'timestamp:1767225600\tfile:wendrel';
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      const file = 'untrusted comment: signature from minisign secret key\n'
        + `${Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64')}\n`
        + `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
      return Buffer.from(file).toString('base64');
    },
  };
}

async function startFeed(dir) {
  const key = join(dir, 'feed-key.pem');
  const cert = join(dir, 'feed-cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  const signer = makeSigner();
  // Any ELF executable stands in for the new version.
  const pkg = readFileSync('/bin/true');
  const state = { mode: 'offer', requests: [] };
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    state.requests.push(req.url);
    if (req.url.startsWith('/check')) {
      if (state.mode === 'hang') return; // never answers
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ version: '0.2.0', notes: 'テスト', pub_date: '2026-01-01T00:00:00Z',
        platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${server.address().port}/pkg`, signature: signer.sign(pkg) } } }));
    } else if (req.url === '/pkg') {
      // Chunked, with no stated length: progress is counted in bytes.
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      const third = Math.ceil(pkg.length / 3);
      (async () => {
        for (let at = 0; at < pkg.length; at += third) {
          res.write(pkg.subarray(at, at + third));
          await sleep(30);
        }
        res.end();
      })();
    } else {
      res.writeHead(404).end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const endpoint = `https://127.0.0.1:${server.address().port}/check?target={{target}}&arch={{arch}}&current_version={{current_version}}`;
  return { server, state, pkg, env: { WENDREL_TEST_UPDATE_ENDPOINT: endpoint, WENDREL_TEST_UPDATE_PUBKEY: signer.setting,
    WENDREL_TEST_CA_FILE: cert, NO_COLOR: '1' } };
}

// --- the app and its windows --------------------------------------------------

// The app's web processes may still be writing their caches for a while
// after it ended: what cannot go now goes when the file ends.
const leftovers = [];
function removeWorkspace(ws) {
  try {
    rmSync(ws.dir, { recursive: true, force: true, maxRetries: 3, retryDelay: 100 });
  } catch {
    leftovers.push(ws.dir);
  }
}

// A private copy of the app, so that an install has something of its own to replace.
function appCopy(ws) {
  const exe = join(ws.dir, 'wendrel');
  copyFileSync(BIN, exe);
  return exe;
}

function startApp(exe, env) {
  const proc = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, exited, stdout: () => stdout, stderr: () => stderr };
}

const xdo = (...a) => execFileSync('xdotool', a, { env: { ...process.env, DISPLAY: x.display }, stdio: ['ignore', 'pipe', 'ignore'] })
  .toString().trim();
const findWindow = (name) => until(() => { try { return xdo('search', '--name', name).split('\n')[0]; } catch { return null; } },
  { what: `the window ${name}` });

// What a window manager's close box does: WM_DELETE_WINDOW to the window's
// client. xdotool of this Debian has no command for it, so the few X11
// requests are written here.
async function closeBox(windowId) {
  const sock = net.createConnection(`/tmp/.X11-unix/X${x.display.slice(1)}`);
  await once(sock, 'connect');
  let buf = Buffer.alloc(0);
  let want = null;
  const take = () => {
    if (want && buf.length >= want.n) {
      const out = buf.subarray(0, want.n);
      buf = buf.subarray(want.n);
      const { resolve } = want;
      want = null;
      resolve(out);
    }
  };
  sock.on('data', (d) => { buf = Buffer.concat([buf, d]); take(); });
  const read = (n) => new Promise((resolve) => { want = { n, resolve }; take(); });
  try {
    sock.write(Buffer.from([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0])); // little-endian, protocol 11, no auth
    const head = await read(8);
    assert.equal(head[0], 1, 'X server refused the connection');
    await read(head.readUInt16LE(6) * 4);
    const atom = async (name) => {
      const padded = Math.ceil(name.length / 4) * 4;
      const req = Buffer.alloc(8 + padded);
      req.writeUInt8(16, 0); // InternAtom
      req.writeUInt16LE(2 + padded / 4, 2);
      req.writeUInt16LE(name.length, 4);
      req.write(name, 8, 'latin1');
      sock.write(req);
      const reply = await read(32);
      assert.equal(reply[0], 1, `InternAtom ${name}`);
      return reply.readUInt32LE(8);
    };
    const protocols = await atom('WM_PROTOCOLS');
    const del = await atom('WM_DELETE_WINDOW');
    const send = Buffer.alloc(44);
    send.writeUInt8(25, 0); // SendEvent, no propagation, no mask: straight to the window's owner
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(Number(windowId), 4);
    send.writeUInt8(33, 12); // ClientMessage
    send.writeUInt8(32, 13);
    send.writeUInt32LE(Number(windowId), 16);
    send.writeUInt32LE(protocols, 20);
    send.writeUInt32LE(del, 24);
    sock.write(send);
    sock.write(Buffer.from([43, 0, 1, 0])); // GetInputFocus: its reply means the event went out
    await read(32);
  } finally {
    sock.destroy();
  }
}

// `promise`, or a failure after `ms`; the timer does not outlive it.
function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const lineCount = (out, text) => out.split('\n').filter((l) => l.endsWith(T + text)).length;

// --- the tests --------------------------------------------------------------------

test('OK installs: the verified package replaces the executable and the app exits 0 with its window open', async () => {
  const ws = makeWorkspace();
  try {
    const exe = appCopy(ws);
    feed.state.mode = 'offer';
    const app = startApp(exe, baseEnv(x.display, ws, feed.env));
    const dialog = await findWindow('アップデート確認');
    await findWindow('ウェンドレル');
    xdo('windowfocus', '--sync', dialog);
    xdo('key', '--clearmodifiers', 'Return');
    const { code } = await within(app.exited, 10000, 'the app to exit after the hand-over');
    assert.equal(code, 0, app.stdout() + app.stderr());

    const out = app.stdout();
    for (const line of ['新しいバージョンが利用可能です: 0.1.19 -> 0.2.0', 'リリースノート: テスト',
      'ユーザーがアップデートを承認しました', `ダウンロード中... ${feed.pkg.length} bytes`, 'ダウンロード完了。インストール中...']) {
      assert.equal(lineCount(out, line), 1, line);
    }
    // One line per chunk, counting up; no percentage without a stated length.
    const counts = [...out.matchAll(/ダウンロード中\.\.\. (.*)$/gm)].map((m) => m[1]);
    assert.ok(counts.length >= 1 && counts.every((c) => /^\d+ bytes$/.test(c)), counts.join(', '));
    const numbers = counts.map((c) => Number.parseInt(c, 10));
    assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), counts.join(', '));
    assert.ok(readFileSync(exe).equals(feed.pkg), 'the executable is the package');
    assert.equal(statSync(exe).mode & 0o7777, 0o755);
  } finally {
    removeWorkspace(ws);
  }
});

test('Escape or the close box declines: nothing is downloaded and the app keeps running', async () => {
  for (const [how, answer] of [['Escape', (id) => { xdo('windowfocus', '--sync', id); xdo('key', '--clearmodifiers', 'Escape'); }],
    ['close box', (id) => closeBox(id)]]) {
    const ws = makeWorkspace();
    try {
      const exe = appCopy(ws);
      const original = readFileSync(exe);
      feed.state.mode = 'offer';
      feed.state.requests = [];
      const app = startApp(exe, baseEnv(x.display, ws, feed.env));
      const dialog = await findWindow('アップデート確認');
      await answer(dialog);
      await until(() => app.stdout().includes(T + 'ユーザーがアップデートをキャンセルしました'), { what: `the decline (${how})` });
      await sleep(300);
      assert.equal(app.proc.exitCode, null, `${how}: still running`);
      assert.deepEqual(feed.state.requests.map((u) => u.split('?')[0]), ['/check'], how);
      assert.equal(lineCount(app.stdout(), 'ユーザーがアップデートを承認しました'), 0, how);

      await closeBox(await findWindow('ウェンドレル'));
      assert.equal((await within(app.exited, 5000, 'the app to exit')).code, 0, how);
      assert.ok(readFileSync(exe).equals(original), `${how}: the executable is untouched`);
    } finally {
      removeWorkspace(ws);
    }
  }
});

test('the window stays usable while the feed hangs, and closing it ends the process with 0 at once', async () => {
  const ws = makeWorkspace();
  feed.state.mode = 'hang';
  const s = await Session.start(x.display, ws, { ...feed.env, WENDREL_BIN: appCopy(ws) });
  try {
    await until(() => ws.stdout().includes(T + 'アップデートチェックリクエストを送信中...'), { what: 'the check request' });
    await until(async () => (await s.run(() => document.readyState === 'complete')).v, { what: 'the page' });
    const echoed = await s.run(() => window.__WENDREL__.invoke('__test_echo', { still: 'here' }));
    assert.deepEqual(echoed.v, { still: 'here' });
    assert.ok(!ws.stdout().includes('アップデートはありません'));

    const t0 = Date.now();
    await s.close();
    await until(() => ws.status() !== null, { timeout: 5000, what: 'the app to exit' });
    assert.equal(ws.status(), 0);
    assert.ok(Date.now() - t0 < 3000, `exit took ${Date.now() - t0} ms`);
  } finally {
    feed.state.mode = 'offer';
    await s.close();
    removeWorkspace(ws);
  }
});
