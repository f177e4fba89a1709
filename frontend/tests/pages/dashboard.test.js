// The dashboard in headless Chromium: the clock buttons per state, the record
// dialog with its checks before `record`, completion, and the statistics area.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, PROFILE, RESTORED } from './harness.js';

after(closeBrowser);

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';
/** A Monday morning in Tokyo. */
const NOW = '2026-12-14T10:00:00+09:00';

const DEV = { id: 1, name: '開発', color: '#007aff', sort_order: 0, category_type: 'duration', unit: '時間' };
const MEETING = { id: 2, name: '会議', color: '#34c759', sort_order: 1, category_type: 'duration', unit: '時間' };
const WRITING = { id: 3, name: '執筆', color: '#ff9500', sort_order: 2, category_type: 'duration', unit: '分' };
const RESEARCH = { id: 4, name: '調査', color: '#af52de', sort_order: 3, category_type: 'duration', unit: '時間' };
const READING = { id: 5, name: '読書', color: '#ff3b30', sort_order: 4, category_type: 'one_shot', unit: 'ページ' };
const EXERCISE = { id: 6, name: '運動', color: null, sort_order: 5, category_type: 'duration', unit: null };
const OTHER = { id: 7, name: '旧式の分類', color: '#5ac8fa', sort_order: 6, category_type: 'task', unit: null };
const WATER = { id: 8, name: '水分補給', color: '#5856d6', sort_order: 7, category_type: 'one_shot', unit: null };

let nextId = 100;
/** A record of the day of NOW (or `date`) at hh:mm in UTC+9. */
function rec(category, action, hhmm, date = '2026-12-14') {
	return { id: nextId++, action, date, memo: '', category_id: category.id, category_name: category.name, category_type: category.category_type, value: null, datetime: `${date}T${hhmm}:00+09:00` };
}

const categoryReply = (list) => ({ value: { success: true, category: null, categories: list, message: null, error: null } });
const historyReply = (records) => ({ value: { success: true, records } });

/**
 * A signed-in dashboard at NOW with `categories` and this month's `records`;
 * resolves once the statuses of today's records are on the page.
 */
async function dashboard({ categories = [DEV, READING], records = [], answers = {}, ...options } = {}) {
	const p = await openPage('/', {
		clock: NOW,
		...options,
		answers: {
			restore_session: { value: RESTORED },
			get_categories: categoryReply(categories),
			get_record_history: historyReply(records),
			record: { value: { success: true, message: '記録しました' } },
			...answers
		}
	});
	await p.page.locator('.dashboard').waitFor();
	return p;
}

/** What a category's row offers: badge, and per button its text, name, state and animation. */
function rowOf(page, category) {
	return page.locator(`.category-row[data-category-id="${category.id}"]`).evaluate((row) => ({
		badge: row.querySelector('.badge')?.textContent.trim() ?? null,
		buttons: [...row.querySelectorAll('button')].map((b) => ({
			text: b.textContent.trim(),
			name: b.getAttribute('aria-label'),
			disabled: b.disabled,
			animation: b.closest('[data-hover-animation]')?.dataset.hoverAnimation ?? null
		}))
	}));
}

/** Polls `read` until it deep-equals `want`, then asserts it (a clear diff on time-out). */
async function settles(read, want, what = 'the page') {
	let last;
	try {
		await until(async () => {
			last = await read();
			try {
				assert.deepEqual(last, want);
				return true;
			} catch {
				return false;
			}
		}, { what });
	} catch {
		// fall through to the assertion below for the difference
	}
	assert.deepEqual(last, want);
}

const START = (c) => ({ text: '開始', name: `${c.name}を開始する`, disabled: false, animation: 'pulse-right' });
const BREAK = (c) => ({ text: '休憩', name: `${c.name}の休憩を開始する`, disabled: false, animation: 'wobble' });
const END = (c) => ({ text: '終了', name: `${c.name}を終了する`, disabled: false, animation: 'scale-pulse' });
const BACK = (c) => ({ text: '休憩終了', name: `${c.name}の休憩を終了する`, disabled: false, animation: 'shake' });
const LOG = (c) => ({ text: '記録', name: `${c.name}を記録する`, disabled: false, animation: 'bounce' });

