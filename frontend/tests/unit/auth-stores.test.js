import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

import { flush, installShell, recordConsole } from './support/fakes.js';

const PROFILE = {
	email: 'hana@example.com',
	id: 'u-1',
	locale: 'ja',
	name: '山田 花子',
	picture: null,
	verified_email: true
};

/** @param {any} auth a stores module */
function snapshot(auth) {
	return {
		isAuthenticated: get(auth.isAuthenticated),
		userProfile: get(auth.userProfile),
		loginStatus: get(auth.loginStatus),
		reauthRequired: get(auth.reauthRequired),
		currentUserId: get(auth.currentUserId)
	};
}

afterEach(() => {
	delete globalThis.window;
});

describe('store operations, starting signed in', async () => {
	const auth = await import('../../src/lib/stores/auth.js?case=operations');
	const signedIn = {
		isAuthenticated: true,
		userProfile: PROFILE,
		loginStatus: 'LoggedIn',
		reauthRequired: null,
		currentUserId: 'u-1'
	};
	const advice = (/** @type {boolean} */ requires_reauth) => ({
		requires_reauth,
		error_type: 'TokenExpired',
		user_message: 'もう一度ログインしてください',
		technical_message: 'refresh token rejected',
		suggested_action: 'login',
		retry_after_seconds: null
	});

	const rows = [
		['setReauthRequired, requires_reauth false: only the advice changes', () => auth.setReauthRequired(advice(false)), { ...signedIn, reauthRequired: advice(false) }],
		[
			'setReauthRequired, requires_reauth true: signed out, profile kept',
			() => auth.setReauthRequired(advice(true)),
			{ ...signedIn, isAuthenticated: false, loginStatus: 'TokenExpired', reauthRequired: advice(true) }
		],
		[
			'setAuthError: error status, profile dropped, id kept',
			() => auth.setAuthError('認証エラー'),
			{ ...signedIn, isAuthenticated: false, userProfile: null, loginStatus: { Error: '認証エラー' } }
		],
		[
			'resetAuth: every store back to its start',
			() => auth.resetAuth(),
			{ isAuthenticated: false, userProfile: null, loginStatus: 'Checking', reauthRequired: null, currentUserId: null }
		],
		[
			'setLoggedIn with an empty id: no user id',
			() => auth.setLoggedIn({ ...PROFILE, id: '' }),
			{ ...signedIn, userProfile: { ...PROFILE, id: '' }, currentUserId: null }
		],
		[
			'setLoggedIn after advice: the advice is cleared',
			() => {
				auth.setReauthRequired(advice(true));
				auth.setLoggedIn(PROFILE);
			},
			signedIn
		]
	];
	for (const [label, operation, expected] of rows) {
		test(/** @type {string} */ (label), () => {
			auth.resetAuth();
			assert.equal(get(auth.loginStatus), 'Checking');
			auth.setLoggedIn(PROFILE);
			/** @type {() => void} */ (operation)();
			assert.deepEqual(snapshot(auth), expected);
		});
	}
});

describe('initAuthEventListeners', () => {
	test('twice: one registration per event, the second call only logs', async (t) => {
		const shell = installShell();
		const lines = recordConsole(t);
		const auth = await import('../../src/lib/stores/auth.js?case=twice');

		await auth.initAuthEventListeners();
		await auth.initAuthEventListeners();

		assert.deepEqual(
			shell.listeners.map(([event]) => event),
			['auth-success', 'auth-error']
		);
		assert.deepEqual(lines, [
			['log', '認証イベントリスナーを初期化中...'],
			['log', '認証イベントリスナーの初期化完了'],
			['info', '認証イベントリスナーは既に初期化されています']
		]);
	});

	test('the "done" line does not wait for the registrations', async (t) => {
		installShell({}, { listen: () => new Promise(() => {}) });
		const lines = recordConsole(t);
		const auth = await import('../../src/lib/stores/auth.js?case=pending');

		auth.initAuthEventListeners();
		assert.deepEqual(lines.at(-1), ['log', '認証イベントリスナーの初期化完了']);
	});

	test('auth-success signs in with the payload user; auth-error stores the error title', async (t) => {
		const shell = installShell();
		const lines = recordConsole(t);
		const auth = await import('../../src/lib/stores/auth.js?case=events');
		await auth.initAuthEventListeners();
		lines.length = 0;

		const success = { message: 'APIサーバー経由でログインが完了しました', user: PROFILE };
		shell.emit('auth-success', success);
		assert.deepEqual(snapshot(auth), {
			isAuthenticated: true,
			userProfile: PROFILE,
			loginStatus: 'LoggedIn',
			reauthRequired: null,
			currentUserId: 'u-1'
		});

		const failure = { error: '認証エラー', details: 'ユーザーによって認証がキャンセルされました' };
		shell.emit('auth-error', failure);
		assert.equal(get(auth.isAuthenticated), false);
		assert.deepEqual(get(auth.loginStatus), { Error: '認証エラー' });

		assert.deepEqual(lines, [
			['log', '認証成功イベントを受信:', success],
			['log', '認証エラーイベントを受信:', failure]
		]);
	});

	test('auth-success whose user is null: signed in without a profile or id', async (t) => {
		const shell = installShell();
		recordConsole(t);
		const auth = await import('../../src/lib/stores/auth.js?case=null-user');
		await auth.initAuthEventListeners();

		shell.emit('auth-success', { message: 'APIサーバー経由でログインが完了しました', user: null });
		assert.equal(get(auth.isAuthenticated), true);
		assert.equal(get(auth.userProfile), null);
		assert.equal(get(auth.currentUserId), null);
	});

	for (const broken of ['auth-success', 'auth-error']) {
		test(`a failed ${broken} registration is logged; the other listener still works`, async (t) => {
			const shell = installShell(
				{},
				{ listen: (event) => (event === broken ? Promise.reject('plugin refused') : Promise.resolve(() => {})) }
			);
			const lines = recordConsole(t);
			const auth = await import(`../../src/lib/stores/auth.js?case=broken-${broken}`);

			await auth.initAuthEventListeners();
			await flush();
			assert.deepEqual(
				lines.filter(([level]) => level === 'error'),
				[['error', `${broken}イベントリスナーの設定に失敗:`, 'plugin refused']]
			);

			// The other event still reaches the stores.
			if (broken === 'auth-success') {
				shell.emit('auth-error', { error: 'トークン交換エラー' });
				assert.deepEqual(get(auth.loginStatus), { Error: 'トークン交換エラー' });
			} else {
				shell.emit('auth-success', { user: PROFILE });
				assert.equal(get(auth.loginStatus), 'LoggedIn');
			}
		});
	}
});
