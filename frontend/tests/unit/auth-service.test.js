import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';

import { AuthService } from '../../src/lib/services/auth.js';
import { fail, flush, installShell, recordConsole } from './support/fakes.js';

afterEach(() => {
	mock.restoreAll();
	delete globalThis.window;
});

describe('command wrappers', () => {
	const CONFIG = { api_base_url: 'https://auth.example', client_id: 'id' };
	const USER = { id: 'u-1', email: 'hana@example.com', name: '花子', verified_email: true };
	// method, arguments, command, arguments sent
	const rows = [
		['startGoogleLogin', [], 'start_google_login_via_api', {}],
		['getLoginStatus', [], 'get_login_status', {}],
		['getUserProfile', [], 'get_user_profile', {}],
		['logout', [], 'logout', {}],
		['restoreSession', [], 'restore_session', {}],
		['checkApiConfigAvailability', [], 'check_api_config_availability', {}],
		['checkSecurityLockout', [], 'check_security_lockout', {}],
		['recordAuthFailure', ['token_refresh_failed'], 'record_auth_failure', { errorType: 'token_refresh_failed' }],
		['handleTokenRefreshFailure', ['expired'], 'handle_token_refresh_failure', { errorMessage: 'expired' }],
		['handleNetworkError', ['timeout', '同期'], 'handle_network_error', { errorDetails: 'timeout', operation: '同期' }],
		['checkNetworkConnectivity', [], 'check_network_connectivity', {}],
		['switchToOnlineMode', [], 'switch_to_online_mode', {}],
		['setOAuthConfig', [CONFIG], 'set_oauth_config', { config: CONFIG }],
		['getOAuthConfig', [], 'get_oauth_config', {}],
		['validateOAuthConfig', [CONFIG], 'validate_oauth_config', { config: CONFIG }],
		['getConfigDetails', [], 'get_config_details', {}],
		['refreshToken', [], 'refresh_token', {}],
		['autoRefreshToken', [], 'auto_refresh_token', {}],
		['refreshJwtToken', [], 'refresh_jwt_with_google_token', {}],
		['checkTokenExpiry', [], 'check_token_expiry', {}],
		['getDetailedLoginStatus', [], 'get_login_status_detailed', {}],
		['handleAuthError', ['http', 'HTTP 401', 401], 'handle_auth_error', { errorType: 'http', errorDetails: 'HTTP 401', statusCode: 401 }],
		['handleAuthError', ['network', 'timeout'], 'handle_auth_error', { errorType: 'network', errorDetails: 'timeout' }],
		['resetAuthFailureCount', [], 'reset_auth_failure_count', {}],
		['switchToOfflineMode', ['手動'], 'switch_to_offline_mode', { reason: '手動' }],
		['saveUserToDatabase', [USER], 'save_user_to_database', { user: USER }],
		['getUserFromDatabase', ['u-1'], 'get_user_from_database', { userId: 'u-1' }],
		['getUserFromDatabase', [undefined], 'get_user_from_database', {}],
		['logLoginEvent', ['u-1', 'login'], 'log_login_event', { userId: 'u-1', eventType: 'login' }]
	];
	for (const [method, args, cmd, sent] of rows) {
		test(`${method}(${args.map((a) => JSON.stringify(a)).join(', ')}) → ${cmd}`, async () => {
			const answer = { answered: cmd };
			const shell = installShell({ [cmd]: answer });
			assert.equal(await /** @type {any} */ (AuthService)[method](...args), answer);
			assert.deepEqual(shell.calls, [[cmd, sent]]);
		});
	}

	test('a command failure arrives unchanged', async () => {
		installShell({ get_login_status: fail('状態を読めません') });
		await assert.rejects(AuthService.getLoginStatus(), (e) => e === '状態を読めません');
	});

	test('startLogin logs a failed start and fails with the same value', async (t) => {
		installShell({ start_google_login_via_api: fail('listener port busy') });
		const lines = recordConsole(t);
		await assert.rejects(AuthService.startLogin(), (e) => e === 'listener port busy');
		assert.deepEqual(lines, [['error', 'ログイン開始に失敗:', 'listener port busy']]);
	});
});