const dialog = (page) => page.getByRole('dialog');
const confirmButton = (page) => dialog(page).getByRole('button', { name: /記録する|記録中/ });
const dialogError = (page) => dialog(page).locator('[role="alert"]');
const toastTexts = (page) => page.locator('.toast-message').allInnerTexts();
const banner = (page) => page.locator('.message-banner .message-text');
const countOf = async (p, cmd) => (await p.commands()).filter((c) => c === cmd).length;

/** Commands called from `from` on (an index into the call log). */
async function callsSince(p, from) {
	return (await p.calls()).slice(from);
}

async function openDialog(p, name) {
	await p.page.getByRole('button', { name, exact: true }).click();
	await dialog(p.page).waitFor();
}

describe('category rows', () => {
	test('each category offers the buttons of its state today', async () => {
		const records = [
			rec(MEETING, 'in', '09:00'),
			rec(MEETING, 'out', '09:30'),
			rec(WRITING, 'in', '08:00'),
			rec(WRITING, 'break', '09:45'),
			rec(RESEARCH, 'in', '09:50'),
			rec(READING, 'log', '07:00'),
			// Begun before midnight and never ended: today it has not started.
			rec(EXERCISE, 'in', '23:50', '2026-12-13')
		];
		const p = await dashboard({ categories: [DEV, MEETING, WRITING, RESEARCH, READING, EXERCISE, OTHER, WATER], records });
		try {
			const want = [
				[DEV, null, [START(DEV)]],
				[MEETING, null, [START(MEETING)]],
				[WRITING, '休憩中', [BACK(WRITING)]],
				[RESEARCH, '計測中', [BREAK(RESEARCH), END(RESEARCH)]],
				[READING, null, [LOG(READING)]],
				[EXERCISE, null, [START(EXERCISE)]],
				[OTHER, null, []],
				[WATER, null, [LOG(WATER)]]
			];
			await settles(
				() => Promise.all(want.map(([c]) => rowOf(p.page, c))),
				want.map(([, badge, buttons]) => ({ badge, buttons })),
				'the rows'
			);
			// Rows in the list's order; a category without a colour gets the grey dot.
			assert.deepEqual(await p.page.locator('.category-row > span:first-child').evaluateAll((dots) => dots.map((d) => getComputedStyle(d).backgroundColor)), [
				'rgb(0, 122, 255)', 'rgb(52, 199, 89)', 'rgb(255, 149, 0)', 'rgb(175, 82, 222)', 'rgb(255, 59, 48)', 'rgb(136, 136, 136)', 'rgb(90, 200, 250)', 'rgb(88, 86, 214)'
			]);
			assert.deepEqual(await p.calls().then((c) => c.filter((x) => x.cmd === 'get_record_history').map((x) => x.args)), [
				{ year: 2026, month: 12 },
				{ year: 2026, month: 12 }
			]);
			await p.page.locator('.stats-row').waitFor({ state: 'visible' });
			await p.shot('dashboard');
			assert.deepEqual(p.errors.map(String), []);
		} finally {
			await p.close();
		}
	});

	test('today and this month are the machine’s local date', async () => {
		// 08:00 on New Year's Day in Tokyo is New Year's Eve in Los Angeles.
		const records = [rec(DEV, 'in', '07:55', '2027-01-01'), rec(MEETING, 'break', '16:00', '2026-12-31')];
		const cases = [
			{ timezoneId: 'Asia/Tokyo', month: { year: 2027, month: 1 }, dev: [BREAK(DEV), END(DEV)], meeting: [START(MEETING)] },
			{ timezoneId: 'America/Los_Angeles', month: { year: 2026, month: 12 }, dev: [START(DEV)], meeting: [BACK(MEETING)] }
		];
		for (const c of cases) {
			const p = await dashboard({ categories: [DEV, MEETING], records, clock: '2027-01-01T08:00:00+09:00', timezoneId: c.timezoneId });
			try {
				await settles(
					async () => [(await rowOf(p.page, DEV)).buttons, (await rowOf(p.page, MEETING)).buttons],
					[c.dev, c.meeting],
					c.timezoneId
				);
				const months = (await p.calls()).filter((x) => x.cmd === 'get_record_history').map((x) => x.args);
				assert.deepEqual(months, [c.month, c.month], c.timezoneId);
			} finally {
				await p.close();
			}
		}
	});

	test('no categories: the warning box once loaded, an empty list before', async () => {
		const p = await dashboard({ categories: [], answers: { get_categories: { hold: true } } });
		try {
			await until(async () => (await countOf(p, 'get_categories')) === 1, { what: 'get_categories' });
			assert.equal(await p.page.locator('ul.category-list').count(), 1);
			assert.equal(await p.page.getByText('カテゴリーが設定されていません。').count(), 0);
			// The statuses wait for the categories; only the statistics have asked for the month.
			assert.equal(await countOf(p, 'get_record_history'), 1);

			await p.settle('get_categories', categoryReply([]));
			await p.page.getByText('カテゴリーが設定されていません。').waitFor();
			assert.ok(await p.page.getByText('設定画面からカテゴリーを追加してください。').isVisible());
			assert.equal(await p.page.locator('ul.category-list').count(), 0);
			await until(async () => (await countOf(p, 'get_record_history')) === 2, { what: 'initWorkStatus' });
		} finally {
			await p.close();
		}
	});

	test('without a service token every button is disabled', async () => {
		const cases = [
			{ name: 'null', answer: { value: null }, toasts: [], warn: false },
			{ name: 'empty', answer: { value: '' }, toasts: [], warn: false },
			{ name: 'a failed check', answer: { error: 'keyring unavailable' }, toasts: ['ログイン状態の確認に失敗しました'], warn: true },
			{ name: 'a failed check, network', answer: { error: 'error sending request for url (https://auth.example/prod)' }, toasts: [NETWORK_TEXT], warn: true }
		];
		for (const c of cases) {
			const p = await dashboard({ answers: { get_access_token: c.answer } });
			try {
				// The rest of the start goes on: categories and statuses load.
				await until(async () => (await countOf(p, 'get_record_history')) === 2, { what: 'initWorkStatus' });
				await settles(
					async () => [await rowOf(p.page, DEV), await rowOf(p.page, READING)],
					[
						{ badge: null, buttons: [{ ...START(DEV), disabled: true }] },
						{ badge: null, buttons: [{ ...LOG(READING), disabled: true }] }
					],
					c.name
				);
				await settles(() => toastTexts(p.page), c.toasts, c.name);
				assert.equal(p.logs.some((l) => l.type === 'warning' && l.text.startsWith('ログイン状態の確認に失敗:')), c.warn, c.name);
			} finally {
				await p.close();
			}
		}
	});

	test('the sign-in listeners live as long as the dashboard', async () => {
		const p = await dashboard({ categories: [DEV] });
		try {
			const listeners = () => p.page.evaluate(() => ['auth-success', 'auth-error'].map((e) => window.__mock.listeners(e)));
			// The session's own pair and the dashboard's.
			await settles(listeners, [2, 2]);
			const dashboardCalls = (await p.commands()).filter((c) => ['get_access_token', 'get_categories', 'get_record_history'].includes(c));
			// The statistics first (mounted inside), then the dashboard's steps in order.
			assert.deepEqual(dashboardCalls, ['get_record_history', 'get_access_token', 'get_categories', 'get_record_history']);
			await p.page.getByRole('button', { name: '履歴', exact: true }).click();
			await until(() => new URL(p.page.url()).pathname === '/history', { what: '/history' });
			await settles(listeners, [1, 1]);
		} finally {
			await p.close();
		}
	});

	test('auth-success checks the sign-in again', async () => {
		const p = await dashboard({ categories: [DEV] });
		try {
			const disabled = async () => (await rowOf(p.page, DEV)).buttons[0].disabled;
			await settles(disabled, false, 'enabled at start');
			await p.answer('get_access_token', { value: null });
			await p.emit('auth-success', { user: PROFILE });
			await settles(disabled, true, 'disabled without a token');
			await p.answer('get_access_token', { value: 'renewed-service-token' });
			await p.emit('auth-success', { user: PROFILE });
			await settles(disabled, false, 'enabled again');
			// The token is only tested, never written out.
			assert.ok(!p.logs.some((l) => l.text.includes('service-token')));
		} finally {
			await p.close();
		}
	});
});

