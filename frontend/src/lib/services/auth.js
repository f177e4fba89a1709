import { invoke } from '../bridge.js';
import { errorText } from '../errors.js';

const TOKEN_CHECK_PERIOD_MS = 300_000;
const NETWORK_CHECK_PERIOD_MS = 60_000;
const TOKEN_CHECK_OPERATION = 'トークン状態チェック';

// Keywords for the token check's network test. They differ from
// isNetworkFailure's on purpose ("request" here, "fetch"/"econnrefused" there):
// this one decides whether to ask the back end for network advice.
const NETWORK_ERROR_KEYWORDS = [
	'timeout',
	'タイムアウト',
	'connect',
	'接続',
	'dns',
	'network',
	'ネットワーク',
	'request',
	'リクエスト'
];

/**
 * Invokes a command, leaving out arguments that were not given (the shell
 * would read an explicit undefined as a value).
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
function call(cmd, args = {}) {
	/** @type {Record<string, unknown>} */
	const given = {};
	for (const [key, value] of Object.entries(args)) {
		if (value !== undefined) given[key] = value;
	}
	return invoke(cmd, given);
}

/**
 * @param {string} name
 * @param {unknown} detail
 */
function dispatch(name, detail) {
	window.dispatchEvent(new CustomEvent(name, { detail }));
}

/**
 * The front end's door to the back end's authentication commands. Every
 * wrapper passes the command's answer or error text on unchanged.
 */
export class AuthService {
	/** @type {ReturnType<typeof setInterval> | null} */
	static tokenMonitoringInterval = null;
	/** @type {ReturnType<typeof setInterval> | null} */
	static networkMonitoringInterval = null;

	static startGoogleLogin() {
		return call('start_google_login_via_api');
	}

	static async startLogin() {
		try {
			return await AuthService.startGoogleLogin();
		} catch (error) {
			console.error('ログイン開始に失敗:', error);
			throw error;
		}
	}

	static getLoginStatus() {
		return call('get_login_status');
	}

	static getUserProfile() {
		return call('get_user_profile');
	}

	static logout() {
		return call('logout');
	}

	static restoreSession() {
		return call('restore_session');
	}

	static checkApiConfigAvailability() {
		return call('check_api_config_availability');
	}

	static checkSecurityLockout() {
		return call('check_security_lockout');
	}

	/** @param {string} errorType */
	static recordAuthFailure(errorType) {
		return call('record_auth_failure', { errorType });
	}

	/** @param {string} errorMessage */
	static handleTokenRefreshFailure(errorMessage) {
		return call('handle_token_refresh_failure', { errorMessage });
	}

	/**
	 * @param {string} errorDetails
	 * @param {string} operation
	 */
	static handleNetworkError(errorDetails, operation) {
		return call('handle_network_error', { errorDetails, operation });
	}

	static checkNetworkConnectivity() {
		return call('check_network_connectivity');
	}

	static switchToOnlineMode() {
		return call('switch_to_online_mode');
	}

	/** @param {unknown} config */
	static setOAuthConfig(config) {
		return call('set_oauth_config', { config });
	}

	static getOAuthConfig() {
		return call('get_oauth_config');
	}

	/** @param {unknown} config */
	static validateOAuthConfig(config) {
		return call('validate_oauth_config', { config });
	}

	static getConfigDetails() {
		return call('get_config_details');
	}

	static refreshToken() {
		return call('refresh_token');
	}

	static autoRefreshToken() {
		return call('auto_refresh_token');
	}

	static refreshJwtToken() {
		return call('refresh_jwt_with_google_token');
	}

	static checkTokenExpiry() {
		return call('check_token_expiry');
	}

	static getDetailedLoginStatus() {
		return call('get_login_status_detailed');
	}

	/**
	 * @param {string} errorType
	 * @param {string} errorDetails
	 * @param {number} [statusCode]
	 */
	static handleAuthError(errorType, errorDetails, statusCode) {
		return call('handle_auth_error', { errorType, errorDetails, statusCode });
	}

	static resetAuthFailureCount() {
		return call('reset_auth_failure_count');
	}

	/** @param {string} reason */
	static switchToOfflineMode(reason) {
		return call('switch_to_offline_mode', { reason });
	}

	/** @param {unknown} user */
	static saveUserToDatabase(user) {
		return call('save_user_to_database', { user });
	}

	/** @param {string} userId */
	static getUserFromDatabase(userId) {
		return call('get_user_from_database', { userId });
	}

	/**
	 * @param {string} userId
	 * @param {string} eventType
	 */
	static logLoginEvent(userId, eventType) {
		return call('log_login_event', { userId, eventType });
	}

	/**
	 * @param {string} text
	 * @returns {boolean}
	 */
	static isNetworkError(text) {
		const lower = String(text).toLowerCase();
		return NETWORK_ERROR_KEYWORDS.some((keyword) => lower.includes(keyword));
	}

