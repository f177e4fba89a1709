import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { computeDaySessions, formatMinutes, formatTotal, summarizeByCategory } from '../../src/lib/report.js';

// Instants carry "+09:00", so these hold in every zone (run under Asia/Tokyo
// and America/Los_Angeles).

const WORK = { category_id: 1, category_name: '仕事', category_type: 'duration', category_color: '#007aff' };
const READ = { category_id: 2, category_name: '読書', category_type: 'one_shot', category_color: '#34c759', unit: 'ページ' };

/**
 * Records of the work category: "09:00 in" on 2024-01-05, or "2024-01-06 00:10 out",
 * or with seconds "09:00:40 out".
 * @param {...string} steps
 */
function day(...steps) {
	return steps.map((step, i) => {
		const words = step.split(' ');
		const [date, time, action] = words.length === 3 ? words : ['2024-01-05', ...words];
		const hms = time.length === 5 ? `${time}:00` : time;
		return { id: i + 1, ...WORK, action, date, datetime: `${date}T${hms}+09:00` };
	});
}

describe('one day of a duration category', () => {
	test('sessions, breaks and the actions that do not fit', () => {
		const cases = [
			['9 to 17', day('09:00 in', '17:00 out'), 480, 1, false],
			['lunch break', day('09:00 in', '12:00 break', '13:00 back', '18:00 out'), 480, 1, false],
			['a break running into out', day('09:00 in', '12:00 break', '13:00 out'), 180, 1, false],
			['a second in drops the open session', day('09:00 in', '10:00 in', '11:00 out'), 60, 1, true],
			['in without out', day('09:00 in'), 0, 0, true],
			['out alone', day('09:00 out'), 0, 0, false],
			['break and back without in', day('10:00 break', '11:00 back'), 0, 0, false],
			['back without a break', day('09:00 in', '10:00 back', '11:00 out'), 120, 1, false],
			['the second break is ignored', day('09:00 in', '10:00 break', '10:30 break', '11:00 back', '12:00 out'), 120, 1, false],
			['two closed sessions', day('09:00 in', '10:00 out', '13:00 in', '13:30 out'), 90, 2, false],
			['break minutes start again with a new session', day('09:00 in', '09:10 break', '09:40 back', '10:00 out', '11:00 in', '12:00 out'), 90, 2, false],
			['a log record is ignored', [...day('09:00 in'), { ...WORK, action: 'log', date: '2024-01-05', datetime: '2024-01-05T10:00:00+09:00', value: 3 }, ...day('11:00 out')], 120, 1, false],
			['40 seconds round up to a minute', day('09:00:00 in', '09:00:40 out'), 1, 1, false],
			['20 seconds round down to none', day('09:00:00 in', '09:00:20 out'), 0, 1, false],
			['half a minute rounds up', day('09:00:00 in', '09:00:30 out'), 1, 1, false],
			// Fractions add up exactly before the single rounding: 3 × 20 s = 1 minute.
			['fractions are summed before rounding', day('09:00:00 in', '09:00:20 out', '10:00:00 in', '10:00:20 out', '11:00:00 in', '11:00:20 out'), 1, 3, false],
			['no records', [], 0, 0, false]
		];
		for (const [name, records, totalMinutes, sessionCount, hasIncomplete] of cases) {
			const got = computeDaySessions(records);
			assert.deepEqual(
				{ totalMinutes: got.totalMinutes, sessionCount: got.sessionCount, hasIncomplete: got.hasIncomplete },
				{ totalMinutes, sessionCount, hasIncomplete },
				name
			);
		}
		assert.equal(computeDaySessions(day('09:00 in')).date, '2024-01-05');
		assert.equal(computeDaySessions([]).date, '');
	});
});