describe('recording', () => {
	test('a working day: each action after the checks, each changing its row at once', async () => {
		const p = await dashboard({ categories: [DEV, READING] });
		try {
			await settles(() => rowOf(p.page, DEV), { badge: null, buttons: [START(DEV)] });
			const steps = [
				{ button: START(DEV).name, title: '開発 - 開始', action: 'in', memo: '', banner: '開発: 開始を記録しました', row: { badge: '計測中', buttons: [BREAK(DEV), END(DEV)] } },
				{ button: BREAK(DEV).name, title: '開発 - 休憩開始', action: 'break', memo: 'ランチ', banner: '開発: 休憩開始を記録しました', row: { badge: '休憩中', buttons: [BACK(DEV)] } },
				{ button: BACK(DEV).name, title: '開発 - 休憩終了', action: 'back', memo: '', banner: '開発: 休憩終了を記録しました', row: { badge: '計測中', buttons: [BREAK(DEV), END(DEV)] } },
				{ button: END(DEV).name, title: '開発 - 終了', action: 'out', memo: '  ', banner: '開発: 終了を記録しました', row: { badge: null, buttons: [START(DEV)] } }
			];
			for (const [i, s] of steps.entries()) {
				await openDialog(p, s.button);
				assert.equal(await dialog(p.page).getAttribute('aria-labelledby'), 'record-modal-title');
				assert.equal(await p.page.locator('#record-modal-title').textContent(), s.title);
				// A duration category has no number field.
				assert.equal(await p.page.locator('#record-value').count(), 0);
				if (s.memo) await p.page.locator('#record-memo').fill(s.memo);
				const from = (await p.calls()).length;
				await confirmButton(p.page).click();
				await dialog(p.page).waitFor({ state: 'detached' });
				assert.equal(await banner(p.page).innerText(), s.banner, s.action);
				await settles(() => rowOf(p.page, DEV), s.row, s.action);
				// The statistics reload; the statuses are not asked for again.
				await until(async () => (await callsSince(p, from)).length === 4, { what: `refresh after ${s.action}` });
				assert.deepEqual(await callsSince(p, from), [
					{ cmd: 'get_access_token', args: {} },
					{ cmd: 'get_config_details', args: {} },
					{ cmd: 'record', args: { action: s.action, categoryId: 1, memo: s.memo === '' ? null : s.memo, slackUserId: PROFILE.id, value: null } },
					{ cmd: 'get_record_history', args: { year: 2026, month: 12 } }
				], s.action);
				assert.equal(await countOf(p, 'get_record_history'), 3 + i);
			}
		} finally {
			await p.close();
		}
	});

	test('one-shot values: 0 stays 0, empty is null, a fraction is kept, -1 is refused before any call', async () => {
		const p = await dashboard({ categories: [DEV, READING] });
		try {
			await settles(async () => (await rowOf(p.page, READING)).buttons[0]?.disabled, false);
			const cases = [
				{ value: '0', memo: '', sent: { value: 0, memo: null } },
				{ value: '', memo: '12ページ目まで', sent: { value: null, memo: '12ページ目まで' } },
				{ value: '2.5', memo: '', sent: { value: 2.5, memo: null } },
				{ value: '-1', memo: '', refused: '値は0以上で入力してください。' }
			];
			for (const c of cases) {
				await openDialog(p, LOG(READING).name);
				assert.equal(await p.page.locator('#record-modal-title').textContent(), '読書 - 記録');
				const field = p.page.getByLabel('ページ', { exact: true });
				assert.deepEqual(await field.evaluate((e) => [e.id, e.type, e.min, e.step, e.placeholder]), ['record-value', 'number', '0', 'any', '数値を入力']);
				await field.fill(c.value);
				if (c.memo) await p.page.locator('#record-memo').fill(c.memo);
				const from = (await p.calls()).length;
				await confirmButton(p.page).click();
				if (c.refused) {
					await dialogError(p.page).waitFor();
					assert.equal(await dialogError(p.page).innerText(), c.refused);
					assert.deepEqual(await callsSince(p, from), []);
					await dialog(p.page).getByRole('button', { name: 'キャンセル' }).click();
					await dialog(p.page).waitFor({ state: 'detached' });
				} else {
					await dialog(p.page).waitFor({ state: 'detached' });
					const record = (await callsSince(p, from)).find((x) => x.cmd === 'record');
					assert.deepEqual(record.args, { action: 'log', categoryId: 5, slackUserId: PROFILE.id, ...c.sent }, JSON.stringify(c));
				}
			}
			// Still one button after every record.
			assert.deepEqual(await rowOf(p.page, READING), { badge: null, buttons: [LOG(READING)] });
		} finally {
			await p.close();
		}
	});

	test('a one-shot category without a unit still names its number field', async () => {
		const p = await dashboard({ categories: [WATER] });
		try {
			await settles(async () => (await rowOf(p.page, WATER)).buttons[0]?.disabled, false);
			await openDialog(p, LOG(WATER).name);
			assert.equal(await p.page.locator('label[for="record-value"]').textContent(), '');
			assert.equal(await p.page.getByRole('spinbutton', { name: '数値' }).count(), 1);
		} finally {
			await p.close();
		}
	});

	test('the memo counts UTF-16 units: 255 pass, 256 are refused before any call', async () => {
		const p = await dashboard({ categories: [DEV] });
		try {
			await settles(async () => (await rowOf(p.page, DEV)).buttons[0]?.disabled, false);
			await openDialog(p, START(DEV).name);
			const memo = p.page.locator('#record-memo');
			assert.equal(await memo.getAttribute('maxlength'), '255');
			assert.equal(await memo.getAttribute('placeholder'), 'メモを入力...');
			// The field's own limit stops typing, so set the text as a paste past it would.
			const put = (text) => memo.evaluate((e, t) => { e.value = t; e.dispatchEvent(new Event('input', { bubbles: true })); }, text);
			const counter = p.page.getByText(/^\d+\/255文字$/);
			assert.equal(await counter.textContent(), '0/255文字');

			await put('😀'.repeat(128));
			assert.equal(await counter.textContent(), '256/255文字');
			const from = (await p.calls()).length;
			await confirmButton(p.page).click();
			await dialogError(p.page).waitFor();
			assert.equal(await dialogError(p.page).innerText(), 'メモは255文字以内で入力してください。');
			assert.deepEqual(await callsSince(p, from), []);

			const text = '😀'.repeat(127) + 'x';
			await put(text);
			assert.equal(await counter.textContent(), '255/255文字');
			await confirmButton(p.page).click();
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.equal((await callsSince(p, from)).find((x) => x.cmd === 'record').args.memo, text);
		} finally {
			await p.close();
		}
	});

	test('refusals and failures keep the dialog open and the status as it was', async () => {
		const p = await dashboard({ categories: [DEV] });
		try {
			await settles(async () => (await rowOf(p.page, DEV)).buttons[0]?.disabled, false);
			const GOOD = {
				get_access_token: { value: 'test-service-token' },
				get_config_details: { value: { api_server_healthy: true, config_available: true, config_source: 'api_server', api_base_url: 'https://auth.example/prod', test_mode: false } },
				record: { value: { success: true, message: 'ok' } }
			};
			const cases = [
				{ name: 'no service token', answers: { get_access_token: { value: '' } }, calls: ['get_access_token'], error: 'ログインが必要です。設定画面からGoogleアカウントでログインしてください。' },
				{ name: 'null service token', answers: { get_access_token: { value: null } }, calls: ['get_access_token'], error: 'ログインが必要です。設定画面からGoogleアカウントでログインしてください。' },
				{ name: 'no service address', answers: { get_config_details: { value: { ...GOOD.get_config_details.value, api_base_url: null } } }, calls: ['get_access_token', 'get_config_details'], error: 'API設定が見つかりません。設定を確認してください。' },
				{ name: 'refused with a message', answers: { record: { value: { success: false, message: 'カテゴリーが見つかりません', error: 'NOT_FOUND' } } }, calls: ['get_access_token', 'get_config_details', 'record'], error: 'カテゴリーが見つかりません' },
				{ name: 'refused without a message', answers: { record: { value: { success: false, message: '' } } }, calls: ['get_access_token', 'get_config_details', 'record'], error: '記録に失敗しました' },
				{ name: 'network failure', answers: { record: { error: 'error sending request for url (https://api.example/desktop/record)' } }, calls: ['get_access_token', 'get_config_details', 'record'], error: NETWORK_TEXT, toast: NETWORK_TEXT, console: 'error sending request for url (https://api.example/desktop/record)' },
				{ name: 'other failure', answers: { record: { error: 'HTTP 500 Internal Server Error' } }, calls: ['get_access_token', 'get_config_details', 'record'], error: '記録に失敗しました。しばらくしてから再度お試しください。', toast: '記録に失敗しました', console: 'HTTP 500 Internal Server Error' }
			];
			for (const c of cases) {
				for (const [cmd, a] of Object.entries({ ...GOOD, ...c.answers })) await p.answer(cmd, a);
				await openDialog(p, START(DEV).name);
				const from = (await p.calls()).length;
				const toastsBefore = (await toastTexts(p.page)).length;
				await confirmButton(p.page).click();
				await dialogError(p.page).waitFor();
				assert.equal(await dialogError(p.page).innerText(), c.error, c.name);
				assert.deepEqual((await callsSince(p, from)).map((x) => x.cmd), c.calls, c.name);
				// Ready for another try.
				assert.equal(await confirmButton(p.page).locator('.button-label').innerText(), '記録する');
				assert.equal(await confirmButton(p.page).isDisabled(), false, c.name);
				if (c.toast) {
					await until(async () => (await toastTexts(p.page)).length > toastsBefore, { what: `${c.name} toast` });
					assert.ok((await toastTexts(p.page)).slice(toastsBefore).some((t) => t.includes(c.toast)), c.name);
					assert.ok(p.logs.some((l) => l.type === 'error' && l.text === `記録エラー: ${c.console}`), c.name);
				}
				await dialog(p.page).getByRole('button', { name: 'キャンセル' }).click();
				await dialog(p.page).waitFor({ state: 'detached' });
				assert.deepEqual(await rowOf(p.page, DEV), { badge: null, buttons: [START(DEV)] }, c.name);
			}
			assert.equal(await banner(p.page).count(), 0);
			assert.equal(await countOf(p, 'get_record_history'), 2);
		} finally {
			await p.close();
		}
	});

	test('one press records once: a second confirmation while submitting is ignored', async () => {
		const p = await dashboard({ categories: [DEV], answers: { record: { hold: true } } });
		try {
			await settles(async () => (await rowOf(p.page, DEV)).buttons[0]?.disabled, false);
			await openDialog(p, START(DEV).name);
			// Two presses in one task, before the page has redrawn the busy button.
			await confirmButton(p.page).evaluate((b) => { b.click(); b.click(); });
			await until(async () => (await countOf(p, 'record')) === 1, { what: 'record' });
			await settles(() => confirmButton(p.page).locator('.button-label').innerText(), '記録中...');
			assert.equal(await confirmButton(p.page).isDisabled(), true);
			assert.equal(await dialog(p.page).getByRole('button', { name: 'キャンセル' }).isDisabled(), true);
			await p.page.keyboard.press('Enter');
			assert.equal(await countOf(p, 'record'), 1);
			await p.settle('record', { value: { success: true, message: 'ok' } });
			await dialog(p.page).waitFor({ state: 'detached' });
			assert.equal(await countOf(p, 'record'), 1);
		} finally {
			await p.close();
		}
	});

	test('closing without recording clears the selection: Escape, the backdrop, キャンセル', async () => {
		const p = await dashboard({ categories: [DEV, READING] });
		try {
			await settles(async () => (await rowOf(p.page, DEV)).buttons[0]?.disabled, false);
			const ways = {
				Escape: () => p.page.keyboard.press('Escape'),
				backdrop: () => dialog(p.page).click({ position: { x: 10, y: 10 } }),
				キャンセル: () => dialog(p.page).getByRole('button', { name: 'キャンセル' }).click()
			};
			const from = (await p.calls()).length;
			for (const [way, close] of Object.entries(ways)) {
				await openDialog(p, START(DEV).name);
				await p.page.locator('#record-memo').fill('書きかけ');
				await close();
				await dialog(p.page).waitFor({ state: 'detached' });
				// A new dialog starts empty and for the button pressed.
				await openDialog(p, LOG(READING).name);
				assert.equal(await p.page.locator('#record-modal-title').textContent(), '読書 - 記録', way);
				assert.equal(await p.page.locator('#record-memo').inputValue(), '', way);
				await p.page.keyboard.press('Escape');
				await dialog(p.page).waitFor({ state: 'detached' });
			}
			assert.deepEqual(await callsSince(p, from), []);
		} finally {
			await p.close();
		}
	});

	test('the record dialog of a one-shot category', async () => {
		const p = await dashboard({ categories: [DEV, MEETING, READING, WATER], records: [rec(DEV, 'in', '09:00'), rec(MEETING, 'in', '08:30'), rec(MEETING, 'break', '09:40')] });
		try {
			await settles(async () => (await rowOf(p.page, DEV)).badge, '計測中');
			await p.page.locator('.stats-row').waitFor({ state: 'visible' });
			await openDialog(p, LOG(READING).name);
			await p.page.locator('#record-value').fill('24');
			await p.page.locator('#record-memo').fill('第3章まで読了');
			await p.shot('dashboard-record-dialog');
		} finally {
			await p.close();
		}
	});
});

