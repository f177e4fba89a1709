import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { errorText, isNetworkFailure, toErrorMessage } from '../../src/lib/errors.js';
import { AuthService } from '../../src/lib/services/auth.js';

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';

class NetworkError extends Error {
	name = 'NetworkError';
}

describe('errorText', () => {
	for (const [label, value, expected] of [
		['command rejection (plain text)', 'no such user', 'no such user'],
		['Error object: its message, not "Error: …"', new Error('boom'), 'boom'],
		['number', 404, '404'],
		['null', null, 'null'],
		['undefined', undefined, 'undefined'],
		['object without toString', Object.create(null), '']
	]) {
		test(label, () => assert.equal(errorText(value), expected));
	}
});

// The token check and the pages use two different keyword lists; the rows where
// they disagree are the ones that would break if someone merged them.
describe('isNetworkError (token check) against isNetworkFailure (user message)', () => {
	const rows = [
		// text, isNetworkError, isNetworkFailure
		['HTTP 500 Internal Server Error', false, false],
		['401 Unauthorized', false, false],
		['Connect refused', true, true],
		['CONNECTION RESET', true, true],
		['DNS lookup failed', true, true],
		['error sending request for url (https://auth.example/)', true, true],
		['リクエストエラー: 送信できません', true, true],
		['接続がタイムアウトしました', true, true],
		['request rejected by policy', true, false],
		['リクエストが不正です', true, false],
		['fetch failed', false, true],
		['ECONNREFUSED 127.0.0.1:443', false, true],
		['getaddrinfo ENOTFOUND auth.example', false, true],
		['Network unreachable', true, true]
	];
	for (const [text, tokenCheck, userMessage] of rows) {
		test(`"${text}" → ${tokenCheck}/${userMessage}`, () => {
			assert.equal(AuthService.isNetworkError(text), tokenCheck);
			assert.equal(isNetworkFailure(text), userMessage);
		});
	}
});

describe('isNetworkFailure with values other than text', () => {
	for (const [label, value, expected] of [
		['Error with a keyword in its message', new Error('Timeout after 10 s'), true],
		['Error whose name alone would match', new NetworkError('quota exceeded'), false],
		['number', 503, false],
		['null', null, false],
		['undefined', undefined, false],
		['object whose text matches', { toString: () => 'dns failure' }, true],
		['object without toString', Object.create(null), false]
	]) {
		test(label, () => assert.equal(isNetworkFailure(value), expected));
	}
});

describe('toErrorMessage', () => {
	for (const [label, error, expected] of [
		['"error sending request" → network text', 'error sending request for url', NETWORK_TEXT],
		['an HTTP status alone → fallback', 'HTTP 404', '履歴の取得に失敗しました'],
		['Error object with a network message', new Error('connect ETIMEDOUT'), NETWORK_TEXT],
		['non-text without keyword → fallback', 42, '履歴の取得に失敗しました'],
		['the raw text is never shown', '<b>internal</b> stack', '履歴の取得に失敗しました']
	]) {
		test(label, () => assert.equal(toErrorMessage(error, '履歴の取得に失敗しました'), expected));
	}
});
