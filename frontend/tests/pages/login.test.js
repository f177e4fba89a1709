import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, NO_SESSION, PROFILE, RESTORED } from './harness.js';

after(closeBrowser);

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';
const signInButton = (page) => page.getByRole('button', { name: /Googleでログイン|ログイン中/ });
const toastTexts = (page) => page.locator('[role="alert"]').allInnerTexts();
const pathOf = (page) => new URL(page.url()).pathname;

describe('the session guard', () => {
	test('a guarded page without a session goes to /login and Back does not return to it', async () => {
		const p = await openPage('/history', { wait: 'h1' });
		try {
			assert.equal(pathOf(p.page), '/login');
			assert.equal(await p.page.locator('header').count(), 0);
			assert.deepEqual((await p.commands()).slice(0, 2), ['check_api_config_availability', 'restore_session']);
			await p.page.goBack();
			assert.notEqual(pathOf(p.page), '/history');
		} finally {
			await p.close();
		}
	});

	test('a rejected restore redirects with the error toast', async () => {
		const cases = [
			{ error: 'error sending request for url (https://auth.example/prod/auth/verify)', toast: NETWORK_TEXT },
			{ error: 'HTTP 500', toast: 'セッションの復元に失敗しました' }
		];
		for (const c of cases) {
			const p = await openPage('/category', { answers: { restore_session: { error: c.error } }, wait: 'h1' });
			try {
				await until(async () => (await toastTexts(p.page)).some((t) => t.includes(c.toast)), { what: c.toast });
				assert.equal(pathOf(p.page), '/login');
				assert.ok(p.logs.some((l) => l.type === 'error' && l.text.startsWith('セッション復元エラー:')));
			} finally {
				await p.close();
			}
		}
	});

	test('a restored session starts the token and network monitors', async () => {
		const p = await openPage('/', { answers: { restore_session: { value: RESTORED } }, clock: '2026-12-14T09:00:00+09:00' });
		try {
			await p.page.getByRole('button', { name: 'プロフィールメニューを開く' }).waitFor();
			// The page clock also runs in real time, so a busy machine adds a little;
			// the exact periods are the unit tests' business.
			const count = async (cmd) => (await p.commands()).filter((c) => c === cmd).length;
			assert.equal(await count('check_network_connectivity'), 0);
			await p.page.clock.runFor(60_000);
			await until(async () => (await count('check_network_connectivity')) >= 1, { what: 'the first network check' });
			assert.equal(await count('check_security_lockout'), 0);
			await p.page.clock.runFor(240_000);
			await until(async () => (await count('check_security_lockout')) >= 1, { what: 'the first token check' });
			assert.ok((await count('check_network_connectivity')) >= 5);
		} finally {
			await p.close();
		}
	});
});

