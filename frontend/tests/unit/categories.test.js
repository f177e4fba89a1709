import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

import {
	categories,
	createCategory,
	deleteCategory,
	durationCategories,
	fetchCategories,
	oneShotCategories,
	updateCategory
} from '../../src/lib/stores/categories.js';
import { toastStore } from '../../src/lib/stores/toast.js';
import { fail, installShell, recordConsole } from './support/fakes.js';

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';

/** @param {number} id @param {'duration' | 'one_shot'} type @param {object} [rest] */
const category = (id, type, rest = {}) => ({
	id,
	user_id: 'u-1',
	name: `c${id}`,
	color: '#007aff',
	sort_order: 0,
	category_type: type,
	unit: type === 'duration' ? '時間' : 'ページ',
	created_at: '2026-12-01T00:00:00Z',
	updated_at: '2026-12-01T00:00:00Z',
	...rest
});

const LIST = [category(1, 'duration'), category(2, 'one_shot'), category(3, 'duration', { color: null, unit: null })];
const ok = (list = LIST) => ({ success: true, category: null, categories: list, message: null, error: null });
const toasts = () => get(toastStore).map(({ message, type, duration }) => ({ message, type, duration }));

/** @type {unknown[][]} */
let lines;

beforeEach(() => {
	mock.timers.enable({ apis: ['setTimeout'] });
	lines = recordConsole();
	categories.set([]);
	toastStore.clear();
});

afterEach(() => {
	mock.timers.reset();
	mock.restoreAll();
	delete globalThis.window;
});

describe('the list and its two views', () => {
	test('a reload replaces the list; each view keeps the service order of its own type', async () => {
		installShell({ get_categories: ok() });
		await fetchCategories();
		assert.deepEqual(get(categories), LIST);
		assert.deepEqual(get(durationCategories).map((c) => c.id), [1, 3]);
		assert.deepEqual(get(oneShotCategories).map((c) => c.id), [2]);

		categories.update((list) => list.filter((c) => c.id !== 1));
		assert.deepEqual(get(durationCategories).map((c) => c.id), [3]);
	});

	test('a reply that is not a usable list leaves the shown list alone', async () => {
		const cases = [
			['success without categories', { success: true, categories: null }, []],
			['refused', { success: false, error: 'HTTP 500' }, ['カテゴリーの取得に失敗しました']],
			['refused for a network cause', { success: false, error: 'error sending request for url' }, [NETWORK_TEXT]],
			['rejected', fail('HTTP 500'), ['カテゴリーの取得に失敗しました']]
		];
		for (const [what, answer, expected] of cases) {
			categories.set(LIST);
			toastStore.clear();
			installShell({ get_categories: answer });
			await fetchCategories();
			assert.deepEqual(get(categories), LIST, what);
			assert.deepEqual(toasts(), expected.map((message) => ({ message, type: 'error', duration: 5000 })), what);
		}
	});
});

describe('arguments sent', () => {
	test('create: colour null, sort order 0 and unit null when not given or empty', async () => {
		const cases = [
			[['読書', 'one_shot'], { name: '読書', categoryType: 'one_shot', color: null, sortOrder: 0, unit: null }],
			[['読書', 'one_shot', undefined, undefined, ''], { name: '読書', categoryType: 'one_shot', color: null, sortOrder: 0, unit: null }],
			[['開発', 'duration', '#34c759', 0, '分'], { name: '開発', categoryType: 'duration', color: '#34c759', sortOrder: 0, unit: '分' }],
			[['開発', 'duration', '#34c759', 7, '時間'], { name: '開発', categoryType: 'duration', color: '#34c759', sortOrder: 7, unit: '時間' }]
		];
		for (const [args, expected] of cases) {
			const shell = installShell({ create_category: ok(), get_categories: ok() });
			await createCategory(...args);
			assert.deepEqual(shell.calls[0], ['create_category', expected], JSON.stringify(args));
		}
	});

	test('update: only what is given; 0 and a null colour are given, an empty unit goes as null', async () => {
		const cases = [
			[[4], { id: 4 }],
			[[4, '名前'], { id: 4, name: '名前' }],
			[[4, '名前', null, 0, ''], { id: 4, name: '名前', color: null, sortOrder: 0, unit: null }],
			[[4, '名前', '#ff9500', 3, '回'], { id: 4, name: '名前', color: '#ff9500', sortOrder: 3, unit: '回' }],
			[[4, undefined, undefined, 0], { id: 4, sortOrder: 0 }]
		];
		for (const [args, expected] of cases) {
			const shell = installShell({ update_category: ok(), get_categories: ok() });
			await updateCategory(...args);
			assert.deepEqual(shell.calls[0], ['update_category', expected], JSON.stringify(args));
		}
	});
});

