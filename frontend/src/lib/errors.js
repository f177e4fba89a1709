// Commands fail with a plain string, our own code with Error objects; every
// place that shows or inspects a failure goes through errorText.

/**
 * @param {unknown} e
 * @returns {string}
 */
export function errorText(e) {
	if (e instanceof Error) return e.message;
	try {
		return String(e);
	} catch {
		// An object without a usable toString (Object.create(null)) must not turn a
		// failure report into a second failure.
		return '';
	}
}

const NETWORK_KEYWORDS = [
	'timeout',
	'タイムアウト',
	'connect',
	'接続',
	'network',
	'ネットワーク',
	'dns',
	'fetch',
	'econnrefused',
	'enotfound',
	'リクエストエラー',
	'error sending request'
];

export const NETWORK_FAILURE_MESSAGE = 'ネットワークエラーが発生しました。接続を確認してください。';

/**
 * @param {unknown} error
 * @returns {boolean}
 */
export function isNetworkFailure(error) {
	const text = errorText(error).toLowerCase();
	return NETWORK_KEYWORDS.some((keyword) => text.includes(keyword));
}

/**
 * The one wording every page shows for a network failure; anything else gets
 * the operation's own text, never the raw error (it may be technical).
 * @param {unknown} error
 * @param {string} fallback
 * @returns {string}
 */
export function toErrorMessage(error, fallback) {
	return isNetworkFailure(error) ? NETWORK_FAILURE_MESSAGE : fallback;
}
