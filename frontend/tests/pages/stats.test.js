// The activity statistics in headless Chromium: the heatmap, the panel and the
// loader mounted alone by the fixture, then the panel with its loader inside
// the way the dashboard holds them (tests/pages/stats-host).
import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, describe, test } from 'node:test';
import { buildPage, closeBrowser, openFixture, openPage, until } from './harness.js';

const HOUR = 60 * 60 * 1000;

after(closeBrowser);

/** The fixture with its clock standing at `time` (the page's own zone applies). */
async function openAt(time, options = {}) {
	const p = await openFixture({ clock: Date.parse(time) - HOUR, ...options });
	// Still from here on: "today" is what the test says, however slow the machine.
	await p.page.clock.pauseAt(Date.parse(time));
	return p;
}

/**
 * Mounts `name`; the callback props named in `callbacks` append [name, value]
 * to window.log.
 */
function mount(p, name, props = {}, { text, callbacks = [] } = {}) {
	return p.page.evaluate(
		([name, props, text, callbacks]) => {
			window.log ??= [];
			for (const key of callbacks) props[key] = (value) => window.log.push([key, value]);
			window.fixture.mount(name, props, text ?? undefined);
		},
		[name, props, text ?? null, callbacks]
	);
}

const log = (p) => p.page.evaluate(() => window.log ?? []);
/** Values one callback received, in order. */
const received = async (p, key) => (await log(p)).filter(([k]) => k === key).map(([, v]) => v);
const toasts = (p) =>
	p.page.evaluate(() => {
		let list = [];
		window.fixture.toastStore.subscribe((t) => (list = t))();
		return list.map(({ message, type, duration }) => ({ message, type, duration }));
	});

/** Every day cell of the heatmap on the page: its day, title, level and today mark. */
const dayCells = (p) =>
	p.page.locator('.heatmap-day').evaluateAll((cells) =>
		cells.map((c) => ({
			title: c.getAttribute('title'),
			label: c.getAttribute('aria-label'),
			level: Number(c.dataset.level),
			today: c.getAttribute('aria-current') === 'date',
			ring: getComputedStyle(c).boxShadow,
			colour: getComputedStyle(c).backgroundColor
		}))
	);

const record = (id, date, action = 'in') => ({
	id,
	action,
	date,
	memo: '',
	category_id: 1,
	category_name: '開発',
	category_type: 'duration',
	datetime: `${date}T09:00:00+09:00`,
	created_at: `${date}T09:00:00+09:00`,
	updated_at: `${date}T09:00:00+09:00`
});

/** `n` records on each of the given days. */
const records = (perDay) => {
	let id = 1;
	return Object.entries(perDay).flatMap(([date, n]) => Array.from({ length: n }, () => record(id++, date)));
};

describe('ActivityHeatmap', () => {
	let p;
	afterEach(() => p?.close());

	test('a month has its days, and blanks before the 1st in a week from Monday', async () => {
		p = await openAt('2024-01-15T10:00:00+09:00');
		const cases = [
			[2024, 0, '2024年1月', 31, 0], // starts on a Monday
			[2024, 8, '2024年9月', 30, 6], // starts on a Sunday
			[2024, 1, '2024年2月', 29, 3] // leap year
		];
		for (const [year, month, heading, days, blanks] of cases) {
			await p.page.evaluate(() => window.fixture.unmountAll());
			await mount(p, 'ActivityHeatmap', { year, month, actionCounts: {} });
			const heatmap = p.page.locator('.activity-heatmap');
			assert.match(await heatmap.innerText(), new RegExp(`^${heading}\\s*少\\s*多\\s*M\\s*T\\s*W\\s*T\\s*F\\s*S\\s*S`), heading);
			assert.equal(await p.page.locator('.heatmap-day').count(), days, heading);
			assert.equal(await p.page.locator('.heatmap-blank').count(), blanks, heading);
			// The 1st sits in the column of its weekday.
			const first = await p.page.locator('.heatmap-day').first().boundingBox();
			const column = await p.page.locator('.heatmap-letter').nth(blanks).boundingBox();
			assert.ok(Math.abs(first.x + first.width / 2 - (column.x + column.width / 2)) < 1, heading);
		}
	});

	test('levels by count, four distinct colours, and the tooltip of each day', async () => {
		p = await openAt('2024-02-20T10:00:00+09:00', { reducedMotion: 'no-preference' });
		const actionCounts = { '2024-01-02': 1, '2024-01-03': 2, '2024-01-05': 3, '2024-01-09': 5, '2023-12-05': 9 };
		await mount(p, 'ActivityHeatmap', { year: 2024, month: 0, actionCounts });
		const cells = await dayCells(p);
		assert.equal(cells[4].title, '1/5: 3件');
		assert.equal(cells[4].label, '1/5: 3件');
		assert.deepEqual(
			[0, 1, 2, 4, 8].map((i) => [cells[i].title, cells[i].level]),
			[
				['1/1: 0件', 0],
				['1/2: 1件', 1],
				['1/3: 2件', 2],
				['1/5: 3件', 3],
				['1/9: 5件', 3]
			]
		);
		// December's count is not January's 5th.
		assert.equal(cells.filter((c) => c.level > 0).length, 4);
		const colours = new Set([0, 1, 2, 4].map((i) => cells[i].colour));
		assert.equal(colours.size, 4);
		assert.equal(cells[8].colour, cells[4].colour);
		assert.equal(await p.page.locator('.heatmap-day').first().evaluate((c) => getComputedStyle(c).transitionDuration), '0.15s');
		// Not this month: no day is today.
		assert.ok(cells.every((c) => !c.today && c.ring === 'none'));
	});

	for (const [timezoneId, today] of [
		['Asia/Tokyo', 15],
		['America/Los_Angeles', 14]
	]) {
		test(`today's ring follows the local date (${timezoneId})`, async () => {
			// 10:00 in Tokyo is 17:00 the day before in Los Angeles.
			p = await openAt('2024-01-15T10:00:00+09:00', { timezoneId });
			await mount(p, 'ActivityHeatmap', { year: 2024, month: 0, actionCounts: { [`2024-01-${today}`]: 2 } });
			const cells = await dayCells(p);
			assert.deepEqual(
				cells.flatMap((c, i) => (c.today ? [i + 1] : [])),
				[today]
			);
			assert.match(cells[today - 1].ring, /2px/);
			assert.equal(cells[today - 1].level, 2);
		});
	}
});