describe('ensureValidToken', () => {
	const UNLOCKED = { is_locked: false, remaining_seconds: null, failure_count: 0, message: 'ok' };
	const LOCKED = { is_locked: true, remaining_seconds: 1800, failure_count: 5, message: 'locked' };
	const TOKEN = { access_token: 'a.b.c', refresh_token: null, expires_in: 3600, token_type: 'Bearer', scope: '' };
	const COUNTED = { is_violation: false, failure_count: 3, lockout_until: null, message: 'あと2回', requires_admin_intervention: false };
	const VIOLATION = { ...COUNTED, is_violation: true, failure_count: 5, lockout_until: '2030-01-01T00:30:00Z' };
	const REAUTH = { requires_reauth: true, error_type: 'TokenExpired', user_message: '再ログイン', technical_message: 't', suggested_action: 'login', retry_after_seconds: null };
	const NET_ADVICE = { error_type: 'Timeout', user_message: '接続できません', retry_recommended: true };

	const LOCK = 'check_security_lockout';
	const REFRESH = 'auto_refresh_jwt_if_needed';
	const RECORD = 'record_auth_failure';
	const REAUTH_CMD = 'handle_token_refresh_failure';
	const NET = 'handle_network_error';

	const rows = [
		{
			name: 'lock-out active: no refresh is tried',
			answers: { [LOCK]: LOCKED },
			events: [['auth:security-lockout', LOCKED]],
			result: false,
			calls: [[LOCK, {}]],
			logs: []
		},
		{
			name: 'token still fresh (null): true, nothing dispatched',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: null },
			events: [],
			result: true,
			calls: [[LOCK, {}], [REFRESH, {}]],
			logs: []
		},
		{
			name: 'token refreshed',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: TOKEN },
			events: [['auth:token-refreshed', TOKEN]],
			result: true,
			calls: [[LOCK, {}], [REFRESH, {}]],
			logs: [['info', '✅ JWTトークンが自動更新されました']]
		},
		{
			name: 'refresh fails, the failure starts the lock-out',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail('HTTP 401'), [RECORD]: VIOLATION },
			events: [['auth:security-violation', VIOLATION]],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }]],
			logs: [['error', 'JWT自動更新に失敗:', 'HTTP 401']]
		},
		{
			name: 'refresh fails, counted without lock-out: re-authentication advice',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail('HTTP 401'), [RECORD]: COUNTED, [REAUTH_CMD]: REAUTH },
			events: [['auth:reauth-required', REAUTH]],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }], [REAUTH_CMD, { errorMessage: 'HTTP 401' }]],
			logs: [['error', 'JWT自動更新に失敗:', 'HTTP 401']]
		},
		{
			// A network word in a refresh failure still takes the re-authentication road.
			name: 'refresh fails with a network text: still counted, not a network error',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail('error sending request'), [RECORD]: COUNTED, [REAUTH_CMD]: REAUTH },
			events: [['auth:reauth-required', REAUTH]],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }], [REAUTH_CMD, { errorMessage: 'error sending request' }]],
			logs: [['error', 'JWT自動更新に失敗:', 'error sending request']]
		},
		{
			name: 'refresh fails with an Error object: its message is sent',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail(new Error('bad token')), [RECORD]: COUNTED, [REAUTH_CMD]: REAUTH },
			events: [['auth:reauth-required', REAUTH]],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }], [REAUTH_CMD, { errorMessage: 'bad token' }]],
			logs: [['error', 'JWT自動更新に失敗:', new Error('bad token')]]
		},
		{
			name: 'lock-out check times out: network advice',
			answers: { [LOCK]: fail('サーバー応答がタイムアウトしました'), [NET]: NET_ADVICE },
			events: [['auth:network-error', NET_ADVICE]],
			result: false,
			calls: [[LOCK, {}], [NET, { errorDetails: 'サーバー応答がタイムアウトしました', operation: 'トークン状態チェック' }]],
			logs: [['error', 'トークン状態チェックに失敗:', 'サーバー応答がタイムアウトしました']]
		},
		{
			name: 'lock-out check fails without a network word: only logged',
			answers: { [LOCK]: fail('secure store unreadable') },
			events: [],
			result: false,
			calls: [[LOCK, {}]],
			logs: [['error', 'トークン状態チェックに失敗:', 'secure store unreadable']]
		},
		{
			name: 'recording the refresh failure fails for a network reason',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail('HTTP 401'), [RECORD]: fail('Connection refused'), [NET]: NET_ADVICE },
			events: [['auth:network-error', NET_ADVICE]],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }], [NET, { errorDetails: 'Connection refused', operation: 'トークン状態チェック' }]],
			logs: [
				['error', 'JWT自動更新に失敗:', 'HTTP 401'],
				['error', 'トークン状態チェックに失敗:', 'Connection refused']
			]
		},
		{
			name: 'the re-authentication advice fails',
			answers: { [LOCK]: UNLOCKED, [REFRESH]: fail('HTTP 401'), [RECORD]: COUNTED, [REAUTH_CMD]: fail('store poisoned') },
			events: [],
			result: false,
			calls: [[LOCK, {}], [REFRESH, {}], [RECORD, { errorType: 'token_refresh_failed' }], [REAUTH_CMD, { errorMessage: 'HTTP 401' }]],
			logs: [
				['error', 'JWT自動更新に失敗:', 'HTTP 401'],
				['error', 'トークン状態チェックに失敗:', 'store poisoned']
			]
		},
		{
			name: 'the network advice itself fails',
			answers: { [LOCK]: fail('dns lookup failed'), [NET]: fail('advice unavailable') },
			events: [],
			result: false,
			calls: [[LOCK, {}], [NET, { errorDetails: 'dns lookup failed', operation: 'トークン状態チェック' }]],
			logs: [
				['error', 'トークン状態チェックに失敗:', 'dns lookup failed'],
				['error', 'ネットワークエラー処理に失敗:', 'advice unavailable']
			]
		}
	];

	for (const row of rows) {
		test(row.name, async (t) => {
			const shell = installShell(row.answers);
			const lines = recordConsole(t);
			const result = await AuthService.ensureValidToken();
			assert.equal(result, row.result);
			assert.deepEqual(shell.events, row.events);
			assert.deepEqual(shell.calls, row.calls);
			assert.deepEqual(lines, row.logs);
		});
	}
});