describe('the sign-in page', () => {
	test('shows the card without a header and with the page title', async () => {
		const p = await openPage('/login', { wait: 'h1' });
		try {
			assert.equal(await p.page.locator('h1').innerText(), 'ウェンドレル');
			assert.ok(await p.page.getByText('日々を楽しむ人生のウェンド記録').isVisible());
			assert.ok(await signInButton(p.page).isVisible());
			assert.equal(await p.page.locator('header').count(), 0);
			assert.equal(await p.page.title(), 'wendrel デスクトップアプリ');
			assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), 'fennec');
			await p.shot('login');
		} finally {
			await p.close();
		}
	});

	test('a restorable session goes straight to / without a toast', async () => {
		const p = await openPage('/login', { answers: { restore_session: { value: RESTORED } } });
		try {
			await until(() => pathOf(p.page) === '/', { what: 'the dashboard' });
			await p.page.getByRole('button', { name: 'プロフィールメニューを開く' }).waitFor();
			assert.deepEqual(await toastTexts(p.page), []);
		} finally {
			await p.close();
		}
	});

	test('a failed restore keeps the page and shows the error toast', async () => {
		const p = await openPage('/login', { answers: { restore_session: { error: 'HTTP 502' } }, wait: 'h1' });
		try {
			await until(async () => (await toastTexts(p.page)).some((t) => t.includes('初期化に失敗しました')), { what: 'the toast' });
			assert.equal(pathOf(p.page), '/login');
			assert.ok(p.logs.some((l) => l.type === 'error' && l.text.startsWith('初期化エラー:')));
		} finally {
			await p.close();
		}
	});

	test('pressing the button starts one sign-in, shows progress, then checks the status', async () => {
		const p = await openPage('/login', { answers: { start_google_login_via_api: { hold: true } }, wait: 'h1' });
		try {
			const button = signInButton(p.page);
			await button.click();
			await until(async () => (await button.innerText()).includes('ログイン中...'), { what: 'the progress text' });
			assert.equal(await button.getAttribute('aria-busy'), 'true');
			assert.ok(await button.isDisabled());
			// A second press while busy starts nothing.
			await button.dispatchEvent('click');
			await p.page.keyboard.press('Space');
			assert.equal((await p.commands()).filter((c) => c === 'start_google_login_via_api').length, 1);

			await p.settle('start_google_login_via_api', { value: { success: true, message: '', auth_url: 'https://accounts.google.com/' } });
			await until(async () => (await button.innerText()).includes('Googleでログイン'), { what: 'the button back' });
			const cmds = await p.commands();
			assert.deepEqual(cmds.slice(cmds.indexOf('start_google_login_via_api')), ['start_google_login_via_api', 'get_login_status']);
			assert.deepEqual(await toastTexts(p.page), []);
		} finally {
			await p.close();
		}
	});

	test('a failed start shows the error toast and frees the button', async () => {
		const cases = [
			{ error: 'error trying to connect: Connection refused', toast: NETWORK_TEXT },
			{ error: '認証URLの取得に失敗しました: 500', toast: 'ログインに失敗しました' }
		];
		for (const c of cases) {
			const p = await openPage('/login', { answers: { start_google_login_via_api: { error: c.error } }, wait: 'h1' });
			try {
				await signInButton(p.page).click();
				await until(async () => (await toastTexts(p.page)).some((t) => t.includes(c.toast)), { what: c.toast });
				assert.ok(p.logs.some((l) => l.type === 'error' && l.text.startsWith('ログイン開始に失敗:')));
				assert.ok(!(await signInButton(p.page).isDisabled()));
				assert.ok(!(await p.commands()).includes('get_login_status'));
			} finally {
				await p.close();
			}
		}
	});

	test('a status of LoggedIn after the start signs in with the profile', async () => {
		const p = await openPage('/login', {
			answers: { get_login_status: { value: 'LoggedIn' }, get_user_profile: { value: PROFILE } },
			wait: 'h1'
		});
		try {
			await p.answer('restore_session', { value: RESTORED });
			await signInButton(p.page).click();
			await until(() => pathOf(p.page) === '/', { what: 'the dashboard' });
		} finally {
			await p.close();
		}
	});

	test('auth-success moves to /, auth-error only records the failure', async () => {
		const p = await openPage('/login', { wait: 'h1' });
		try {
			await until(async () => (await p.page.evaluate(() => window.__mock.listeners('auth-success'))) === 1, { what: 'the listener' });
			await p.emit('auth-error', { error: '認証エラー' });
			assert.ok(p.logs.some((l) => l.text.startsWith('認証エラーイベントを受信:')));
			assert.equal(pathOf(p.page), '/login');
			assert.deepEqual(await toastTexts(p.page), []);

			await p.answer('restore_session', { value: RESTORED });
			await p.emit('auth-success', { user: PROFILE, message: 'ok' });
			await until(() => pathOf(p.page) === '/', { what: 'the dashboard' });
			await p.page.getByRole('button', { name: 'プロフィールメニューを開く' }).waitFor();
			// The guard on / finds the sign-in listeners already there.
			await until(() => p.logs.some((l) => l.text === '認証イベントリスナーは既に初期化されています'), { what: 'the second initialisation to be skipped' });
		} finally {
			await p.close();
		}
	});

	test('re-login mode: a reauth event or an expired status resets the session first', async () => {
		const p = await openPage('/login', {
			answers: { get_login_status: [{ value: 'TokenExpired' }, { value: 'NotLoggedIn' }] },
			wait: 'h1'
		});
		try {
			const mode = () => p.page.locator('[data-relogin]').getAttribute('data-relogin');
			assert.equal(await mode(), 'false');
			await p.page.evaluate(() =>
				window.dispatchEvent(
					new CustomEvent('auth:reauth-required', {
						detail: { requires_reauth: true, error_type: 'token_expired', user_message: '再ログインしてください', technical_message: '', suggested_action: 're_login', retry_after_seconds: null }
					})
				)
			);
			await until(async () => (await mode()) === 'true', { what: 're-login mode' });
			await signInButton(p.page).click();
			// The press cleared the advice; the status check then found TokenExpired once more.
			await until(async () => (await p.commands()).filter((c) => c === 'get_login_status').length === 2, { what: 'the second status check' });
			const cmds = await p.commands();
			assert.deepEqual(cmds.slice(cmds.indexOf('start_google_login_via_api')), [
				'start_google_login_via_api',
				'get_login_status',
				'check_security_lockout',
				'auto_refresh_jwt_if_needed',
				'get_login_status'
			]);
			await until(async () => (await mode()) === 'false', { what: 'normal mode' });
		} finally {
			await p.close();
		}
	});

	test('a status that stays TokenExpired is checked again only once', async () => {
		const p = await openPage('/login', { answers: { get_login_status: { value: 'TokenExpired' } }, wait: 'h1' });
		try {
			await signInButton(p.page).click();
			await until(async () => (await signInButton(p.page).innerText()).includes('Googleでログイン'), { what: 'the end of the sign-in' });
			assert.equal((await p.commands()).filter((c) => c === 'get_login_status').length, 2);
		} finally {
			await p.close();
		}
	});
});

test('the error page answers an unknown path', async () => {
	const p = await openPage('/no-such-page', { answers: { restore_session: { value: NO_SESSION } }, wait: 'h1' });
	try {
		assert.equal(await p.page.locator('h1').innerText(), '404');
		assert.equal(await p.page.locator('h1 + p').innerText(), 'Not Found');
	} finally {
		await p.close();
	}
});