describe('after a success', () => {
	test('create and update reload the list before they answer, and answer the reply', async () => {
		const after = [...LIST, category(9, 'one_shot')];
		for (const [run, cmd] of [
			[() => createCategory('新規', 'one_shot', '#007aff', undefined, '回'), 'create_category'],
			[() => updateCategory(1, '改名', '#007aff', 0, '時間'), 'update_category']
		]) {
			categories.set(LIST);
			const reply = { success: true, category: after[3], categories: null, message: '保存しました', error: null };
			const shell = installShell({ [cmd]: reply, get_categories: ok(after) });
			assert.deepEqual(await run(), reply);
			assert.deepEqual(shell.commands(), [cmd, 'get_categories']);
			assert.deepEqual(get(categories), after);
			assert.deepEqual(toasts(), []);
		}
	});

	test('delete drops only that row, at once and without a reload', async () => {
		categories.set(LIST);
		const shell = installShell({ delete_category: { success: true, category: null, categories: null } });
		const reply = await deleteCategory(3);
		assert.equal(reply.success, true);
		assert.deepEqual(shell.commands(), ['delete_category']);
		assert.deepEqual(shell.calls[0][1], { id: 3 });
		assert.deepEqual(get(categories).map((c) => c.id), [1, 2]);
		assert.deepEqual(get(durationCategories).map((c) => c.id), [1]);
	});
});

const OPERATIONS = [
	{ what: 'create', cmd: 'create_category', run: () => createCategory('n', 'duration', '#007aff', 0, '時間'), prefix: 'カテゴリー作成エラー:', fallback: 'カテゴリーの作成に失敗しました' },
	{ what: 'update', cmd: 'update_category', run: () => updateCategory(1, 'n', null, 0, '時間'), prefix: 'カテゴリー更新エラー:', fallback: 'カテゴリーの更新に失敗しました' },
	{ what: 'delete', cmd: 'delete_category', run: () => deleteCategory(1), prefix: 'カテゴリー削除エラー:', fallback: 'カテゴリーの削除に失敗しました' }
];

describe('failures never throw: a toast for 5000 ms, the list untouched', () => {
	for (const op of OPERATIONS) {
		test(`${op.what}: a refusal answers the reply as it came, with no console line`, async () => {
			for (const [error, toast] of [
				['HTTP 422 Unprocessable Entity', op.fallback],
				['リクエストエラー: timeout', NETWORK_TEXT],
				[null, op.fallback]
			]) {
				categories.set(LIST);
				toastStore.clear();
				const reply = { success: false, category: null, categories: null, message: null, error };
				const shell = installShell({ [op.cmd]: reply, get_categories: ok([]) });
				assert.deepEqual(await op.run(), reply);
				assert.deepEqual(shell.commands(), [op.cmd], 'no reload after a refusal');
				assert.deepEqual(get(categories), LIST);
				assert.deepEqual(toasts(), [{ message: toast, type: 'error', duration: 5000 }], String(error));
			}
			assert.deepEqual(lines, []);
		});

		test(`${op.what}: a rejected call logs the raw error and answers its text as the message`, async () => {
			const refusal = `invalid args \`color\` for command \`${op.cmd}\`: invalid type: null, expected a string`;
			for (const [error, message, toast] of [
				[refusal, refusal, op.fallback],
				['error sending request for url (https://api.example/desktop/categories)', 'error sending request for url (https://api.example/desktop/categories)', NETWORK_TEXT],
				[new Error('broken reply'), 'broken reply', op.fallback]
			]) {
				categories.set(LIST);
				toastStore.clear();
				lines.length = 0;
				installShell({ [op.cmd]: fail(error) });
				assert.deepEqual(await op.run(), { success: false, message });
				assert.deepEqual(lines, [['error', op.prefix, error]]);
				assert.deepEqual(toasts(), [{ message: toast, type: 'error', duration: 5000 }]);
				assert.deepEqual(get(categories), LIST);
			}
		});
	}

	test('fetch: a rejected call logs the raw error under its own prefix', async () => {
		installShell({ get_categories: fail('アクセストークンが見つかりません。ログインしてください。') });
		assert.equal(await fetchCategories(), undefined);
		assert.deepEqual(lines, [['error', 'カテゴリー取得エラー:', 'アクセストークンが見つかりません。ログインしてください。']]);
	});

	test('a failed reload after a successful create still answers the create reply', async () => {
		categories.set(LIST);
		const reply = { success: true, category: null, categories: null, message: null, error: null };
		installShell({ create_category: reply, get_categories: fail('HTTP 502') });
		assert.deepEqual(await createCategory('n', 'one_shot', '#007aff', undefined, '回'), reply);
		assert.deepEqual(get(categories), LIST);
		assert.deepEqual(toasts(), [{ message: 'カテゴリーの取得に失敗しました', type: 'error', duration: 5000 }]);
		assert.deepEqual(lines, [['error', 'カテゴリー取得エラー:', 'HTTP 502']]);
	});
});