	/**
	 * Keeps the service token fresh. Answers whether the session may continue;
	 * never rejects: every failure ends in a console line, a window event or both.
	 * @returns {Promise<boolean>}
	 */
	static async ensureValidToken() {
		try {
			const lockout = await AuthService.checkSecurityLockout();
			if (lockout?.is_locked === true) {
				dispatch('auth:security-lockout', lockout);
				return false;
			}

			let token;
			try {
				token = await call('auto_refresh_jwt_if_needed');
			} catch (refreshError) {
				console.error('JWT自動更新に失敗:', refreshError);
				const security = await AuthService.recordAuthFailure('token_refresh_failed');
				if (security?.is_violation === true) {
					dispatch('auth:security-violation', security);
					return false;
				}
				const advice = await AuthService.handleTokenRefreshFailure(errorText(refreshError));
				dispatch('auth:reauth-required', advice);
				return false;
			}

			// null means the token was still fresh: nothing to tell anyone.
			if (token != null) {
				console.info('✅ JWTトークンが自動更新されました');
				dispatch('auth:token-refreshed', token);
			}
			return true;
		} catch (error) {
			console.error('トークン状態チェックに失敗:', error);
			const text = errorText(error);
			if (AuthService.isNetworkError(text)) {
				try {
					const advice = await AuthService.handleNetworkError(text, TOKEN_CHECK_OPERATION);
					dispatch('auth:network-error', advice);
				} catch (adviceError) {
					console.error('ネットワークエラー処理に失敗:', adviceError);
				}
			}
			return false;
		}
	}

	/**
	 * Logs where the OAuth settings come from. Callers ignore the answer; it never rejects.
	 * @returns {Promise<{ success: boolean, config_source: string, message: string }>}
	 */
	static async initializeConfig() {
		try {
			const status = await AuthService.checkApiConfigAvailability();
			if (status?.api_available === true) {
				console.log('✅ APIサーバーから設定を取得しました');
				return {
					success: true,
					config_source: 'api_server',
					message:
						'APIサーバーから設定を正常に取得しました。Google認証情報はサーバー側で安全に管理されています。'
				};
			}
			console.error('❌ APIサーバーが利用できません');
			return {
				success: false,
				config_source: 'none',
				message:
					'APIサーバーに接続できません。AUTH_API_URL環境変数が正しく設定されていることを確認してください。'
			};
		} catch (error) {
			console.error('設定初期化に失敗:', error);
			return {
				success: false,
				config_source: 'error',
				message: `設定初期化に失敗しました: ${errorText(error)}`
			};
		}
	}

	// The monitors run for the rest of the page's life once the guard starts them;
	// signing out does not stop them (with no service token the refresh answers
	// null), and the guard of every later page must not start second copies.

	static startTokenMonitoring() {
		if (AuthService.tokenMonitoringInterval !== null) {
			console.log('トークン監視は既に開始されています');
			return;
		}
		AuthService.tokenMonitoringInterval = setInterval(() => {
			AuthService.ensureValidToken();
		}, TOKEN_CHECK_PERIOD_MS);
		console.log('トークン監視を開始しました');
	}

	static startNetworkMonitoring() {
		if (AuthService.networkMonitoringInterval !== null) {
			console.log('ネットワーク監視は既に開始されています');
			return;
		}
		AuthService.networkMonitoringInterval = setInterval(() => {
			networkTick();
		}, NETWORK_CHECK_PERIOD_MS);
		console.log('ネットワーク監視を開始しました');
	}

	static stopTokenMonitoring() {
		if (AuthService.tokenMonitoringInterval === null) return;
		clearInterval(AuthService.tokenMonitoringInterval);
		AuthService.tokenMonitoringInterval = null;
		console.log('トークン監視を停止しました');
	}

	static stopNetworkMonitoring() {
		if (AuthService.networkMonitoringInterval === null) return;
		clearInterval(AuthService.networkMonitoringInterval);
		AuthService.networkMonitoringInterval = null;
		console.log('ネットワーク監視を停止しました');
	}

	static stopAllMonitoring() {
		AuthService.stopTokenMonitoring();
		AuthService.stopNetworkMonitoring();
	}
}

/**
 * One run of the network monitor; never rejects.
 * @returns {Promise<void>}
 */
async function networkTick() {
	try {
		const status = await AuthService.checkNetworkConnectivity();
		dispatch('auth:network-status-update', status);
		if (status?.is_online === true) {
			try {
				await AuthService.switchToOnlineMode();
			} catch (error) {
				console.error('オンラインモード復帰に失敗:', error);
			}
		}
	} catch (error) {
		console.error('ネットワーク監視でエラー:', error);
	}
}
