// The history page: a month of records by day, the report above them, and the
// edit, add and delete dialogs, against the scripted bridge.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, RESTORED } from './harness.js';

after(closeBrowser);

const NOW = '2026-12-14T10:00:00+09:00';
const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';

const CATEGORIES = [
	{ id: 1, user_id: 'u', name: '開発', color: '#007aff', sort_order: 0, category_type: 'duration', unit: null },
	{ id: 2, user_id: 'u', name: '会議', color: '#ff9500', sort_order: 1, category_type: 'duration', unit: null },
	{ id: 3, user_id: 'u', name: '読書', color: '#34c759', sort_order: 2, category_type: 'one_shot', unit: 'ページ' },
	{ id: 4, user_id: 'u', name: '筋トレ', color: '#af52de', sort_order: 3, category_type: 'one_shot', unit: '回' }
];

const dev = { category_id: 1, category_name: '開発', category_type: 'duration', category_color: '#007aff' };
const meeting = { category_id: 2, category_name: '会議', category_type: 'duration', category_color: '#ff9500' };
const reading = { category_id: 3, category_name: '読書', category_type: 'one_shot', category_color: '#34c759', unit: 'ページ' };

/** December 2026 as the service answers it: oldest first, two days of work and some reading. */
const DECEMBER = [
	{ id: 101, action: 'in', date: '2026-12-03', datetime: '2026-12-03T09:00:00+09:00', memo: '', ...dev },
	{ id: 102, action: 'break', date: '2026-12-03', datetime: '2026-12-03T12:00:00+09:00', memo: '昼休み', ...dev },
	{ id: 103, action: 'back', date: '2026-12-03', datetime: '2026-12-03T13:00:00+09:00', memo: '', ...dev },
	{ id: 104, action: 'out', date: '2026-12-03', datetime: '2026-12-03T18:00:00+09:00', memo: '', ...dev },
	{ id: 105, action: 'log', date: '2026-12-03', datetime: '2026-12-03T21:30:00+09:00', memo: '技術書', value: 40, ...reading },
	{ id: 106, action: 'in', date: '2026-12-10', datetime: '2026-12-10T09:05:00+09:00', memo: '', ...meeting },
	{ id: 107, action: 'out', date: '2026-12-10', datetime: '2026-12-10T10:35:00+09:00', memo: '週次定例', ...meeting },
	{ id: 108, action: 'log', date: '2026-12-10', datetime: '2026-12-10T22:00:00+09:00', memo: '', value: 12.5, ...reading },
	{ id: 109, action: 'log', date: '2026-12-10', datetime: '2026-12-10T23:10:00+09:00', memo: 'メモだけ' }
];

const history = (records) => ({ value: { success: true, records } });
const categoriesReply = { value: { success: true, category: null, categories: CATEGORIES, message: null, error: null } };

/** The history page of a signed-in user on 14 December 2026. */
async function openHistory({ answers = {}, ...options } = {}) {
	const p = await openPage('/history', {
		clock: NOW,
		...options,
		answers: { restore_session: { value: RESTORED }, get_record_history: history(DECEMBER), get_categories: categoriesReply, ...answers }
	});
	await p.page.getByLabel('年', { exact: true }).waitFor();
	return p;
}

const headings = (page) => page.locator('.history-list h3').allInnerTexts();
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts();
const historyCalls = async (p) => (await p.calls()).filter((c) => c.cmd === 'get_record_history').map((c) => c.args);
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const rowOf = (page, text) => page.locator('.record-row', { hasText: text });
const dialog = (page) => page.getByRole('dialog');

async function waitForToast(p, text) {
	await until(async () => (await toastTexts(p.page)).includes(text), { what: `the toast ${text}` });
}