describe('summaries of a month', () => {
	test('a session over midnight counts on neither day', () => {
		const [s] = summarizeByCategory(day('2024-01-05 22:00 in', '2024-01-06 02:00 out'));
		assert.deepEqual(s.dailySessions, [
			{ date: '2024-01-05', totalMinutes: 0, sessionCount: 0, hasIncomplete: true },
			{ date: '2024-01-06', totalMinutes: 0, sessionCount: 0, hasIncomplete: false }
		]);
		assert.equal(s.totalValue, 0);
		assert.equal(s.activeDays, 0);
	});

	test('days follow first appearance; each day is put in time order first, unreadable times last', () => {
		const records = [
			// The service's order: the 6th first, and the 5th's "out" before its "in".
			...day('2024-01-06 09:00 in', '2024-01-06 10:00 out'),
			...day('17:00 out', '09:00 in'),
			{ ...WORK, action: 'in', date: '2024-01-05', datetime: 'yesterday-ish' },
			...day('2024-01-07 09:00 in')
		];
		const [s] = summarizeByCategory(records);
		assert.deepEqual(
			s.dailySessions.map((d) => [d.date, d.totalMinutes, d.hasIncomplete]),
			[
				['2024-01-06', 60, false],
				['2024-01-05', 480, false],
				['2024-01-07', 0, true]
			]
		);
		assert.equal(s.totalValue, 540);
		assert.equal(s.activeDays, 2);
	});

	test('equal instants keep the reply order', () => {
		// "out" then "in" at 12:00: the morning closes and a new session opens.
		const records = day('09:00 in', '12:00 out', '12:00 in', '13:00 out');
		assert.equal(summarizeByCategory(records)[0].totalValue, 240);
		// "in" then "out" at 12:00 after a morning "in": the morning is dropped.
		const swapped = day('09:00 in', '12:00 in', '12:00 out', '13:00 out');
		assert.deepEqual(summarizeByCategory(swapped)[0].dailySessions[0], { date: '2024-01-05', totalMinutes: 0, sessionCount: 1, hasIncomplete: true });
	});

	test('one-shot totals add the values of "log" records, 0 included', () => {
		const log = (value, action = 'log') => ({ ...READ, action, date: '2024-01-05', datetime: '2024-01-05T10:00:00+09:00', value });
		const [s] = summarizeByCategory([log(1.5), log(2), log(0), log(undefined), log(null), log(7, 'in')]);
		assert.deepEqual(s, { categoryId: 2, categoryName: '読書', categoryType: 'one_shot', categoryColor: '#34c759', unit: 'ページ', totalValue: 3.5 });
		assert.equal(summarizeByCategory([log(0)])[0].totalValue, 0);
		assert.equal(summarizeByCategory([log(undefined)])[0].totalValue, 0);
	});

	test('categories in order of first occurrence; records without id or type are left out; fallbacks', () => {
		const records = [
			{ ...READ, action: 'log', date: '2024-01-05', datetime: '2024-01-05T08:00:00+09:00', value: 1 },
			...day('09:00 in', '10:00 out'),
			{ category_id: 3, category_name: '謎', action: 'log', date: '2024-01-05', datetime: '2024-01-05T11:00:00+09:00', value: 1 },
			{ action: 'in', date: '2024-01-05', datetime: '2024-01-05T11:00:00+09:00' },
			{ category_id: 4, category_type: 'weekly', action: 'log', date: '2024-01-05', datetime: '2024-01-05T11:00:00+09:00', value: 1 },
			{ category_id: 5, category_type: 'duration', action: 'in', date: '2024-01-05', datetime: '2024-01-05T11:00:00+09:00' },
			{ category_id: 6, category_type: 'one_shot', category_color: 'red;position:fixed', action: 'log', date: '2024-01-05', datetime: '2024-01-05T12:00:00+09:00', value: 2 }
		];
		const summaries = summarizeByCategory(records);
		assert.deepEqual(
			summaries.map((s) => [s.categoryId, s.categoryName, s.categoryColor, s.totalValue]),
			[
				[2, '読書', '#34c759', 1],
				[1, '仕事', '#007aff', 60],
				[5, 'Unknown', '#888888', 0],
				[6, 'Unknown', '#888888', 2]
			]
		);
		assert.equal(summaries[2].unit, undefined);
		assert.deepEqual(summarizeByCategory([]), []);
	});
});

describe('figures', () => {
	test('minutes as hours and minutes', () => {
		const cases = [
			[0, '0分'],
			[45, '45分'],
			[60, '1時間'],
			[135, '2時間15分'],
			[6000, '100時間']
		];
		for (const [minutes, text] of cases) assert.equal(formatMinutes(minutes), text, String(minutes));
	});

	test('one-shot totals in plain form, without the noise of decimal sums', () => {
		const cases = [
			[0.1 + 0.2, '0.3'],
			[3.5, '3.5'],
			[0, '0'],
			[1234567, '1234567'],
			[0.1 + 0.7, '0.8'],
			[1 / 3, '0.333333333333']
		];
		for (const [value, text] of cases) assert.equal(formatTotal(value), text, String(value));
	});
});
