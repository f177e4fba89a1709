import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, RESTORED } from './harness.js';

after(closeBrowser);

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';
const NULL_COLOR_REFUSAL = 'invalid args `color` for command `update_category`: invalid type: null, expected a string';

/** @param {number} id @param {string} name @param {'duration' | 'one_shot'} type @param {object} [rest] */
const cat = (id, name, type, rest = {}) => ({
	id,
	user_id: 'u-1',
	name,
	color: '#007aff',
	sort_order: id,
	category_type: type,
	unit: type === 'duration' ? '時間' : '回',
	created_at: '2026-12-01T00:00:00Z',
	updated_at: '2026-12-01T00:00:00Z',
	...rest
});

const LIST = [
	cat(1, '開発', 'duration'),
	cat(2, '読書', 'one_shot', { color: '#34c759', unit: 'ページ' }),
	cat(3, '会議', 'duration', { color: '#ff9500', unit: '分' }),
	cat(4, '古い区分', 'duration', { color: null, unit: null, sort_order: 7 }),
	cat(5, 'ジョギングとストレッチと筋トレとヨガと瞑想とその他いろいろの運動をまとめた区分', 'one_shot', { color: '#af52de', unit: 'km' })
];

/** @param {object[]} list */
const listed = (list) => ({ value: { success: true, category: null, categories: list, message: null, error: null } });
const done = { value: { success: true, category: null, categories: null, message: null, error: null } };

/** The category page, signed in, after its list has arrived. */
async function openCategories(list = LIST, answers = {}) {
	const p = await openPage('/category', {
		answers: { restore_session: { value: RESTORED }, get_categories: listed(list), ...answers }
	});
	await p.page.locator('.category-manager section').first().waitFor();
	return p;
}