describe('initializeConfig', () => {
	const OK = {
		success: true,
		config_source: 'api_server',
		message: 'APIサーバーから設定を正常に取得しました。Google認証情報はサーバー側で安全に管理されています。'
	};
	const rows = [
		['available', { api_available: true, config_source: 'api_server', message: 'x' }, OK, [['log', '✅ APIサーバーから設定を取得しました']]],
		// The answer is fixed: the command's own source and message are not passed on.
		['available without settings', { api_available: true, config_source: 'none', message: 'x' }, OK, [['log', '✅ APIサーバーから設定を取得しました']]],
		[
			'unavailable',
			{ api_available: false, config_source: 'environment', message: 'x' },
			{
				success: false,
				config_source: 'none',
				message: 'APIサーバーに接続できません。AUTH_API_URL環境変数が正しく設定されていることを確認してください。'
			},
			[['error', '❌ APIサーバーが利用できません']]
		],
		[
			'the command fails',
			fail('settings holder unavailable'),
			{ success: false, config_source: 'error', message: '設定初期化に失敗しました: settings holder unavailable' },
			[['error', '設定初期化に失敗:', 'settings holder unavailable']]
		]
	];
	for (const [name, answer, expected, logs] of rows) {
		test(/** @type {string} */ (name), async (t) => {
			installShell({ check_api_config_availability: answer });
			const lines = recordConsole(t);
			assert.deepEqual(await AuthService.initializeConfig(), expected);
			assert.deepEqual(lines, logs);
		});
	}
});

