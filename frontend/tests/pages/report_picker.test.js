// The monthly report and the date-time picker in headless Chromium, each
// mounted alone by the component fixture.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, openFixture, until } from './harness.js';
import { summarizeByCategory } from '../../src/lib/report.js';

after(closeBrowser);

const at = (date, time) => `${date}T${time}:00+09:00`;
const rec = (category, action, date, time, extra = {}) => ({ ...category, action, date, datetime: at(date, time), ...extra });

const WORK = { category_id: 1, category_name: '仕事', category_type: 'duration', category_color: '#007aff' };
const STUDY = { category_id: 2, category_name: '勉強', category_type: 'duration', category_color: '#ff9500' };
const READ = { category_id: 3, category_name: '読書', category_type: 'one_shot', category_color: '#34c759', unit: 'ページ' };
const WATER = { category_id: 4, category_name: '水', category_type: 'one_shot' };

const MONTH = [
	rec(WORK, 'in', '2024-01-05', '09:00'),
	rec(WORK, 'out', '2024-01-05', '17:00'),
	rec(WORK, 'in', '2024-01-06', '09:00'),
	rec(WORK, 'break', '2024-01-06', '12:00'),
	rec(WORK, 'back', '2024-01-06', '13:00'),
	rec(WORK, 'out', '2024-01-06', '15:15'),
	rec(WORK, 'in', '2024-01-07', '09:00'), // never closed
	rec(STUDY, 'in', '2024-01-05', '20:00'), // its only day, never closed
	rec(READ, 'log', '2024-01-05', '21:00', { value: 0.1 }),
	rec(READ, 'log', '2024-01-06', '21:00', { value: 0.2 }),
	rec(WATER, 'log', '2024-01-05', '08:00', { value: 1200 }),
	rec(WATER, 'log', '2024-01-06', '08:00', { value: 800 })
];

/** Mounts `name`; an `onValueChange` prop, when asked for, writes into window.emitted. */
function mount(p, name, props, { recordChanges = false } = {}) {
	return p.page.evaluate(
		([name, props, recordChanges]) => {
			window.emitted = [];
			if (recordChanges) props.onValueChange = (text) => window.emitted.push(text);
			window.handle = window.fixture.mount(name, props);
		},
		[name, props, recordChanges]
	);
}
const emitted = (p) => p.page.evaluate(() => window.emitted);
const update = (p, next) => p.page.evaluate((n) => window.handle.update(n), next);

describe('MonthlyReport', () => {
	test('one card per category: time, active days with the incomplete note, one-shot totals with their unit', async () => {
		const p = await openFixture();
		try {
			await mount(p, 'MonthlyReport', { summaries: summarizeByCategory(MONTH) });
			const report = p.page.getByRole('region', { name: '月次レポート' });
			await report.waitFor();
			const cards = await report.locator('.report-card').evaluateAll((els) =>
				els.map((el) => ({
					text: el.innerText.replace(/\s+/g, ' ').trim(),
					pill: getComputedStyle(el.firstElementChild).backgroundColor,
					note: el.querySelector('.text-orange-500')?.textContent ?? null
				}))
			);
			assert.deepEqual(cards, [
				// 8 h on the 5th, 5 h 15 min on the 6th, the 7th open.
				{ text: '仕事 13時間15分 2日間活動 (未完了セッションあり)', pill: 'rgb(0, 122, 255)', note: '(未完了セッションあり)' },
				// Only an open session: no line at all.
				{ text: '勉強 0分', pill: 'rgb(255, 149, 0)', note: null },
				{ text: '読書 0.3 ページ', pill: 'rgb(52, 199, 89)', note: null },
				// No unit, no grouping, the grey of a category without colour.
				{ text: '水 2000', pill: 'rgb(136, 136, 136)', note: null }
			]);
			// Two columns.
			const columns = await report.locator('.report-card').evaluateAll((els) => new Set(els.map((el) => el.getBoundingClientRect().left)).size);
			assert.equal(columns, 2);
			await p.shot('monthly-report');
		} finally {
			await p.close();
		}
	});

	test('names are text, never markup; an empty list shows nothing', async () => {
		const p = await openFixture();
		try {
			const named = summarizeByCategory([rec({ ...READ, category_name: '<img src=x onerror="window.hit=1">' }, 'log', '2024-01-05', '09:00', { value: 2 })]);
			await mount(p, 'MonthlyReport', { summaries: named });
			await p.page.getByText('<img src=x onerror="window.hit=1">').waitFor();
			assert.equal(await p.page.locator('[data-fixture] img').count(), 0);
			await update(p, { summaries: [] });
			assert.equal(await p.page.getByText('月次レポート').count(), 0);
		} finally {
			await p.close();
		}
	});
});

