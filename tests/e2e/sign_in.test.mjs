// A whole Google sign-in in the real app under a virtual display: the page
// starts it, the stand-in's consent page is approved by the command-line
// browser the app opens, and auth-success reaches the page's listener. The
// next start of the app resumes that session and renews its service token
// through the stand-in's Google token endpoint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, makeWorkspace, startXvfb, until } from './harness.mjs';

const STANDIN = process.env.WENDREL_STANDIN;
const BROWSER = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'standin-browser.sh');
// Quotes, a backslash and Japanese: the payload travels as data, never as script.
const USER_NAME = '山田 "タロ" \\ 太郎</script>';

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

async function startStandin(ws) {
  const proc = spawn(STANDIN, ['--state-dir', ws.file('standin'), '--ready-file', ws.file('ready'), '--user-name', USER_NAME],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  await until(() => existsSync(ws.file('ready')) || proc.exitCode !== null, { what: 'the stand-in' });
  assert.ok(existsSync(ws.file('ready')), `the stand-in did not start: ${log}`);
  return { base: readFileSync(ws.file('ready'), 'utf8').trim(), log: () => log, stop: () => proc.kill('SIGTERM') };
}

test('signing in through the stand-in sends auth-success with the profile; the next start restores it', { skip: !STANDIN }, async () => {
  const ws = makeWorkspace();
  const standin = await startStandin(ws);
  const env = {
    AUTH_API_URL: `${standin.base}/prod`,
    GOOGLE_TOKEN_URL: `${standin.base}/token`,
    WENDREL_TEST_CA_FILE: ws.file('standin/ca.pem'),
    WENDREL_TEST_OPENER: BROWSER,
  };
  let s = await Session.start(x.display, ws, env);
  try {
    await until(async () => (await s.run(() => typeof window.__WENDREL__ === 'object')).v, { what: 'the bridge' });
    const got = await s.run(async () => {
      const heard = new Promise((resolve) => {
        window.__WENDREL__.listen('auth-success', (e) => resolve(e.payload));
        window.__WENDREL__.listen('auth-error', (e) => resolve({ failed: e.payload }));
      });
      const answer = await window.__WENDREL__.invoke('start_google_login_via_api');
      return { answer, payload: await heard };
    });
    assert.equal(got.ok, true, got.e);
    assert.equal(got.v.answer.success, true);
    assert.match(got.v.answer.auth_url, /^https:\/\/127\.0\.0\.1:\d+\/consent\?state=/);
    assert.deepEqual(got.v.payload, {
      message: 'APIサーバー経由でログインが完了しました',
      user: { email: 'yamada@example.com', id: 'g-1001', locale: 'ja', name: USER_NAME,
        picture: 'https://example.com/avatar/g-1001.png', verified_email: true },
    });
    // The browser went through the consent page to the app's own listener.
    assert.match(standin.log(), /GET \/consent\/approve 302/);
    assert.match(standin.log(), /POST \/prod\/auth\/google\/callback 200/);
    // The code and the token never reach the app's output.
    await until(() => ws.stdout().includes('サーバーが正常に停止しました'), { what: 'the listener to stop' });
    assert.doesNotMatch(ws.stdout(), /eyJ[\w-]+\.eyJ/);

    // The next start: the session comes back without a request, then the
    // service token is renewed with a fresh Google access token.
    await s.close();
    s = await Session.start(x.display, ws, env);
    await until(async () => (await s.run(() => typeof window.__WENDREL__ === 'object')).v, { what: 'the bridge again' });
    const again = await s.run(async () => {
      const restored = await window.__WENDREL__.invoke('restore_session');
      const renewed = await window.__WENDREL__.invoke('refresh_jwt_with_google_token');
      const token = await window.__WENDREL__.invoke('get_access_token');
      return { restored, renewed, same: renewed.access_token === token };
    });
    assert.equal(again.ok, true, again.e);
    assert.equal(again.v.restored.success, true);
    assert.equal(again.v.restored.user_profile.name, USER_NAME);
    assert.equal(again.v.renewed.expires_in, 3599);
    assert.equal(again.v.same, true);
    assert.match(standin.log(), /POST \/token 200/);
    assert.match(standin.log(), /POST \/prod\/auth\/google\/refresh 200/);
    assert.doesNotMatch(ws.stdout(), /eyJ[\w-]+\.eyJ|ya29\./);
  } finally {
    await s.close();
    standin.stop();
    ws.remove();
  }
});
