import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs';
import { Session, makeWorkspace, startXvfb, baseEnv, runApp, until, sleep } from './harness.mjs';

const START_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tidewell_lib: Tidewell アプリケーション起動$/;

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

async function open(extraEnv = {}) {
  const ws = makeWorkspace();
  const s = await Session.start(x.display, ws, extraEnv);
  await until(async () => (await s.run(() => document.body.innerText.includes('ウェンドレル'))).v, { what: 'the index page' });
  return { ws, s };
}

test('opens one 1920x1080 window titled ウェンドレル and exits 0 at once when closed, even with a call waiting', async () => {
  const { ws, s } = await open({ NO_COLOR: '1' });
  try {
    const xdo = (...a) => execFileSync('xdotool', a, { env: { ...process.env, DISPLAY: x.display } }).toString().trim();
    const ids = xdo('search', '--name', 'ウェンドレル').split('\n');
    assert.equal(ids.length, 1);
    assert.equal(xdo('getwindowname', ids[0]), 'ウェンドレル');
    assert.match(xdo('getwindowgeometry', ids[0]), /Geometry: 1920x1080/);
    const inner = await s.run(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(inner.v, [1920, 1080]);

    await s.run(() => { window.__WENDREL__.invoke('__test_wait'); return true; });
    await sleep(100);
    const t0 = Date.now();
    await s.close();
    await until(() => ws.status() !== null, { timeout: 5000, what: 'the app to exit' });
    assert.equal(ws.status(), 0);
    assert.ok(Date.now() - t0 < 3000, `exit took ${Date.now() - t0} ms`);
    assert.match(ws.stdout().split('\n')[0], START_LINE);
  } finally {
    await s.close();
    ws.remove();
  }
});

test('log colour and filter come from the environment', async () => {
  const cases = [
    { env: { NO_COLOR: '1' }, check: (out) => { assert.match(out.split('\n')[0], START_LINE); assert.ok(!out.includes('\x1b')); } },
    { env: { NO_COLOR: '' }, check: (out) => assert.match(out.split('\n')[0], /\x1b\[.*Tidewell アプリケーション起動/) },
    { env: { NO_COLOR: undefined }, check: (out) => assert.ok(out.split('\n')[0].includes('\x1b[')) },
    { env: { NO_COLOR: '1', WENDREL_LOG: '' }, check: (out) => assert.equal(out, '') },
    { env: { NO_COLOR: '1', WENDREL_LOG: 'debug,bad=level' }, check: (out) => assert.match(out.split('\n')[0], START_LINE) },
  ];
  for (const c of cases) {
    const ws = makeWorkspace();
    try {
      const r = await runApp(baseEnv(x.display, ws, { WENDREL_EXIT_ON_LOAD: '1', ...c.env }));
      assert.equal(r.code, 0, r.stderr);
      c.check(r.stdout);
    } finally { ws.remove(); }
  }
});

test('fatal start-up failures end with status 101 and a message on standard error', async () => {
  const cases = [
    { env: { DISPLAY: undefined }, stderr: 'running the application failed: failed to initialise the window system: no display\n' },
    { env: { WENDREL_TEST_FAIL_CONTEXT: '1' },
      stderr: 'the generated application context failed during its creation: failure requested by the test\n' },
  ];
  for (const c of cases) {
    const ws = makeWorkspace();
    try {
      const r = await runApp(baseEnv(x.display, ws, { NO_COLOR: '1', ...c.env }));
      assert.equal(r.code, 101);
      assert.equal(r.stderr, c.stderr);
      assert.match(r.stdout.split('\n')[0], START_LINE);
    } finally { ws.remove(); }
  }
});

test('the page calls commands and hears events through the bridge', async () => {
  const { ws, s } = await open({ WENDREL_TEST_ECHO_COMMANDS: 'all' });
  try {
    const call = (cmd, args) => s.run((c, a) => window.__WENDREL__.invoke(c, a), cmd, args);

    const echoed = await s.run(() => window.__WENDREL__.invoke('__test_echo', { b: 1, a: { z: 1, y: [1, 2.5, 'ü', null] } })
      .then((v) => JSON.stringify(v)));
    assert.equal(echoed.v, '{"b":1,"a":{"z":1,"y":[1,2.5,"ü",null]}}');

    // Through the dispatcher: arguments read by their kinds, or the argument error.
    assert.deepEqual(await call('record', { action: 'in', categoryId: 3, value: 2, extra: true }),
      { ok: true, v: { command: 'record', args: ['in', 3, null, null, 2] } });
    assert.deepEqual(await call('start_google_login_via_api'), { ok: true, v: { command: 'start_google_login_via_api', args: ['app'] } });

    const errors = [
      ['delete_record', { id: '12' }, 'invalid args `id` for command `delete_record`: invalid type: string "12", expected i64'],
      ['record', { action: 'in', categoryId: 1, memo: undefined, value: 'x' },
        'invalid args `value` for command `record`: invalid type: string "x", expected f64'],
      ['Record', {}, 'Command Record not found'],
      ['record ', {}, 'Command record  not found'],
      ['sync_offline_data', {}, 'Command sync_offline_data not found'],
      ['nope', undefined, 'Command nope not found'],
      ['plugin:dialog|message', { message: 'x' }, 'Command plugin:dialog|message not allowed'],
      ['plugin:store|get', { key: 'x' }, 'Command plugin:store|get not allowed'],
      ['__test_fail', { message: '保存に失敗しました: "x"' }, '保存に失敗しました: "x"'],
      ['__test_drop', {}, 'the command ended without an answer'],
    ];
    for (const [cmd, args, text] of errors) {
      const r = await call(cmd, args);
      assert.deepEqual({ ok: r.ok, e: r.e, type: r.type }, { ok: false, e: text, type: 'string' }, cmd);
    }

    // Arguments nested deep enough to overflow a worker's stack when copied
    // are refused where the message is read; the app goes on answering.
    const deep = await s.run(() => {
      const n = 1000000;
      const args = `{"config":{"user_id":"u","x":${'['.repeat(n)}${']'.repeat(n)}}}`;
      return window.webkit.messageHandlers.wendrel.postMessage({ cmd: 'set_user_config', args }).then((t) => JSON.parse(t));
    });
    assert.deepEqual(deep.v, { ok: false, error: 'malformed command arguments' });
    assert.deepEqual(await call('__test_echo', { still: 'here' }), { ok: true, v: { still: 'here' } });

    const bytes = await s.run(() => window.__WENDREL__.invoke('__test_echo', new Uint8Array([1, 2, 3])));
    assert.deepEqual(bytes, { ok: true, v: null });
    const bytesToRecord = await s.run(() => window.__WENDREL__.invoke('record', new Uint8Array([1, 2, 3]).buffer));
    assert.equal(bytesToRecord.e, 'invalid args `action` for command `record`: command record expected a value for key action but the IPC call used a bytes payload');

    const payload = { text: `</script><b>x</b>'"\`\${1}`, n: 3 };
    const heard = await s.run(async (p) => {
      const seen = [];
      let stop;
      const got = new Promise((resolve) => {
        stop = window.__WENDREL__.listen('hello', (e) => {
          seen.push([e.event, e.payload]);
          stop.then((f) => f());
          setTimeout(() => resolve(seen), 200);
        });
      });
      await stop;
      await window.__WENDREL__.invoke('__test_emit', { event: 'other', payload: 0 });
      await window.__WENDREL__.invoke('__test_emit', { event: 'hello', payload: p });
      await window.__WENDREL__.invoke('__test_emit', { event: 'hello', payload: 'second' });
      return got;
    }, payload);
    assert.deepEqual(heard.v, [['hello', payload]]);
  } finally {
    await s.close();
    ws.remove();
  }
});

test('serves the embedded files with their types, a content policy on pages, and the index page as fallback', async () => {
  const { ws, s } = await open();
  try {
    const r = await s.run(async () => {
      const out = {};
      for (const p of ['/', '/history', '/history?x=1', '/nope/x.js', '/_app/version.json', '/favicon.png']) {
        const res = await fetch(p);
        const body = await res.text();
        out[p] = { status: res.status, type: res.headers.get('content-type'),
          csp: res.headers.get('content-security-policy'), page: body.includes('%sveltekit') || body.includes('<html') };
      }
      return out;
    });
    for (const p of ['/', '/history', '/history?x=1', '/nope/x.js']) {
      assert.equal(r.v[p].type, 'text/html; charset=utf-8', p);
      assert.equal(r.v[p].page, true, p);
      assert.match(r.v[p].csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/, p);
    }
    assert.equal(r.v['/_app/version.json'].type, 'application/json');
    assert.equal(r.v['/favicon.png'].type, 'image/png');
    assert.equal(r.v['/favicon.png'].csp, null);

    // Loaded directly, /history gets the index page; its router starts there and,
    // with no session, the guard moves on to the sign-in page.
    await s.cmd('POST', '/url', { url: 'app://localhost/history' });
    const reloaded = await s.run(() => [performance.getEntriesByType('navigation')[0]?.name, !!document.querySelector('body script, head script')]);
    assert.deepEqual(reloaded.v, ['app://localhost/history', true]);
    await until(async () => (await s.run(() => location.pathname)).v === '/login', { what: 'the guard to reach /login' });
  } finally {
    await s.close();
    ws.remove();
  }
});

test('the page cannot leave the app; web links go to the system browser', async () => {
  const ws = makeWorkspace();
  const opened = ws.file('opened.txt');
  const fake = ws.file('fake-browser.sh');
  writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$1" >>"${opened}"\n`);
  chmodSync(fake, 0o755);
  const s = await Session.start(x.display, ws, { WENDREL_TEST_OPENER: fake });
  try {
    await until(async () => (await s.run(() => document.readyState === 'complete')).v);
    for (const target of ['https://example.com/', 'data:text/html,<p>x</p>', 'file:///etc/hostname']) {
      await s.run((t) => { location.href = t; }, target);
      await sleep(300);
      assert.match(await s.url(), /^app:\/\/localhost\//, target);
    }
    assert.equal((await s.run(() => window.open('https://example.com/popup'))).v, null);

    // Frames of another origin are not loaded, so their script never reaches the bridge.
    const framed = await s.run(() => new Promise((resolve) => {
      const heard = [];
      addEventListener('message', (e) => heard.push(e.data));
      for (const [attr, value] of [['srcdoc', '<script>parent.postMessage(typeof webkit, "*")</script>'],
        ['src', 'data:text/html,<script>parent.postMessage(typeof webkit, "*")</script>']]) {
        const f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.setAttribute(attr, value);
        document.body.append(f);
      }
      setTimeout(() => resolve(heard), 800);
    }));
    assert.deepEqual(framed.v, []);

    await s.run(() => {
      for (const [id, href] of [['web', 'https://example.com/x?y=1'], ['file', 'file:///etc/hostname']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.textContent = id;
        a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;font-size:40px';
        if (id === 'file') a.style.top = '80px';
        document.body.append(a);
      }
    });
    for (const id of ['file', 'web']) {
      const el = await s.cmd('POST', '/element', { using: 'css selector', value: `#${id}` });
      await s.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
    }
    await until(() => existsSync(opened), { what: 'the browser to be asked' });
    await sleep(300);
    assert.equal(readFileSync(opened, 'utf8'), 'https://example.com/x?y=1\n');
    assert.match(await s.url(), /^app:\/\/localhost\//);
  } finally {
    await s.close();
    ws.remove();
  }
});

test('a dialog shown from a worker answers true for OK or Enter and false for Escape', async () => {
  const { ws, s } = await open();
  const xdo = (...a) => execFileSync('xdotool', a, { env: { ...process.env, DISPLAY: x.display } }).toString().trim();
  try {
    for (const [key, expected] of [['Return', true], ['Escape', false]]) {
      await s.run(() => { window.__answer = window.__WENDREL__.invoke('__test_dialog', { text: '100% 完了?' }); });
      const id = await until(() => { try { return xdo('search', '--name', 'テスト確認').split('\n')[0]; } catch { return null; } },
        { what: 'the dialog' });
      // The page stays usable while the dialog is open.
      assert.equal((await s.run(() => window.__WENDREL__.invoke('__test_echo', { ok: 1 }))).v.ok, 1);
      xdo('windowfocus', '--sync', id);
      xdo('key', '--clearmodifiers', key);
      const answer = await s.run(() => window.__answer);
      assert.deepEqual(answer, { ok: true, v: expected }, key);
      await until(() => { try { xdo('search', '--name', 'テスト確認'); return false; } catch { return true; } }, { what: 'the dialog to close' });
    }
  } finally {
    await s.close();
    ws.remove();
  }
});