describe('the statistics area', () => {
	const spinner = (page) => page.locator('.stats-area .spinner-ring');
	const statsRow = (page) => page.locator('.stats-row');

	test('a spinner while the figures load, then the panel; one loader, one fetch', async () => {
		const p = await dashboard({ categories: [DEV], answers: { get_record_history: { hold: true } } });
		try {
			await until(async () => (await countOf(p, 'get_record_history')) === 2, { what: 'both loads' });
			assert.ok(await spinner(p.page).isVisible());
			assert.ok((await p.page.locator('.stats-area > div').evaluate((e) => e.getBoundingClientRect().height)) >= 120);
			assert.equal(await statsRow(p.page).count(), 1);
			assert.equal(await statsRow(p.page).isVisible(), false);

			const month = historyReply([rec(DEV, 'in', '09:00'), rec(DEV, 'out', '09:30', '2026-12-13')]);
			await p.settle('get_record_history', month);
			await p.settle('get_record_history', month);
			await statsRow(p.page).waitFor({ state: 'visible' });
			assert.equal(await spinner(p.page).count(), 0);
			// A second loader would have asked for the month once more.
			assert.equal(await countOf(p, 'get_record_history'), 2);
		} finally {
			await p.close();
		}
	});

	test('a failed load: the error and 再試行, the row hidden but kept; a retry shows the panel', async () => {
		const cases = [
			{ failure: { value: { success: false, error: 'HTTP 500' } }, text: 'アクティビティの取得に失敗しました' },
			{ failure: { error: 'error sending request for url (https://api.example/desktop/record/history)' }, text: NETWORK_TEXT }
		];
		for (const c of cases) {
			const p = await dashboard({ categories: [DEV], answers: { get_record_history: [c.failure, historyReply([]), historyReply([rec(DEV, 'in', '09:00')])] } });
			try {
				const retry = p.page.getByRole('button', { name: '再試行' });
				await retry.waitFor();
				assert.equal(await p.page.locator('.stats-area p').innerText(), c.text);
				assert.equal(await statsRow(p.page).count(), 1);
				assert.equal(await statsRow(p.page).isVisible(), false);
				await retry.click();
				await statsRow(p.page).waitFor({ state: 'visible' });
				assert.equal(await retry.count(), 0);
				assert.equal(await countOf(p, 'get_record_history'), 3);
			} finally {
				await p.close();
			}
		}
	});
});