describe('the month', () => {
	test('days newest first with their rows, and the report above them', async () => {
		const p = await openHistory();
		try {
			await p.page.locator('.record-row').first().waitFor();
			assert.deepEqual(await historyCalls(p), [{ year: 2026, month: 12 }]);
			assert.deepEqual(await headings(p.page), ['12/10 (木)', '12/3 (木)']);

			// Rows keep the reply's order inside a day.
			const tenth = p.page.locator('section', { has: p.page.getByRole('heading', { name: '12/10 (木)' }) }).locator('.record-row');
			assert.deepEqual(
				(await tenth.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
				['09:05 会議 開始', '10:35 会議 終了 週次定例', '22:00 読書 12.5 ページ', '23:10 カテゴリーなし メモだけ']
			);
			// A one-shot row shows no action pill; a duration row no value.
			assert.equal(await rowOf(p.page, '技術書').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), '21:30 読書 40 ページ 技術書');
			assert.equal(await rowOf(p.page, '昼休み').locator('.bg-orange-500').innerText(), '休憩開始');
			const pill = rowOf(p.page, '週次定例').getByText('会議', { exact: true });
			assert.equal(await pill.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 149, 0)');
			assert.equal(await rowOf(p.page, 'メモだけ').getByRole('button', { name: '編集' }).count(), 1);

			assert.ok(await p.page.getByRole('heading', { name: '月次レポート' }).isVisible());
			const report = p.page.locator('.history-list > *', { has: p.page.getByRole('heading', { name: '月次レポート' }) });
			assert.ok((await report.boundingBox()).y < (await p.page.getByRole('heading', { name: '12/10 (木)' }).boundingBox()).y);
			await p.shot('history-month');
		} finally {
			await p.close();
		}
	});

	test('west of UTC the headings still name the days of their keys', async () => {
		const records = [
			{ id: 1, action: 'in', date: '2024-01-05', datetime: '2024-01-05T09:00:00+09:00', memo: '', ...dev },
			{ id: 2, action: 'in', date: '2024-01-01', datetime: '2024-01-01T09:00:00+09:00', memo: '', ...dev }
		];
		const p = await openHistory({ timezoneId: 'America/Los_Angeles', answers: { get_record_history: history(records) } });
		try {
			await p.page.locator('.record-row').first().waitFor();
			assert.deepEqual(await headings(p.page), ['1/5 (金)', '1/1 (月)']);
			// Row times are the machine's own clock: 09:00 in Tokyo is 16:00 the day before here.
			assert.match(await rowOf(p.page, '開発').first().innerText(), /^16:00/);
		} finally {
			await p.close();
		}
	});

	test('three years and twelve months are offered; choosing reloads that month', async () => {
		const p = await openHistory({ answers: { get_record_history: [history(DECEMBER), history([])] } });
		try {
			await p.page.locator('.record-row').first().waitFor();
			const year = p.page.getByLabel('年', { exact: true });
			const month = p.page.getByLabel('月', { exact: true });
			assert.deepEqual(await year.locator('option').allInnerTexts(), ['2026年', '2025年', '2024年']);
			assert.equal((await month.locator('option').allInnerTexts()).join(','), '1月,2月,3月,4月,5月,6月,7月,8月,9月,10月,11月,12月');
			assert.deepEqual([await year.inputValue(), await month.inputValue()], ['2026', '12']);

			await year.selectOption({ label: '2024年' });
			await month.selectOption({ label: '3月' });
			await p.page.getByText('2024年3月の記録はありません').waitFor();
			assert.deepEqual((await historyCalls(p)).slice(-2), [
				{ year: 2024, month: 12 },
				{ year: 2024, month: 3 }
			]);
			// An empty month has no report and no day sections.
			assert.equal(await p.page.getByRole('heading', { name: '月次レポート' }).count(), 0);
			assert.equal(await p.page.locator('.record-row').count(), 0);

			await p.page.getByRole('button', { name: '履歴を更新' }).click();
			await until(async () => (await historyCalls(p)).length === 4, { what: 'the reload' });
			assert.deepEqual((await historyCalls(p)).at(-1), { year: 2024, month: 3 });
		} finally {
			await p.close();
		}
	});

	test('a failed load shows its text with 再試行 and a toast; the choices stay usable', async () => {
		const cases = [
			{ answer: { value: { success: false, error: 'error sending request for url (https://api.example/desktop/record/history)' } }, text: NETWORK_TEXT },
			{ answer: { value: { success: false, error: 'HTTP 500: 内部エラー' } }, text: 'HTTP 500: 内部エラー' },
			{ answer: { value: { success: false } }, text: '履歴の取得に失敗しました' },
			{ answer: { value: { success: true } }, text: '履歴の取得に失敗しました' },
			{ answer: { error: 'トークン情報の読み込みに失敗: broken' }, text: '履歴の取得に失敗しました', console: true },
			{ answer: { error: 'ネットワーク接続がありません' }, text: NETWORK_TEXT, console: true }
		];
		for (const c of cases) {
			const p = await openHistory({ answers: { get_record_history: [c.answer, history(DECEMBER)] } });
			try {
				const box = p.page.locator('.history-list [role="alert"]');
				await box.waitFor();
				assert.equal((await box.innerText()).split('\n')[0], c.text);
				await waitForToast(p, c.text);
				assert.equal(
					p.logs.some((l) => l.type === 'error' && l.text.startsWith('履歴取得エラー:')),
					Boolean(c.console),
					'console line'
				);
				assert.equal(await p.page.locator('.record-row').count(), 0);
				assert.ok(await p.page.getByLabel('月', { exact: true }).isEnabled());

				await box.getByRole('button', { name: '再試行' }).click();
				await p.page.locator('.record-row').first().waitFor();
				assert.equal(await box.count(), 0);
				assert.deepEqual(await historyCalls(p), [
					{ year: 2026, month: 12 },
					{ year: 2026, month: 12 }
				]);
			} finally {
				await p.close();
			}
		}
	});

	test('a reply for a month already left is dropped, whether it succeeds or fails', async () => {
		const november = [{ id: 201, action: 'in', date: '2026-11-20', datetime: '2026-11-20T09:00:00+09:00', memo: '十一月', ...dev }];
		for (const late of [history(DECEMBER), { value: { success: false, error: '遅れた失敗' } }]) {
			const p = await openHistory({ answers: { get_record_history: [{ hold: true }, history(november)] } });
			try {
				await until(async () => (await historyCalls(p)).length === 1, { what: 'the first load' });
				// The spinner covers the window but lets the month be changed.
				await p.page.getByText('読み込み中...').waitFor();
				await p.page.getByLabel('月', { exact: true }).selectOption({ label: '11月' });
				await rowOf(p.page, '十一月').waitFor();

				assert.ok(await p.settle('get_record_history', late));
				// Give the old reply every chance to land.
				await p.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
				assert.deepEqual(await headings(p.page), ['11/20 (金)']);
				assert.equal(await p.page.locator('.history-list [role="alert"]').count(), 0);
				assert.equal(await p.page.getByText('読み込み中...').count(), 0);
				assert.deepEqual(await toastTexts(p.page), []);
				assert.deepEqual(await historyCalls(p), [
					{ year: 2026, month: 12 },
					{ year: 2026, month: 11 }
				]);
			} finally {
				await p.close();
			}
		}
	});
});