describe('StatsPanel', () => {
	let p;
	afterEach(() => p?.close());

	const F = false;
	const T = true;
	for (const [time, weekday, todayIndex] of [
		['2024-01-10T10:00:00+09:00', 'Wednesday', 2],
		['2024-01-14T10:00:00+09:00', 'Sunday', 6],
		['2024-01-15T00:30:00+09:00', 'Monday just after midnight', 0]
	]) {
		test(`streak, week circles and today's circle on a ${weekday}`, async () => {
			p = await openAt(time);
			const weeklyRecords = [T, F, F, F, F, F, T];
			await mount(p, 'StatsPanel', { currentStreak: 12, weeklyRecords }, { text: '月の中身' });
			const panel = p.page.locator('.stats-panel');
			assert.match(await panel.locator('.stats-streak').innerText(), /^12\s*day streak$/);
			assert.match(await panel.locator('.stats-week').innerText(), /^This Week\s*M\s*T\s*W\s*T\s*F\s*S\s*S$/);
			assert.match(await panel.locator('.stats-month').innerText(), /^This Month\s*月の中身$/);

			const circles = await panel.locator('.week-day').evaluateAll((cs) =>
				cs.map((c) => ({
					label: c.getAttribute('aria-label'),
					done: c.classList.contains('week-day-done'),
					check: c.querySelector('svg') !== null,
					today: c.getAttribute('aria-current') === 'date',
					ring: getComputedStyle(c).boxShadow,
					border: getComputedStyle(c).borderTopColor
				}))
			);
			assert.deepEqual(
				circles.map((c) => [c.done, c.check]),
				weeklyRecords.map((w) => [w, w])
			);
			assert.equal(circles[0].label, '月曜日: 記録あり');
			assert.equal(circles[1].label, '火曜日: 記録なし');
			assert.deepEqual(
				circles.flatMap((c, i) => (c.today ? [i] : [])),
				[todayIndex]
			);
			const today = circles[todayIndex];
			if (weeklyRecords[todayIndex]) assert.match(today.ring, /2px/);
			else assert.equal(today.border, 'rgb(0, 0, 0)');
			// The other circles carry no mark.
			for (const [i, c] of circles.entries()) {
				if (i !== todayIndex) assert.equal(c.ring, 'none');
			}
			assert.notEqual(circles[(todayIndex + 1) % 7].border, 'rgb(0, 0, 0)');

			// The three boxes share the row equally.
			const widths = await panel.locator('.stats-box').evaluateAll((bs) => bs.map((b) => Math.round(b.getBoundingClientRect().width)));
			assert.equal(new Set(widths).size, 1);
		});
	}

	test('before any figures: streak 0 and seven empty circles, the content still there', async () => {
		p = await openAt('2024-01-10T10:00:00+09:00');
		await mount(p, 'StatsPanel', {}, { text: '中身' });
		assert.match(await p.page.locator('.stats-streak').innerText(), /^0\s*day streak$/);
		assert.equal(await p.page.locator('.week-day-done').count(), 0);
		assert.equal(await p.page.locator('.week-day').count(), 7);
		assert.match(await p.page.locator('.stats-month').innerText(), /中身/);
	});
});