const group = (page, label) => page.locator('.category-manager section').filter({ hasText: label });
const rowNames = (page, label) => group(page, label).locator('.category-name').allInnerTexts();
const row = (page, name) => page.locator('.category-row').filter({ hasText: name });
const dialog = (page) => page.getByRole('dialog');
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts();
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const pressedSwatches = (page) => dialog(page).locator('button[aria-pressed="true"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));

describe('the list', () => {
	test('two groups, duration first, each in the service order with its own rows', async () => {
		const p = await openCategories();
		try {
			const headings = await p.page.locator('.category-manager h2').allInnerTexts();
			assert.deepEqual(headings.map((h) => h.replace(/\s+/g, ' ').trim()), [
				'時間タイプ - ウェンドをした時間を記録',
				'単発タイプ - ウェンドを任意の単位で記録'
			]);
			assert.deepEqual(await rowNames(p.page, '時間タイプ'), ['開発', '会議', '古い区分']);
			assert.deepEqual(await rowNames(p.page, '単発タイプ'), ['読書', LIST[4].name]);

			// The unit badge only where there is a unit; the dot uncoloured without a colour.
			assert.equal(await row(p.page, '会議').locator('.badge').innerText(), '分');
			assert.equal(await row(p.page, '古い区分').locator('.badge').count(), 0);
			const dotColour = (name) => row(p.page, name).locator('.dot').evaluate((el) => el.style.backgroundColor);
			assert.equal(await dotColour('会議'), 'rgb(255, 149, 0)');
			assert.equal(await dotColour('古い区分'), '');

			// A long name stays on one line, cut off, and leaves the buttons in the row.
			await p.page.setViewportSize({ width: 480, height: 900 });
			const long = row(p.page, 'ジョギング');
			assert.ok(await long.locator('.category-name').evaluate((el) => el.scrollWidth > el.clientWidth && el.offsetHeight < 40));
			const [rowBox, deleteBox] = [await long.boundingBox(), await long.getByRole('button', { name: '削除' }).boundingBox()];
			assert.ok(deleteBox.x + deleteBox.width <= rowBox.x + rowBox.width, 'the delete button inside its row');
			await p.page.setViewportSize({ width: 1920, height: 1080 });

			for (const [label, name] of [['時間タイプのカテゴリーを追加', '追加'], ['単発タイプのカテゴリーを追加', '追加']]) {
				assert.match(await p.page.getByRole('button', { name: label }).innerText(), new RegExp(name));
			}
			assert.equal(await p.page.getByRole('button', { name: '編集', exact: true }).count(), LIST.length);
			assert.equal(await p.page.getByRole('button', { name: '削除', exact: true }).count(), LIST.length);
			assert.ok(await p.page.locator('.settings-page > .settings-content > .category-manager').isVisible());
			await p.shot('categories');
		} finally {
			await p.close();
		}
	});

	test('both groups empty show their empty texts', async () => {
		const p = await openCategories([]);
		try {
			assert.deepEqual(await p.page.locator('.empty-text').allInnerTexts(), [
				'時間タイプのカテゴリーはまだありません',
				'単発タイプのカテゴリーはまだありません'
			]);
		} finally {
			await p.close();
		}
	});

	test('a spinner while the list loads; a failed load shows the toast and both empty groups', async () => {
		const p = await openPage('/category', { answers: { restore_session: { value: RESTORED }, get_categories: { hold: true } } });
		try {
			await p.page.getByText('読み込み中...').waitFor();
			assert.equal(await p.page.locator('.category-manager section').count(), 0);
			await p.settle('get_categories', { error: 'HTTP 500 Internal Server Error' });
			await p.page.locator('.empty-text').first().waitFor();
			assert.equal(await p.page.getByText('読み込み中...').count(), 0);
			assert.deepEqual(await toastTexts(p.page), ['カテゴリーの取得に失敗しました']);
			assert.ok(p.logs.some((l) => l.type === 'error' && l.text.startsWith('カテゴリー取得エラー: HTTP 500')));
		} finally {
			await p.close();
		}
	});
});

describe('creating', () => {
	test('a duration category: blank names are refused, the name goes trimmed with 時間, blue and 0', async () => {
		const p = await openCategories();
		try {
			await p.page.getByRole('button', { name: '時間タイプのカテゴリーを追加' }).click();
			const d = dialog(p.page);
			await d.waitFor();
			assert.equal(await d.getAttribute('aria-labelledby'), 'create-category-modal-title');
			assert.equal(await p.page.locator('#create-category-modal-title').innerText(), '時間タイプを追加');
			assert.equal(await p.page.locator('#category-unit').inputValue(), '時間');
			assert.deepEqual(await pressedSwatches(p.page), ['ブルー']);
			assert.deepEqual(
				await d.locator('.swatches button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))),
				['ブルー', 'グリーン', 'オレンジ', 'レッド', 'パープル', 'ティール', 'ピンク', 'グレー']
			);
			assert.equal(await p.page.locator('#category-name').getAttribute('maxlength'), '50');
			assert.equal(await p.page.locator('#category-name').getAttribute('placeholder'), 'カテゴリー名を入力');

			const confirm = d.getByRole('button', { name: '追加' });
			assert.ok(await confirm.isDisabled(), 'empty name');
			await p.page.locator('#category-name').fill('   ');
			assert.ok(await confirm.isDisabled(), 'spaces only');

			await p.page.locator('#category-name').fill('  設計  ');
			await p.answer('create_category', done);
			await p.answer('get_categories', listed([...LIST, cat(9, '設計', 'duration', { sort_order: 0 })]));
			await confirm.click();
			await d.waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'create_category'), [
				{ name: '設計', categoryType: 'duration', color: '#007aff', sortOrder: 0, unit: '時間' }
			]);
			assert.equal((await callsOf(p, 'get_categories')).length, 2, 'reloaded once after the create');
			assert.deepEqual(await rowNames(p.page, '時間タイプ'), ['開発', '会議', '古い区分', '設計']);
		} finally {
			await p.close();
		}
	});

	test('the chosen unit and colour are sent; reopening starts afresh', async () => {
		const p = await openCategories(LIST, { create_category: done });
		try {
			const open = () => p.page.getByRole('button', { name: '時間タイプのカテゴリーを追加' }).click();
			await open();
			await p.page.locator('#category-name').fill('休息');
			await p.page.locator('#category-unit').selectOption('分');
			await dialog(p.page).getByRole('button', { name: 'パープル' }).click();
			assert.deepEqual(await pressedSwatches(p.page), ['パープル']);
			await p.page.keyboard.press('Escape');
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'create_category'), []);

			await open();
			assert.equal(await p.page.locator('#category-name').inputValue(), '');
			assert.deepEqual(await pressedSwatches(p.page), ['ブルー']);
			await p.page.locator('#category-name').fill('休息');
			await p.page.locator('#category-unit').selectOption('分');
			await dialog(p.page).getByRole('button', { name: 'ティール' }).click();
			await dialog(p.page).getByRole('button', { name: '追加' }).click();
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'create_category'), [
				{ name: '休息', categoryType: 'duration', color: '#5ac8fa', sortOrder: 0, unit: '分' }
			]);
		} finally {
			await p.close();
		}
	});

	test('a one-shot category cannot be saved without a unit', async () => {
		const p = await openCategories(LIST, { create_category: done });
		try {
			await p.page.getByRole('button', { name: '単発タイプのカテゴリーを追加' }).click();
			assert.equal(await p.page.locator('#create-category-modal-title').innerText(), '単発タイプを追加');
			const unit = p.page.locator('#category-unit');
			assert.deepEqual(
				[await unit.inputValue(), await unit.getAttribute('placeholder'), await unit.getAttribute('maxlength')],
				['', '例: ページ、回、個', '20']
			);
			const confirm = dialog(p.page).getByRole('button', { name: '追加' });
			await p.page.locator('#category-name').fill('読書');
			assert.ok(await confirm.isDisabled(), 'no unit');
			await unit.fill('  ');
			assert.ok(await confirm.isDisabled(), 'a unit of spaces');
			await unit.fill(' 冊 ');
			await confirm.click();
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'create_category'), [
				{ name: '読書', categoryType: 'one_shot', color: '#007aff', sortOrder: 0, unit: '冊' }
			]);
		} finally {
			await p.close();
		}
	});

	test('failures stay in the open dialog with their text and a toast', async () => {
		const cases = [
			{ what: 'rejected', answer: { error: 'HTTP 500 Internal Server Error' }, box: 'HTTP 500 Internal Server Error', toast: 'カテゴリーの作成に失敗しました' },
			{ what: 'network', answer: { error: 'error sending request for url (https://api.example/desktop/categories)' }, box: 'error sending request for url (https://api.example/desktop/categories)', toast: NETWORK_TEXT },
			{ what: 'refused with a message', answer: { value: { success: false, message: '同じ名前のカテゴリーがあります', error: 'conflict' } }, box: '同じ名前のカテゴリーがあります', toast: 'カテゴリーの作成に失敗しました' },
			{ what: 'refused without a message', answer: { value: { success: false, message: null, error: 'Invalid category type' } }, box: '作成に失敗しました', toast: 'カテゴリーの作成に失敗しました' }
		];
		for (const c of cases) {
			const p = await openCategories(LIST, { create_category: c.answer });
			try {
				await p.page.getByRole('button', { name: '単発タイプのカテゴリーを追加' }).click();
				await p.page.locator('#category-name').fill('読書');
				await p.page.locator('#category-unit').fill('冊');
				await dialog(p.page).getByRole('button', { name: '追加' }).click();
				await dialog(p.page).locator('[role="alert"]').waitFor();
				assert.equal(await dialog(p.page).locator('[role="alert"]').innerText(), c.box, c.what);
				assert.deepEqual(await toastTexts(p.page), [c.toast], c.what);
				assert.equal((await callsOf(p, 'get_categories')).length, 1, `${c.what}: no reload`);
				// Still open and usable: the fields keep what was typed.
				assert.equal(await p.page.locator('#category-name').inputValue(), '読書');
				assert.ok(await dialog(p.page).getByRole('button', { name: '追加' }).isEnabled(), c.what);
			} finally {
				await p.close();
			}
		}
	});

	test('while the command runs the buttons are busy and Cancel is off', async () => {
		const p = await openCategories(LIST, { create_category: { hold: true } });
		try {
			await p.page.getByRole('button', { name: '時間タイプのカテゴリーを追加' }).click();
			await p.page.locator('#category-name').fill('設計');
			await dialog(p.page).getByRole('button', { name: '追加' }).click();
			const busy = dialog(p.page).getByRole('button', { name: /追加中\.\.\./ });
			await busy.waitFor();
			assert.ok(await busy.isDisabled());
			assert.equal(await busy.getAttribute('aria-busy'), 'true');
			assert.ok(await dialog(p.page).getByRole('button', { name: 'キャンセル' }).isDisabled());
			await p.settle('create_category', done);
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.equal((await callsOf(p, 'create_category')).length, 1);
		} finally {
			await p.close();
		}
	});
});