describe('the edit dialog', () => {
	test('an untouched date is sent back as received, with the memo as text and the value', async () => {
		const p = await openHistory({ answers: { update_record: { value: { success: true, message: '更新しました' } } } });
		try {
			await rowOf(p.page, '技術書').getByRole('button', { name: '編集' }).click();
			const d = dialog(p.page);
			await d.getByRole('heading', { name: '記録を編集' }).waitFor();
			assert.equal(await d.getAttribute('aria-labelledby'), 'modal-title');
			assert.equal((await callsOf(p, 'get_categories')).length, 1);

			// A one-shot record: no action choice, the value under its unit.
			await until(async () => (await d.locator('#edit-category').inputValue()) === '3', { what: 'the category to be chosen' });
			assert.equal(await d.getByLabel('アクション').count(), 0);
			const value = d.getByLabel('ページ');
			assert.equal(await value.inputValue(), '40');
			assert.equal(await d.getByLabel('メモ').inputValue(), '技術書');
			assert.deepEqual(await d.locator('#edit-category optgroup').evaluateAll((gs) => gs.map((g) => [g.label, [...g.children].map((o) => o.textContent)])), [
				['時間タイプ', ['開発', '会議']],
				['単発タイプ', ['読書', '筋トレ']]
			]);
			await p.shot('history-edit');

			await value.fill('2.5');
			await d.getByLabel('メモ').fill('');
			await d.getByRole('button', { name: '保存' }).click();
			await until(async () => (await dialog(p.page).count()) === 0, { what: 'the dialog to close' });
			assert.deepEqual(await callsOf(p, 'update_record'), [
				{ id: 105, action: 'log', datetime: '2026-12-03T21:30:00+09:00', memo: '', categoryId: 3, value: 2.5 }
			]);
			// Completing reloads the month; an edit shows no toast.
			await until(async () => (await historyCalls(p)).length === 2, { what: 'the reload' });
			assert.deepEqual(await toastTexts(p.page), []);
		} finally {
			await p.close();
		}
	});

	test('changing the category switches the action only when the new one does not allow it', async () => {
		const p = await openHistory({ answers: { update_record: { value: { success: true, message: '' } } } });
		try {
			// The record without a category, action "log".
			await rowOf(p.page, 'メモだけ').getByRole('button', { name: '編集' }).click();
			const d = dialog(p.page);
			const category = d.getByLabel('カテゴリー');
			const action = d.getByLabel('アクション');
			await until(async () => (await category.locator('option').count()) === 5, { what: 'the categories' });
			assert.equal(await action.inputValue(), 'log');
			assert.deepEqual(await action.locator('option').allInnerTexts(), ['開始', '休憩開始', '休憩終了', '終了', 'ログ']);

			await category.selectOption({ label: 'カテゴリーなし' });
			assert.equal(await action.inputValue(), 'log');
			await category.selectOption({ label: '開発' });
			assert.equal(await action.inputValue(), 'in');
			assert.deepEqual(await action.locator('option').allInnerTexts(), ['開始', '休憩開始', '休憩終了', '終了']);
			// A duration category shows no value field; an empty one would send null anyway.
			assert.equal(await d.locator('#edit-value').count(), 0);
			await action.selectOption({ label: '終了' });
			await d.getByRole('button', { name: '保存' }).click();
			await until(async () => (await callsOf(p, 'update_record')).length === 1, { what: 'the update' });
			assert.deepEqual(await callsOf(p, 'update_record'), [
				{ id: 109, action: 'out', datetime: '2026-12-10T23:10:00+09:00', memo: 'メモだけ', categoryId: 1, value: null }
			]);
		} finally {
			await p.close();
		}
	});

	test('a record without a date is refused before the call; a refusal keeps the dialog open', async () => {
		const records = [{ ...DECEMBER[0], datetime: '', memo: '日時なし' }, DECEMBER[6]];
		const p = await openHistory({
			answers: { get_record_history: history(records), update_record: { value: { success: false, message: '記録が見つかりません' } } }
		});
		try {
			await rowOf(p.page, '日時なし').getByRole('button', { name: '編集' }).click();
			await dialog(p.page).getByRole('button', { name: '保存' }).click();
			assert.equal(await dialog(p.page).locator('[role="alert"]').innerText(), '日時を入力してください');
			await dialog(p.page).getByRole('button', { name: 'キャンセル' }).click();
			assert.equal(await dialog(p.page).count(), 0);

			await rowOf(p.page, '週次定例').getByRole('button', { name: '編集' }).click();
			await dialog(p.page).getByRole('button', { name: '保存' }).click();
			await waitForToast(p, '記録が見つかりません');
			assert.equal(await dialog(p.page).locator('[role="alert"]').innerText(), '記録が見つかりません');
			assert.ok(await dialog(p.page).getByRole('button', { name: '保存' }).isEnabled());
			assert.deepEqual(await callsOf(p, 'update_record'), [
				{ id: 107, action: 'out', datetime: '2026-12-10T10:35:00+09:00', memo: '週次定例', categoryId: 2, value: null }
			]);
			// A failure does not reload the list.
			assert.equal((await historyCalls(p)).length, 1);
		} finally {
			await p.close();
		}
	});
});