describe('ActivityLoader', () => {
	let p;
	afterEach(() => p?.close());

	for (const [time, timezoneId, year, month] of [
		['2024-01-15T10:00:00+09:00', 'Asia/Tokyo', 2024, 1],
		['2024-12-31T20:00:00-08:00', 'America/Los_Angeles', 2024, 12],
		// Already January in Tokyo, still December in Los Angeles.
		['2025-01-01T08:00:00+09:00', 'America/Los_Angeles', 2024, 12]
	]) {
		test(`asks for the local month as 1-12 (${time} in ${timezoneId}) and reports its figures`, async () => {
			const answer = records({ [`${year}-${String(month).padStart(2, '0')}-05`]: 3 });
			p = await openAt(time, { timezoneId, answers: { get_record_history: { value: { success: true, records: answer } } } });
			await mount(p, 'ActivityLoader', {}, { callbacks: ['onStatsChange', 'onLoadingChange', 'onError'] });
			await until(async () => (await received(p, 'onLoadingChange')).length === 2, { what: 'the load' });
			const calls = (await p.calls()).filter((c) => c.cmd === 'get_record_history');
			assert.deepEqual(calls, [{ cmd: 'get_record_history', args: { year, month } }]);
			assert.equal(await p.page.locator('.activity-heatmap span').first().innerText(), `${year}年${month}月`);
			assert.equal(await p.page.locator('.heatmap-day').nth(4).getAttribute('title'), `${month}/5: 3件`);
		});
	}

	test('reports at mount, then the figures of the loaded month', async () => {
		// Wednesday 17 January.
		const answer = records({ '2024-01-05': 3, '2024-01-15': 1, '2024-01-16': 2, '2024-01-17': 1, '2024-01-20': 1 });
		p = await openAt('2024-01-17T10:00:00+09:00', { answers: { get_record_history: { value: { success: true, records: answer } } } });
		await mount(p, 'ActivityLoader', {}, { callbacks: ['onStatsChange', 'onLoadingChange', 'onError'] });
		await until(async () => (await received(p, 'onLoadingChange')).length === 2, { what: 'the load' });
		const F = false;
		const T = true;
		assert.deepEqual(await log(p), [
			['onStatsChange', { currentStreak: 0, weeklyRecords: [F, F, F, F, F, F, F] }],
			['onLoadingChange', true],
			['onError', null],
			['onStatsChange', { currentStreak: 3, weeklyRecords: [T, T, T, F, F, T, F] }],
			['onLoadingChange', false]
		]);
		const cells = await dayCells(p);
		assert.equal(cells[4].title, '1/5: 3件');
		assert.deepEqual(
			cells.flatMap((c, i) => (c.today ? [i + 1] : [])),
			[17]
		);
		assert.deepEqual(await toasts(p), []);
	});

	const NETWORK = 'ネットワークエラーが発生しました。接続を確認してください。';
	const FAILED = 'アクティビティの取得に失敗しました';
	const failures = [
		['a refusal naming a network cause', { value: { success: false, error: 'error sending request for url (https://api.example/desktop/record/history)' } }, NETWORK, false],
		['a refusal for another cause', { value: { success: false, error: 'HTTP 500 Internal Server Error' } }, FAILED, false],
		['a refusal without a text', { value: { success: false } }, FAILED, false],
		['a failed call with a network cause', { error: 'ネットワーク接続がありません' }, NETWORK, true],
		['a failed call for another cause', { error: 'アクセストークンが見つかりません。ログインしてください。' }, FAILED, true]
	];
	for (const [name, outcome, message, thrown] of failures) {
		test(`${name}: "${message}", a toast, and the loading flag ends false`, async () => {
			p = await openAt('2024-01-17T10:00:00+09:00', { answers: { get_record_history: outcome } });
			await mount(p, 'ActivityLoader', {}, { callbacks: ['onStatsChange', 'onLoadingChange', 'onError'] });
			await until(async () => (await received(p, 'onLoadingChange')).length === 2, { what: 'the load' });
			assert.deepEqual(await received(p, 'onError'), [null, message]);
			assert.deepEqual(await received(p, 'onLoadingChange'), [true, false]);
			assert.equal((await received(p, 'onStatsChange')).length, 1);
			assert.deepEqual(await toasts(p), [{ message, type: 'error', duration: 5000 }]);
			const lines = p.logs.filter((l) => l.type === 'error' && !l.text.startsWith('Failed to load resource')).map((l) => l.text);
			assert.deepEqual(lines, thrown ? [`アクティビティ取得エラー: ${outcome.error}`] : []);
		});
	}

	test('success without records changes nothing and is no failure', async () => {
		p = await openAt('2024-01-17T10:00:00+09:00', { answers: { get_record_history: { value: { success: true } } } });
		await mount(p, 'ActivityLoader', {}, { callbacks: ['onStatsChange', 'onLoadingChange', 'onError'] });
		await until(async () => (await received(p, 'onLoadingChange')).length === 2, { what: 'the load' });
		assert.deepEqual(await received(p, 'onError'), [null]);
		assert.equal((await received(p, 'onStatsChange')).length, 1);
		assert.deepEqual(await toasts(p), []);
		assert.equal(await p.page.locator('.heatmap-day[data-level="0"]').count(), 31);
	});
});

