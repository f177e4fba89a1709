import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

import { requireAuth } from '../../src/lib/guard.js';
import { useNavigator } from '../../src/lib/nav.js';
import { AuthService } from '../../src/lib/services/auth.js';
import { currentUserId, isAuthenticated, loginStatus, resetAuth } from '../../src/lib/stores/auth.js';
import { toastStore } from '../../src/lib/stores/toast.js';
import { fail, flush, installShell, recordConsole } from './support/fakes.js';

const PROFILE = { email: 'hana@example.com', id: 'u-1', locale: null, name: '花子', picture: null, verified_email: true };
const AVAILABLE = { api_available: true, config_source: 'api_server', message: 'ok' };
const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';

/** @type {[string, { replaceState?: boolean } | undefined][]} */
let navigations;
/** @type {unknown[][]} */
let lines;

beforeEach(() => {
	mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
	lines = recordConsole();
	navigations = [];
	useNavigator(async (path, options) => {
		navigations.push([path, options]);
	});
	resetAuth();
	toastStore.clear();
});

afterEach(() => {
	// The monitors outlive a guard run by design; end them so the next case starts clean.
	AuthService.stopAllMonitoring();
	useNavigator(null);
	mock.timers.reset();
	mock.restoreAll();
	delete globalThis.window;
});

const signedOut = () => ({ isAuthenticated: get(isAuthenticated), loginStatus: get(loginStatus), currentUserId: get(currentUserId) });

// Listener registration is once per page lifetime and this file shares one
// stores module, so the case without the option has to come first.
describe('sign-in listeners', () => {
	test('registered only when asked', async () => {
		const shell = installShell({ check_api_config_availability: AVAILABLE, restore_session: { success: false, user_profile: null } });
		await requireAuth();
		assert.deepEqual(shell.listeners, []);

		await requireAuth({ initializeListeners: true });
		assert.deepEqual(
			shell.listeners.map(([event]) => event),
			['auth-success', 'auth-error']
		);
	});
});

describe('requireAuth', () => {
	test('a restored session: signed in, both monitors running, no navigation', async () => {
		const shell = installShell({
			check_api_config_availability: AVAILABLE,
			restore_session: { success: true, requires_login: false, message: '復元しました', user_profile: PROFILE }
		});

		assert.equal(await requireAuth(), true);

		assert.deepEqual(shell.commands(), ['check_api_config_availability', 'restore_session']);
		assert.deepEqual(signedOut(), { isAuthenticated: true, loginStatus: 'LoggedIn', currentUserId: 'u-1' });
		assert.notEqual(AuthService.tokenMonitoringInterval, null);
		assert.notEqual(AuthService.networkMonitoringInterval, null);
		assert.deepEqual(navigations, []);
		assert.deepEqual(get(toastStore), []);
	});

	const noSession = [
		['requires login', { success: false, requires_login: true, message: 'ログインが必要です', user_profile: null }],
		['success without a profile', { success: true, requires_login: false, message: '', user_profile: null }],
		['a profile without success', { success: false, requires_login: true, message: '', user_profile: PROFILE }],
		['no answer at all', null]
	];
	for (const [label, answer] of noSession) {
		test(`no session (${label}): replaces the page with /login, stores untouched`, async () => {
			installShell({ check_api_config_availability: AVAILABLE, restore_session: answer });
			assert.equal(await requireAuth(), false);
			assert.deepEqual(navigations, [['/login', { replaceState: true }]]);
			assert.deepEqual(signedOut(), { isAuthenticated: false, loginStatus: 'Checking', currentUserId: null });
			assert.equal(AuthService.tokenMonitoringInterval, null);
			assert.equal(AuthService.networkMonitoringInterval, null);
			assert.deepEqual(get(toastStore), []);
		});
	}

	test('redirectOnFail is where a missing session goes', async () => {
		installShell({ check_api_config_availability: AVAILABLE, restore_session: { success: false, user_profile: null } });
		assert.equal(await requireAuth({ redirectOnFail: '/login?from=history' }), false);
		assert.deepEqual(navigations, [['/login?from=history', { replaceState: true }]]);
	});

	for (const [label, error, toast] of [
		['network failure', 'error sending request for url (https://auth.example/session)', NETWORK_TEXT],
		['other failure', 'HTTP 500', 'セッションの復元に失敗しました']
	]) {
		test(`restore rejected (${label}): console line, error toast for 5000 ms, /login`, async () => {
			installShell({ check_api_config_availability: AVAILABLE, restore_session: fail(error) });

			assert.equal(await requireAuth(), false);

			assert.deepEqual(lines, [
				['log', '✅ APIサーバーから設定を取得しました'],
				['error', 'セッション復元エラー:', error]
			]);
			assert.deepEqual(
				get(toastStore).map(({ message, type, duration }) => ({ message, type, duration })),
				[{ message: toast, type: 'error', duration: 5000 }]
			);
			assert.deepEqual(navigations, [['/login', { replaceState: true }]]);
			assert.deepEqual(signedOut(), { isAuthenticated: false, loginStatus: 'Checking', currentUserId: null });
			assert.equal(AuthService.tokenMonitoringInterval, null);
		});
	}

	test('a failed settings check does not stop the restore', async () => {
		const shell = installShell({
			check_api_config_availability: fail('settings holder unavailable'),
			restore_session: { success: true, user_profile: PROFILE }
		});
		assert.equal(await requireAuth(), true);
		assert.deepEqual(shell.commands(), ['check_api_config_availability', 'restore_session']);
	});

	test('a second guard run keeps one timer of each kind', async () => {
		installShell({ check_api_config_availability: AVAILABLE, restore_session: { success: true, user_profile: PROFILE } });
		await requireAuth();
		const handles = [AuthService.tokenMonitoringInterval, AuthService.networkMonitoringInterval];
		await requireAuth();
		assert.deepEqual([AuthService.tokenMonitoringInterval, AuthService.networkMonitoringInterval], handles);
	});

	for (const [label, navigator] of [
		['rejects', async () => Promise.reject(new Error('navigation aborted'))],
		['is not installed', null]
	]) {
		test(`still answers false when the navigation ${label}`, async () => {
			useNavigator(navigator);
			installShell({ check_api_config_availability: AVAILABLE, restore_session: { success: false, user_profile: null } });
			assert.equal(await requireAuth(), false);
			await flush();
			assert.equal(lines.at(-1)?.[0], 'error');
			assert.equal(lines.at(-1)?.[1], '画面遷移に失敗:');
		});
	}
});