describe('the add dialog', () => {
	test('needs a category; a one-shot category always sends "log"', async () => {
		const p = await openHistory({
			answers: {
				get_record_history: [history(DECEMBER), history(DECEMBER)],
				record: { value: { success: true, message: '記録しました' } }
			}
		});
		try {
			await p.page.getByRole('button', { name: '記録を追加' }).click();
			const d = dialog(p.page);
			assert.equal(await d.getAttribute('aria-labelledby'), 'add-modal-title');
			assert.equal(await d.getByLabel('アクション').inputValue(), 'in');
			await d.getByRole('button', { name: '追加' }).click();
			assert.equal(await d.locator('[role="alert"]').innerText(), 'カテゴリーを選択してください');
			assert.deepEqual(await callsOf(p, 'record'), []);

			// "break" first, then a one-shot category: the action choice goes away and "log" is sent.
			await d.getByLabel('アクション').selectOption({ label: '休憩開始' });
			await until(async () => (await d.locator('#add-category option').count()) === 5, { what: 'the categories' });
			await d.getByLabel('カテゴリー').selectOption({ label: '筋トレ' });
			assert.equal(await d.getByLabel('アクション').count(), 0);
			await d.getByLabel('回').fill('30');
			await d.getByRole('button', { name: '追加' }).click();
			await waitForToast(p, '記録を追加しました');
			assert.equal(await dialog(p.page).count(), 0);
			assert.deepEqual(await callsOf(p, 'record'), [{ action: 'log', categoryId: 4, memo: null, slackUserId: null, value: 30 }]);
			await until(async () => (await historyCalls(p)).length === 2, { what: 'the reload' });
		} finally {
			await p.close();
		}
	});

	test('a duration category sends the chosen action and the memo', async () => {
		const p = await openHistory({ answers: { record: { value: { success: true, message: '' } } } });
		try {
			await p.page.getByRole('button', { name: '記録を追加' }).click();
			const d = dialog(p.page);
			await until(async () => (await d.locator('#add-category option').count()) === 5, { what: 'the categories' });
			await d.getByLabel('カテゴリー').selectOption({ label: '会議' });
			await d.getByLabel('アクション').selectOption({ label: '終了' });
			await d.getByLabel('メモ').fill('延長');
			await d.getByRole('button', { name: '追加' }).click();
			await until(async () => (await callsOf(p, 'record')).length === 1, { what: 'the record call' });
			assert.deepEqual(await callsOf(p, 'record'), [{ action: 'out', categoryId: 2, memo: '延長', slackUserId: null, value: null }]);
		} finally {
			await p.close();
		}
	});
});

