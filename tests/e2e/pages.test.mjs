// The embedded pages in the real window: the sign-in page with its theme,
// then a sign-in through the stand-in by pressing the page's own button,
// the header with the profile, and logout back to the sign-in page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tmpdir } from 'node:os';
import { Session, makeWorkspace, sleep, startXvfb, until } from './harness.mjs';

const STANDIN = process.env.WENDREL_STANDIN;
const BROWSER = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'standin-browser.sh');
const SHOTS = process.env.WENDREL_SCREENSHOTS ?? join(tmpdir(), 'wendrel-window-shots');
mkdirSync(SHOTS, { recursive: true });

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

/** Clicks the first element matching `selector` (CSS, or XPath when it starts with "/") the way a pointer would. */
async function click(s, selector) {
  const using = selector.startsWith('/') ? 'xpath' : 'css selector';
  const el = await s.cmd('POST', '/element', { using, value: selector });
  await s.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
}

const path = async (s) => new URL(await s.url()).pathname;
const text = async (s) => (await s.run(() => document.body.innerText)).v;

test('the window opens on the sign-in page, styled by its theme', async () => {
  const ws = makeWorkspace();
  const s = await Session.start(x.display, ws);
  try {
    await until(async () => (await path(s)) === '/login' && (await text(s)).includes('Googleでログイン'), { what: 'the sign-in page' });
    const look = (await s.run(() => {
      const root = getComputedStyle(document.documentElement);
      const button = [...document.querySelectorAll('button')].find((b) => b.innerText.includes('Googleでログイン'));
      return {
        theme: document.documentElement.dataset.theme,
        title: document.title,
        page: root.getPropertyValue('--body-background-color').trim(),
        primary: root.getPropertyValue('--color-primary-500').trim() !== '',
        body: getComputedStyle(document.body).backgroundColor,
        buttonBackground: getComputedStyle(button).backgroundColor,
        header: document.querySelectorAll('header').length,
      };
    })).v;
    assert.equal(look.theme, 'fennec');
    assert.equal(look.title, 'wendrel デスクトップアプリ');
    assert.equal(look.page, 'oklch(97% 0 0)');
    assert.ok(look.primary, 'the theme defines its colours');
    assert.notEqual(look.body, 'rgba(0, 0, 0, 0)');
    assert.match(look.buttonBackground, /^rgb\(255, 255, 255\)|^oklch\(1 0 0\)|^color\(srgb 1 1 1\)/);
    assert.equal(look.header, 0);
    await s.screenshot(join(SHOTS, 'login.png'));
  } finally {
    await s.close();
    ws.remove();
  }
});

test('signing in by the page\'s button, recording from the dashboard, the category and history pages, and logout, against the stand-in', { skip: !STANDIN }, async () => {
  const ws = makeWorkspace();
  // The stand-in keeps its CA and data in a folder of the workspace; the demo user starts with no categories.
  const standin = spawn(STANDIN, ['--state-dir', ws.file('standin'), '--ready-file', ws.file('ready')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let standinLog = '';
  standin.stderr.on('data', (d) => (standinLog += d));
  standin.log = () => standinLog;
  try {
    await until(() => existsSync(ws.file('ready')), { what: 'the stand-in' });
    const base = readFileSync(ws.file('ready'), 'utf8').trim();
    const s = await Session.start(x.display, ws, {
      AUTH_API_URL: `${base}/prod`,
      RECORD_API_URL: `${base}/prod`,
      GOOGLE_TOKEN_URL: `${base}/token`,
      WENDREL_TEST_CA_FILE: ws.file('standin/ca.pem'),
      WENDREL_TEST_OPENER: BROWSER,
    });
    try {
      await until(async () => (await text(s)).includes('Googleでログイン'), { what: 'the sign-in page' });
      await click(s, '[data-relogin] button');
      await until(async () => (await path(s)) === '/', { timeout: 20000, what: 'the dashboard after sign-in' });
      await until(async () => (await s.run(() => !!document.querySelector('header'))).v, { what: 'the header' });
      // Two categories through the app's own commands, then the category page lists them.
      const made = await s.run(async () => {
        const create = (name, categoryType, color, sortOrder, unit) =>
          window.__WENDREL__.invoke('create_category', { name, categoryType, color, sortOrder, unit });
        return [await create('開発', 'duration', '#3366ff', 1, null), await create('筋トレ', 'one_shot', '#22aa55', 2, '回')];
      });
      assert.equal(made.ok, true, made.e);
      assert.deepEqual(made.v.map((r) => r.success), [true, true]);
      await click(s, '//header//button[contains(., "カテゴリー")]');
      await until(async () => (await path(s)) === '/category' && (await text(s)).includes('筋トレ'), { what: 'the category page' });
      await s.screenshot(join(SHOTS, 'categories.png'));

      // The dashboard in WebKit: statistics and the stand-in's categories.
      await click(s, 'header a[href="/"]');
      await until(async () => (await path(s)) === '/' && /day streak/.test(await text(s)) && (await text(s)).includes('開発'), { what: 'the dashboard' });
      await s.screenshot(join(SHOTS, 'dashboard.png'));
      await click(s, 'button[aria-label="開発を開始する"]');
      await until(async () => (await s.run(() => !!document.getElementById('record-modal-title'))).v, { what: 'the record dialog' });
      await sleep(400); // the dialog's entrance
      await s.run(() => { const m = document.getElementById('record-memo'); m.value = '朝から'; m.dispatchEvent(new Event('input', { bubbles: true })); });
      await click(s, '//div[@role="dialog"]//button[contains(., "記録する")]');
      await until(async () => (await text(s)).includes('開発: 開始を記録しました'), { what: 'the confirmation banner' });
      assert.match(standin.log(), /POST \/prod\/desktop\/record 201/);

      await click(s, '//header//button[contains(., "履歴")]');
      // The record just made, under a day heading with its weekday.
      await until(async () => (await path(s)) === '/history' && /月次レポート[\s\S]*\d+\/\d+\s*[（(][月火水木金土日][）)][\s\S]*朝から/.test(await text(s)), { what: 'the history page' });
      await s.screenshot(join(SHOTS, 'history.png'));

      // The banner sits over the profile button until it goes; close it.
      if ((await text(s)).includes('開発: 開始を記録しました')) await click(s, 'button[aria-label="メッセージを閉じる"]');
      await click(s, 'button[aria-label="プロフィールメニューを開く"]');
      await until(async () => (await text(s)).includes('ログアウト'), { what: 'the profile menu' });
      assert.match(await text(s), /山田 太郎/);
      await s.screenshot(join(SHOTS, 'shell-menu.png'));

      await click(s, '.profile-dropdown-portal button');
      await until(async () => (await path(s)) === '/login', { what: 'the sign-in page after logout' });
      await until(async () => (await text(s)).includes('Googleでログイン'), { what: 'the sign-in button' });
      assert.doesNotMatch(ws.stdout() + ws.stderr(), /eyJ[\w-]+\.eyJ|ya29\./);
    } finally {
      await s.close();
    }
  } finally {
    standin.kill('SIGTERM');
    ws.remove();
  }
});
