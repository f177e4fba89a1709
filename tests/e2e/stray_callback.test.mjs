// A stray request to the sign-in listener, as another local process or a web
// page could send, does not end the attempt: the user's approval through the
// page's button still signs in, with one code exchange.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { STANDIN, Session, makeWorkspace, signIn, startStandin, startXvfb, untilText } from './harness.mjs';
import { SHOTS } from './road.mjs';

const STRAY_BROWSER = join(dirname(fileURLToPath(import.meta.url)), 'stray-first-browser.sh');

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

test('a refusal without the attempt\'s state leaves sign-in waiting for the user\'s approval', { skip: !STANDIN, timeout: 120000 }, async () => {
  const ws = makeWorkspace();
  const standinHome = mkdtempSync(join(tmpdir(), 'wendrel-standin-'));
  const stray = join(standinHome, 'stray');
  let standin;
  let s;
  try {
    standin = await startStandin({ stateDir: join(standinHome, 'state') });
    s = await Session.start(x.display, ws, { ...standin.env, WENDREL_TEST_OPENER: STRAY_BROWSER, WENDREL_STRAY_OUT: stray });
    await signIn(s);
    await untilText(s, 'カテゴリーが設定されていません。', { what: 'the dashboard' });
    mkdirSync(SHOTS, { recursive: true });
    await s.screenshot(join(SHOTS, 'signed-in-after-stray-callback.png'));

    // The stray got the error page, and the app heard it before the approval.
    assert.equal(readFileSync(`${stray}.status`, 'utf8'), '200');
    assert.match(readFileSync(`${stray}.page`, 'utf8'), /<h1>認証エラー<\/h1>/);
    const out = ws.stdout();
    const strayAt = out.indexOf('コールバック検証エラー: Some(AccessDenied) - ユーザーによって認証がキャンセルされました');
    const realAt = out.indexOf('認証コードを正常に受信しました');
    assert.ok(strayAt >= 0 && realAt > strayAt, out);
    assert.doesNotMatch(out, /サーバーエラー|コールバック待機エラー/);
    assert.equal(standin.log().match(/POST \/prod\/auth\/google\/callback 200/g)?.length, 1, standin.log());
  } finally {
    await s?.close();
    await standin?.stop();
    ws.remove();
    rmSync(standinHome, { recursive: true, force: true });
  }
});