describe('monitors', () => {
	beforeEach(() => {
		mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
	});
	afterEach(() => {
		mock.method(console, 'log', () => {});
		AuthService.stopAllMonitoring();
		mock.timers.reset();
	});

	test('token monitor: one timer after two starts, first check after the full five minutes', async (t) => {
		const shell = installShell({ check_security_lockout: { is_locked: false }, auto_refresh_jwt_if_needed: null });
		const lines = recordConsole(t);

		AuthService.startTokenMonitoring();
		const handle = AuthService.tokenMonitoringInterval;
		AuthService.startTokenMonitoring();
		assert.equal(AuthService.tokenMonitoringInterval, handle);
		assert.deepEqual(lines, [
			['log', 'トークン監視を開始しました'],
			['log', 'トークン監視は既に開始されています']
		]);

		mock.timers.tick(299_999);
		await flush();
		assert.deepEqual(shell.commands(), []);
		mock.timers.tick(1);
		await flush();
		assert.deepEqual(shell.commands(), ['check_security_lockout', 'auto_refresh_jwt_if_needed']);
		mock.timers.tick(300_000);
		await flush();
		assert.equal(shell.commands().length, 4);

		AuthService.stopTokenMonitoring();
		AuthService.stopTokenMonitoring();
		assert.equal(AuthService.tokenMonitoringInterval, null);
		assert.deepEqual(lines.slice(2), [['log', 'トークン監視を停止しました']]);
		mock.timers.tick(900_000);
		await flush();
		assert.equal(shell.commands().length, 4);
	});

	const STATUS = (/** @type {boolean} */ is_online) => ({
		is_online,
		connectivity_status: is_online ? 'Online' : 'Offline',
		successful_connections: is_online ? 3 : 0,
		total_tests: 3,
		errors: [],
		last_check: '2030-01-01T00:00:00Z'
	});
	const rows = [
		{
			name: 'online: status update, then back to online mode',
			answers: { check_network_connectivity: STATUS(true), switch_to_online_mode: { is_online: true } },
			events: [['auth:network-status-update', STATUS(true)]],
			commands: ['check_network_connectivity', 'switch_to_online_mode'],
			logs: []
		},
		{
			name: 'offline: status update only',
			answers: { check_network_connectivity: STATUS(false) },
			events: [['auth:network-status-update', STATUS(false)]],
			commands: ['check_network_connectivity'],
			logs: []
		},
		{
			name: 'switching online fails: logged, the update was still sent',
			answers: { check_network_connectivity: STATUS(true), switch_to_online_mode: fail('store busy') },
			events: [['auth:network-status-update', STATUS(true)]],
			commands: ['check_network_connectivity', 'switch_to_online_mode'],
			logs: [['error', 'オンラインモード復帰に失敗:', 'store busy']]
		},
		{
			name: 'the check fails: only logged',
			answers: { check_network_connectivity: fail('probe crashed') },
			events: [],
			commands: ['check_network_connectivity'],
			logs: [['error', 'ネットワーク監視でエラー:', 'probe crashed']]
		}
	];
	for (const row of rows) {
		test(`network monitor, ${row.name}`, async (t) => {
			const shell = installShell(row.answers);
			const lines = recordConsole(t);
			AuthService.startNetworkMonitoring();
			lines.length = 0;

			mock.timers.tick(59_999);
			await flush();
			assert.deepEqual(shell.commands(), []);
			mock.timers.tick(1);
			await flush();
			assert.deepEqual(shell.events, row.events);
			assert.deepEqual(shell.commands(), row.commands);
			assert.deepEqual(lines, row.logs);
		});
	}

	test('network monitor: a second start logs and keeps one timer; stopAllMonitoring ends both', async (t) => {
		const shell = installShell({ check_network_connectivity: STATUS(false) });
		const lines = recordConsole(t);
		AuthService.startNetworkMonitoring();
		AuthService.startNetworkMonitoring();
		AuthService.startTokenMonitoring();
		mock.timers.tick(60_000);
		await flush();
		assert.deepEqual(shell.commands(), ['check_network_connectivity']);

		AuthService.stopAllMonitoring();
		assert.equal(AuthService.networkMonitoringInterval, null);
		assert.equal(AuthService.tokenMonitoringInterval, null);
		mock.timers.tick(600_000);
		await flush();
		assert.equal(shell.commands().length, 1);
		assert.deepEqual(lines, [
			['log', 'ネットワーク監視を開始しました'],
			['log', 'ネットワーク監視は既に開始されています'],
			['log', 'トークン監視を開始しました'],
			['log', 'トークン監視を停止しました'],
			['log', 'ネットワーク監視を停止しました']
		]);
	});
});