describe('DateTimePicker', () => {
	const VALUE = '2024-01-05T00:30:00Z';
	const hour = (p) => p.page.getByRole('spinbutton', { name: '時' });
	const minute = (p) => p.page.getByRole('spinbutton', { name: '分' });
	const dateField = (p) => p.page.getByRole('textbox', { name: '記録日時' });
	const openCalendar = async (p) => {
		await p.page.getByRole('button', { name: 'カレンダーを開く' }).click();
		await p.page.locator('[data-scope="date-picker"][data-part="content"]').waitFor({ state: 'visible' });
	};
	const dayCell = (p, key) => p.page.locator(`[data-part="table-cell-trigger"][data-value="${key}"]`);

	for (const timezoneId of ['Asia/Tokyo', 'America/Los_Angeles']) {
		test(`${timezoneId}: the value is read in UTC+9; a picked day keeps the time; typed times come out as two digits`, async () => {
			const p = await openFixture({ timezoneId });
			try {
				await mount(p, 'DateTimePicker', { label: '記録日時', placeholder: '日付を選択', value: VALUE }, { recordChanges: true });
				assert.deepEqual([await hour(p).inputValue(), await minute(p).inputValue(), await dateField(p).inputValue()], ['09', '30', '2024/01/05']);

				await openCalendar(p);
				assert.equal(await dayCell(p, '2024-01-05').getAttribute('data-selected'), '');
				await dayCell(p, '2024-01-06').click();
				await until(async () => (await emitted(p)).length === 1, { what: 'the picked day' });
				assert.deepEqual(await emitted(p), ['2024-01-06T09:30:00+09:00']);

				// The owner has not passed anything back: the date part is still the 5th.
				await hour(p).fill('7');
				await hour(p).press('Tab');
				assert.equal(await hour(p).inputValue(), '07');
				// Clearing the minute keeps the value's minute.
				await minute(p).fill('');
				await minute(p).press('Enter');
				assert.deepEqual((await emitted(p)).slice(1), ['2024-01-05T07:30:00+09:00', '2024-01-05T07:30:00+09:00']);

				// A new value sets both fields again.
				await update(p, { value: '2024-03-10T10:05:00Z' });
				assert.deepEqual([await hour(p).inputValue(), await minute(p).inputValue(), await dateField(p).inputValue()], ['19', '05', '2024/03/10']);
				assert.deepEqual(p.errors, []);
			} finally {
				await p.close();
			}
		});
	}

	test('hours and minutes out of range or with fractions are refused: the field resets and nothing comes out', async () => {
		const p = await openFixture();
		try {
			await mount(p, 'DateTimePicker', { value: VALUE }, { recordChanges: true });
			const cases = [
				[hour, '24', '09'],
				[hour, '-1', '09'],
				[hour, '1.5', '09'],
				[minute, '60', '30'],
				[minute, '-1', '30'],
				[minute, '0.5', '30']
			];
			for (const [field, typed, back] of cases) {
				await field(p).fill(typed);
				await field(p).press('Tab');
				assert.equal(await field(p).inputValue(), back, typed);
			}
			assert.deepEqual(await emitted(p), []);
			// An arrow step commits at once.
			await minute(p).press('ArrowUp');
			assert.deepEqual(await emitted(p), ['2024-01-05T09:31:00+09:00']);
			assert.deepEqual(p.errors, []);
		} finally {
			await p.close();
		}
	});

	test('"0" is kept: typing 0 and then picking a day gives 00', async () => {
		const p = await openFixture();
		try {
			await mount(p, 'DateTimePicker', { value: VALUE }, { recordChanges: true });
			// Defaults: the label and placeholder of the component itself.
			await p.page.getByText('日時', { exact: true }).waitFor();
			await hour(p).fill('0');
			await minute(p).fill('0');
			await openCalendar(p);
			await dayCell(p, '2024-01-20').click();
			await until(async () => (await emitted(p)).length >= 1, { what: 'an output' });
			assert.equal((await emitted(p)).at(-1), '2024-01-20T00:00:00+09:00');
			assert.equal(await hour(p).inputValue(), '00');

			// A cleared date field reports no date: nothing comes out, nothing is thrown.
			const before = (await emitted(p)).length;
			await p.page.getByRole('textbox').fill('');
			await p.page.getByRole('textbox').press('Enter');
			await p.page.getByRole('textbox').press('Tab');
			assert.equal((await emitted(p)).length, before);
			assert.equal(await p.page.getByRole('textbox').getAttribute('placeholder'), '日時を選択');
			assert.deepEqual(p.errors, []);
		} finally {
			await p.close();
		}
	});

	test('the title switches to twelve months and then to years, four to a row', async () => {
		const p = await openFixture();
		try {
			await mount(p, 'DateTimePicker', { value: VALUE });
			await openCalendar(p);
			const rows = (view) =>
				p.page.evaluate(
					(v) =>
						[...document.querySelectorAll(`[data-part="view"][data-view="${v}"]:not([hidden]) tbody tr`)].map((tr) =>
							[...tr.querySelectorAll('[data-part="table-cell-trigger"]')].map((c) => c.textContent.trim())
						),
					view
				);
			await p.page.getByRole('button', { name: '月を選ぶ' }).click();
			assert.deepEqual(await rows('month'), [
				['1月', '2月', '3月', '4月'],
				['5月', '6月', '7月', '8月'],
				['9月', '10月', '11月', '12月']
			]);
			await p.page.getByRole('button', { name: '年を選ぶ' }).click();
			const years = await rows('year');
			assert.ok(years.length >= 3 && years.every((r) => r.length <= 4) && years.flat().includes('2024'), JSON.stringify(years));
		} finally {
			await p.close();
		}
	});

	test('inside a dialog the calendar opens in the body above the backdrop', async () => {
		// Today (the 10th) wears the primary border.
		const p = await openFixture({ clock: '2024-01-10T10:00:00+09:00' });
		try {
			await p.page.evaluate(() => {
				window.dialogCloses = 0;
				window.fixture.mount('Modal', { titleId: 'edit-title', title: '記録を編集', onClose: () => window.dialogCloses++ }, '');
			});
			await mount(p, 'DateTimePicker', { label: '記録日時', placeholder: '日付を選択', value: VALUE }, { recordChanges: true });
			// The picker goes into the dialog's panel, where the edit dialog has it.
			await p.page.evaluate(() => {
				const panel = document.querySelector('[role="dialog"] h2').parentElement;
				panel.append(document.querySelector('[data-fixture="DateTimePicker"]'));
			});
			await openCalendar(p);
			const layer = await p.page.evaluate(() => {
				const positioner = document.querySelector('[data-scope="date-picker"][data-part="positioner"]');
				const cell = document.querySelector('[data-part="table-cell-trigger"][data-value="2024-01-17"]');
				const box = cell.getBoundingClientRect();
				const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
				return {
					parent: positioner.parentElement === document.body,
					insideDialog: !!positioner.closest('[role="dialog"]'),
					zIndex: getComputedStyle(positioner).zIndex,
					onTop: hit === cell || cell.contains(hit),
					today: document.querySelector('[data-part="table-cell-trigger"][data-today]')?.dataset.value
				};
			});
			assert.deepEqual(layer, { parent: true, insideDialog: false, zIndex: '10001', onTop: true, today: '2024-01-10' });
			await p.shot('datetime-picker-open');
			await dayCell(p, '2024-01-17').click();
			await until(async () => (await emitted(p)).length === 1, { what: 'the picked day' });
			assert.deepEqual(await emitted(p), ['2024-01-17T09:30:00+09:00']);
			// Picking closes the calendar, not the dialog; so does Escape in the calendar.
			assert.equal(await p.page.getByRole('dialog', { name: '記録を編集' }).count(), 1);
			await openCalendar(p);
			await p.page.keyboard.press('Escape');
			await p.page.locator('[data-scope="date-picker"][data-part="content"]').waitFor({ state: 'hidden' });
			assert.equal(await p.page.evaluate(() => window.dialogCloses), 0);
		} finally {
			await p.close();
		}
	});
});
