import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, PROFILE, RESTORED } from './harness.js';

after(closeBrowser);

const pathOf = (page) => new URL(page.url()).pathname;
const profileButton = (page) => page.getByRole('button', { name: 'プロフィールメニューを開く' });
const isPrimary = async (locator) => (await locator.getAttribute('class')).includes('preset-filled-primary-500');

/** A signed-in page; `profile` replaces the stored user's. */
async function signedIn(path, { profile = PROFILE, ...options } = {}) {
	const p = await openPage(path, {
		...options,
		answers: { restore_session: { value: { ...RESTORED, user_profile: profile } }, ...(options.answers ?? {}) }
	});
	await profileButton(p.page).waitFor();
	return p;
}

describe('the header', () => {
	test('marks the button of the current route and navigates with the others', async () => {
		const p = await signedIn('/category');
		try {
			const category = p.page.locator('header').getByRole('button', { name: 'カテゴリー', exact: true });
			const history = p.page.locator('header').getByRole('button', { name: '履歴', exact: true });
			assert.deepEqual([await isPrimary(category), await isPrimary(history)], [true, false]);
			await history.click();
			await until(() => pathOf(p.page) === '/history', { what: '/history' });
			assert.deepEqual([await isPrimary(category), await isPrimary(history)], [false, true]);
			await p.page.locator('header').getByRole('link', { name: 'ウェンドレル' }).click();
			await until(() => pathOf(p.page) === '/', { what: '/' });
			assert.deepEqual([await isPrimary(category), await isPrimary(history)], [false, false]);
		} finally {
			await p.close();
		}
	});

	test('reloading a route shows it again', async () => {
		const p = await signedIn('/history');
		try {
			await p.page.reload();
			await profileButton(p.page).waitFor();
			assert.equal(pathOf(p.page), '/history');
			assert.ok(await isPrimary(p.page.locator('header').getByRole('button', { name: '履歴', exact: true })));
		} finally {
			await p.close();
		}
	});

	test('while the session is unknown the dot is red and the menu stays closed', async () => {
		const p = await openPage('/', { answers: { restore_session: { hold: true } } });
		try {
			const button = profileButton(p.page);
			await button.waitFor();
			assert.equal(await p.page.locator('.status-dot').getAttribute('data-status'), 'signed-out');
			assert.match(await p.page.locator('.status-dot').getAttribute('class'), /bg-error-500/);
			await button.click();
			assert.equal(await button.getAttribute('aria-expanded'), 'true');
			assert.equal(await p.page.locator('.profile-dropdown-portal').count(), 0);
		} finally {
			await p.close();
		}
	});
});

describe('the profile menu', () => {
	test('shows the user, closes on an outside click and on its cover', async () => {
		const p = await signedIn('/', { route: (route, url) => url.hostname === 'lh3.googleusercontent.com' && route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#f97316"/></svg>' }).then(() => true) });
		try {
			assert.match(await p.page.locator('.status-dot').getAttribute('class'), /bg-success-500/);
			assert.equal(await p.page.locator('header img').getAttribute('src'), PROFILE.picture);
			await profileButton(p.page).click();
			const menu = p.page.locator('.profile-dropdown-portal');
			await menu.waitFor();
			assert.ok(await menu.getByText('山田 太郎').isVisible());
			assert.ok(await menu.getByText('taro.yamada@example.com').isVisible());
			await p.shot('shell-menu');

			// A click inside the menu keeps it; the cover closes it.
			await menu.getByText('山田 太郎').click();
			assert.equal(await menu.count(), 1);
			await p.page.getByRole('button', { name: 'メニューを閉じる' }).click();
			assert.equal(await menu.count(), 0);
			assert.equal(await profileButton(p.page).getAttribute('aria-expanded'), 'false');

			// Any click outside both closes it as well.
			await profileButton(p.page).click();
			await menu.waitFor();
			await p.page.evaluate(() => document.querySelector('main').click());
			await until(async () => (await menu.count()) === 0, { what: 'the menu to close' });
		} finally {
			await p.close();
		}
	});

	test('a profile without name or picture, and a picture that fails, show the defaults', async () => {
		const cases = [
			{ profile: { ...PROFILE, name: '', picture: null }, name: 'ユーザー' },
			{ profile: PROFILE, name: '山田 太郎' } // the picture URL answers 404 below
		];
		for (const c of cases) {
			const p = await signedIn('/', {
				profile: c.profile,
				route: (route, url) => url.hostname === 'lh3.googleusercontent.com' && route.fulfill({ status: 404, body: '' }).then(() => true)
			});
			try {
				await until(async () => (await p.page.locator('header img').getAttribute('src')) === '/assets/avatar.svg', { what: 'the default avatar' });
				await profileButton(p.page).click();
				const menu = p.page.locator('.profile-dropdown-portal');
				await menu.waitFor();
				assert.equal(await menu.locator('img').getAttribute('src'), '/assets/avatar.svg');
				assert.ok(await menu.getByText(c.name, { exact: true }).isVisible());
				assert.ok(await p.page.locator('header img').evaluate((img) => img.complete && img.naturalWidth === 96));
			} finally {
				await p.close();
			}
		}
	});

	test('names and emails are shown as text, never as markup', async () => {
		const name = '<img src=x onerror="window.__pwned=1">太郎';
		const p = await signedIn('/', { profile: { ...PROFILE, name, email: '<b>bold</b>@example.com', picture: null } });
		try {
			await profileButton(p.page).click();
			const menu = p.page.locator('.profile-dropdown-portal');
			await menu.waitFor();
			assert.ok(await menu.getByText(name, { exact: true }).isVisible());
			assert.ok(await menu.getByText('<b>bold</b>@example.com').isVisible());
			assert.equal(await menu.locator('b').count(), 0);
			assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
		} finally {
			await p.close();
		}
	});

	test('logout: success goes to /login, failure keeps the menu open', async () => {
		const p = await signedIn('/history', { answers: { logout: { error: 'HTTP 503' } } });
		try {
			await profileButton(p.page).click();
			const logout = p.page.getByRole('button', { name: 'ログアウト' });
			await logout.click();
			await until(() => p.logs.some((l) => l.type === 'error' && l.text.startsWith('ログアウトに失敗:')), { what: 'the console line' });
			assert.equal(pathOf(p.page), '/history');
			assert.ok(await logout.isVisible());

			await p.answer('logout', { value: null });
			await p.answer('restore_session', { value: { success: false, requires_login: true, message: '', user_profile: null } });
			await logout.click();
			await until(() => pathOf(p.page) === '/login', { what: '/login' });
			await p.page.locator('h1').waitFor();
			assert.equal(await p.page.locator('header').count(), 0);
			assert.equal((await p.commands()).filter((c) => c === 'logout').length, 2);
			await p.page.goBack();
			assert.notEqual(pathOf(p.page), '/history');
		} finally {
			await p.close();
		}
	});
});