describe('the delete dialog', () => {
	test('shows the record, deletes it with a toast and reloads the month', async () => {
		const p = await openHistory({ answers: { delete_record: { value: { success: true, message: '削除しました' } } } });
		try {
			await rowOf(p.page, '週次定例').getByRole('button', { name: '削除' }).click();
			const d = dialog(p.page);
			assert.equal(await d.getAttribute('aria-labelledby'), 'delete-modal-title');
			const text = await d.innerText();
			for (const part of ['記録を削除', '以下の記録を削除しますか？この操作は取り消せません。', '2026/12/10 10:35', '会議', '終了', '週次定例']) {
				assert.ok(text.includes(part), part);
			}
			await d.getByRole('button', { name: '削除' }).click();
			await waitForToast(p, '記録を削除しました');
			assert.deepEqual(await callsOf(p, 'delete_record'), [{ id: 107 }]);
			assert.equal(await dialog(p.page).count(), 0);
			await until(async () => (await historyCalls(p)).length === 2, { what: 'the reload' });
		} finally {
			await p.close();
		}
	});
});

describe('dialog failures', () => {
	// Each dialog: the network text first, then the reply's message, then its fallback;
	// a rejected call logs its own line and shows its own fallback.
	const dialogs = [
		{
			name: 'edit',
			cmd: 'update_record',
			open: (page) => rowOf(page, '週次定例').getByRole('button', { name: '編集' }).click(),
			confirm: '保存',
			refused: '更新に失敗しました',
			rejected: '記録の更新に失敗しました',
			line: '更新エラー:'
		},
		{
			name: 'add',
			cmd: 'record',
			open: async (page) => {
				await page.getByRole('button', { name: '記録を追加' }).click();
				const select = dialog(page).getByLabel('カテゴリー');
				await until(async () => (await select.locator('option').count()) === 5, { what: 'the categories' });
				await select.selectOption({ label: '開発' });
			},
			confirm: '追加',
			refused: '追加に失敗しました',
			rejected: '記録の追加に失敗しました',
			line: '追加エラー:'
		},
		{
			name: 'delete',
			cmd: 'delete_record',
			open: (page) => rowOf(page, '週次定例').getByRole('button', { name: '削除' }).click(),
			confirm: '削除',
			refused: '削除に失敗しました',
			rejected: '記録の削除に失敗しました',
			line: '削除エラー:'
		}
	];

	for (const dlg of dialogs) {
		test(`the ${dlg.name} dialog`, async () => {
			const answers = [
				{ value: { success: false, message: 'error sending request for url (https://api.example/desktop/record)', error: 'x' } },
				{ value: { success: false, message: 'サービスが拒否しました' } },
				{ value: { success: false, message: '' } },
				{ error: 'HTTP 500' },
				{ error: 'tcp connect error: Connection refused' }
			];
			const expected = [NETWORK_TEXT, 'サービスが拒否しました', dlg.refused, dlg.rejected, NETWORK_TEXT];
			const p = await openHistory({ answers: { [dlg.cmd]: answers } });
			try {
				await dlg.open(p.page);
				const d = dialog(p.page);
				for (const [i, want] of expected.entries()) {
					await d.getByRole('button', { name: dlg.confirm, exact: true }).click();
					await until(async () => (await callsOf(p, dlg.cmd)).length === i + 1, { what: `call ${i + 1}` });
					await until(async () => (await d.locator('[role="alert"]').allInnerTexts()).join() === want, { what: want });
					await waitForToast(p, want);
				}
				assert.equal(p.logs.filter((l) => l.type === 'error' && l.text.startsWith(dlg.line)).length, 2);
				assert.equal((await historyCalls(p)).length, 1);
				assert.equal(await d.count(), 1);
			} finally {
				await p.close();
			}
		});
	}
});