describe('editing', () => {
	test('starts from the category, keeps its sort order and sends the trimmed fields', async () => {
		const p = await openCategories(LIST, { update_category: done });
		try {
			await row(p.page, '会議').getByRole('button', { name: '編集' }).click();
			const d = dialog(p.page);
			assert.equal(await d.getAttribute('aria-labelledby'), 'edit-category-modal-title');
			assert.equal(await p.page.locator('#edit-category-modal-title').innerText(), 'カテゴリーを編集');
			assert.equal(await p.page.locator('#edit-category-name').inputValue(), '会議');
			assert.equal(await p.page.locator('#edit-category-unit').inputValue(), '分');
			assert.deepEqual(await pressedSwatches(p.page), ['オレンジ']);

			await p.page.locator('#edit-category-name').fill(' 定例会議 ');
			await p.page.locator('#edit-category-unit').selectOption('時間');
			await d.getByRole('button', { name: 'レッド' }).click();
			await p.answer('get_categories', listed(LIST.map((c) => (c.id === 3 ? { ...c, name: '定例会議', color: '#ff3b30', unit: '時間' } : c))));
			await d.getByRole('button', { name: '保存' }).click();
			await d.waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'update_category'), [
				{ id: 3, name: '定例会議', color: '#ff3b30', sortOrder: 3, unit: '時間' }
			]);
			assert.deepEqual(await rowNames(p.page, '時間タイプ'), ['開発', '定例会議', '古い区分']);
		} finally {
			await p.close();
		}
	});

	test('a one-shot unit is free text; clearing the name or the unit turns 保存 off', async () => {
		const p = await openCategories(LIST, { update_category: done });
		try {
			await row(p.page, '読書').getByRole('button', { name: '編集' }).click();
			const unit = p.page.locator('#edit-category-unit');
			assert.deepEqual([await unit.inputValue(), await unit.getAttribute('maxlength')], ['ページ', '20']);
			const save = dialog(p.page).getByRole('button', { name: '保存' });
			await unit.fill(' ');
			assert.ok(await save.isDisabled());
			await unit.fill('章');
			await p.page.locator('#edit-category-name').fill('');
			assert.ok(await save.isDisabled());
			await p.page.locator('#edit-category-name').fill('読書');
			await save.click();
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'update_category'), [
				{ id: 2, name: '読書', color: '#34c759', sortOrder: 2, unit: '章' }
			]);
		} finally {
			await p.close();
		}
	});

	test('without a colour or a unit: a unit is required, and saving with no swatch shows the refusal', async () => {
		const p = await openCategories(LIST, {
			update_category: [{ error: NULL_COLOR_REFUSAL }, done]
		});
		try {
			await row(p.page, '古い区分').getByRole('button', { name: '編集' }).click();
			const d = dialog(p.page);
			assert.deepEqual(await pressedSwatches(p.page), []);
			assert.equal(await p.page.locator('#edit-category-unit').inputValue(), '');
			const save = d.getByRole('button', { name: '保存' });
			assert.ok(await save.isDisabled(), 'no unit yet');

			await p.page.locator('#edit-category-unit').selectOption('時間');
			await save.click();
			await d.locator('[role="alert"]').waitFor();
			assert.equal(await d.locator('[role="alert"]').innerText(), NULL_COLOR_REFUSAL);
			assert.deepEqual(await toastTexts(p.page), ['カテゴリーの更新に失敗しました']);
			assert.ok(p.logs.some((l) => l.type === 'error' && l.text === `カテゴリー更新エラー: ${NULL_COLOR_REFUSAL}`));
			await p.shot('categories-edit-refused');

			await d.getByRole('button', { name: 'グレー' }).click();
			await save.click();
			await d.waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'update_category'), [
				{ id: 4, name: '古い区分', color: null, sortOrder: 7, unit: '時間' },
				{ id: 4, name: '古い区分', color: '#8e8e93', sortOrder: 7, unit: '時間' }
			]);
		} finally {
			await p.close();
		}
	});

	test('a refusal without a message shows 更新に失敗しました; a network refusal the network toast', async () => {
		const p = await openCategories(LIST, {
			update_category: [
				{ value: { success: false, message: null, error: 'HTTP 404 Not Found' } },
				{ value: { success: false, message: null, error: 'connection refused' } }
			]
		});
		try {
			await row(p.page, '開発').getByRole('button', { name: '編集' }).click();
			const d = dialog(p.page);
			await d.getByRole('button', { name: '保存' }).click();
			await d.locator('[role="alert"]').waitFor();
			assert.equal(await d.locator('[role="alert"]').innerText(), '更新に失敗しました');
			await d.getByRole('button', { name: '保存' }).click();
			await until(async () => (await toastTexts(p.page)).length === 2, { what: 'the second toast' });
			assert.deepEqual(await toastTexts(p.page), ['カテゴリーの更新に失敗しました', NETWORK_TEXT]);
			assert.ok(await d.isVisible());
		} finally {
			await p.close();
		}
	});
});