describe('the panel with its loader inside, as on the dashboard', () => {
	let p;
	afterEach(() => p?.close());

	/** Opens the host on Wednesday 17 January 2024 with scripted history answers. */
	async function openHost(history) {
		const root = await buildPage('stats-host');
		const time = '2024-01-17T10:00:00+09:00';
		p = await openPage('/tests/pages/stats-host/index.html', { root, clock: Date.parse(time) - HOUR, answers: { get_record_history: history } });
		await p.page.clock.pauseAt(Date.parse(time));
		await p.page.waitForFunction(() => window.host !== undefined);
		return p;
	}

	const state = () => p.page.evaluate(() => window.host.state());
	const loaded = () => until(async () => !(await state()).loading, { what: 'the load' });
	const historyCalls = async () => (await p.calls()).filter((c) => c.cmd === 'get_record_history').length;
	const streak = () => p.page.locator('.streak-count').innerText();

	test('one loader: refresh through the bound instance reloads it, a failure keeps the figures', async () => {
		const first = records({ '2024-01-16': 1, '2024-01-17': 1 });
		const second = records({ '2024-01-15': 1, '2024-01-16': 1, '2024-01-17': 2 });
		await openHost([
			{ value: { success: true, records: first } },
			{ value: { success: true, records: second } },
			{ value: { success: false, error: 'HTTP 503' } }
		]);
		await loaded();
		assert.equal(await historyCalls(), 1);
		assert.equal(await p.page.locator('.activity-heatmap').count(), 1);
		assert.equal(await streak(), '2');

		await p.page.evaluate(() => window.host.refresh());
		await loaded();
		assert.equal(await historyCalls(), 2);
		assert.equal(await streak(), '3');
		assert.equal(await p.page.locator('.heatmap-day').nth(16).getAttribute('title'), '1/17: 2件');

		await p.page.evaluate(() => window.host.refresh());
		await loaded();
		const after = await state();
		assert.equal(after.error, 'アクティビティの取得に失敗しました');
		assert.equal(after.stats.currentStreak, 3);
		assert.equal(await p.page.locator('.heatmap-day').nth(16).getAttribute('title'), '1/17: 2件');
		assert.deepEqual(await p.page.evaluate(() => window.toasts()), [{ message: 'アクティビティの取得に失敗しました', type: 'error', duration: 5000 }]);
		assert.equal(await p.page.locator('.activity-heatmap').count(), 1);
	});

	test('an older reply arriving after a newer one is dropped', async () => {
		await openHost([
			{ value: { success: true, records: records({ '2024-01-17': 1 }) } },
			{ hold: true },
			{ value: { success: true, records: records({ '2024-01-16': 1, '2024-01-17': 1 }) } }
		]);
		await loaded();
		await p.page.evaluate(() => {
			window.host.refresh();
			return window.host.refresh();
		});
		assert.equal(await streak(), '2');
		assert.equal(await p.settle('get_record_history', { value: { success: true, records: [] } }), true);
		// The clock stands still, so no timer: let the reply's promise chain run out.
		await p.page.evaluate(async () => {
			for (let i = 0; i < 20; i++) await null;
		});
		assert.equal(await streak(), '2');
		assert.equal((await state()).loading, false);
	});

	test('screenshot: all four levels, a streak and today marked', async () => {
		// Monday 15 to Wednesday 17 recorded; every level somewhere in the month.
		await openHost({
			value: {
				success: true,
				records: records({
					'2024-01-02': 1,
					'2024-01-03': 2,
					'2024-01-04': 3,
					'2024-01-05': 5,
					'2024-01-08': 1,
					'2024-01-09': 4,
					'2024-01-10': 2,
					'2024-01-12': 1,
					'2024-01-15': 2,
					'2024-01-16': 3,
					'2024-01-17': 1
				})
			}
		});
		await loaded();
		const levels = await p.page.locator('.heatmap-day').evaluateAll((cs) => [...new Set(cs.map((c) => c.dataset.level))].sort());
		assert.deepEqual(levels, ['0', '1', '2', '3']);
		assert.equal(await streak(), '3');
		await p.shot('stats-panel');
	});
});