describe('deleting', () => {
	test('shows the category, removes its row at once without a reload', async () => {
		const p = await openCategories(LIST, { delete_category: done });
		try {
			await row(p.page, '読書').getByRole('button', { name: '削除' }).click();
			const d = dialog(p.page);
			assert.equal(await d.getAttribute('aria-labelledby'), 'delete-category-modal-title');
			assert.equal(await p.page.locator('#delete-category-modal-title').innerText(), 'カテゴリーを削除');
			assert.ok(await d.getByText('このカテゴリーを削除しますか？この操作は取り消せません。').isVisible());
			assert.equal(await d.locator('.badge').innerText(), 'ページ');
			await p.shot('categories-delete-dialog');

			await d.getByRole('button', { name: '削除' }).click();
			await d.waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'delete_category'), [{ id: 2 }]);
			assert.deepEqual(await rowNames(p.page, '単発タイプ'), [LIST[4].name]);
			assert.equal((await callsOf(p, 'get_categories')).length, 1);
			assert.deepEqual(await toastTexts(p.page), []);
		} finally {
			await p.close();
		}
	});

	test('a failed delete closes the dialog, shows the toast and leaves the row', async () => {
		const cases = [
			[{ value: { success: false, message: null, error: 'HTTP 409 Conflict' } }, 'カテゴリーの削除に失敗しました'],
			[{ error: 'リクエストエラー: operation timed out' }, NETWORK_TEXT]
		];
		for (const [answer, toast] of cases) {
			const p = await openCategories(LIST, { delete_category: answer });
			try {
				await row(p.page, '古い区分').getByRole('button', { name: '削除' }).click();
				assert.equal(await dialog(p.page).locator('.badge').count(), 0, 'no unit, no badge');
				await dialog(p.page).getByRole('button', { name: '削除' }).click();
				await dialog(p.page).waitFor({ state: 'detached' });
				assert.deepEqual(await toastTexts(p.page), [toast]);
				assert.deepEqual(await rowNames(p.page, '時間タイプ'), ['開発', '会議', '古い区分']);
			} finally {
				await p.close();
			}
		}
	});

	test('Cancel closes without a call; busy while the command runs', async () => {
		const p = await openCategories(LIST, { delete_category: { hold: true } });
		try {
			await row(p.page, '開発').getByRole('button', { name: '削除' }).click();
			await dialog(p.page).getByRole('button', { name: 'キャンセル' }).click();
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.deepEqual(await callsOf(p, 'delete_category'), []);

			await row(p.page, '開発').getByRole('button', { name: '削除' }).click();
			await dialog(p.page).getByRole('button', { name: '削除' }).click();
			const busy = dialog(p.page).getByRole('button', { name: /削除中\.\.\./ });
			await busy.waitFor();
			assert.ok(await busy.isDisabled());
			assert.ok(await dialog(p.page).getByRole('button', { name: 'キャンセル' }).isDisabled());
			await p.settle('delete_category', done);
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.equal(await row(p.page, '開発').count(), 0);
		} finally {
			await p.close();
		}
	});
});
