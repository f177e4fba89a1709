import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { activityStats, countByDay, countOn, currentStreak, heatmapLayout, level, weeklyRecords } from '../../src/lib/stats.js';

// Runs under Asia/Tokyo and America/Los_Angeles (see the CTest entries). "now"
// is always a local wall-clock time, so both zones expect the same figures;
// code that took the day from UTC or stepped back 24 hours fails in one of
// them: 00:30 in Tokyo and 23:30 in Los Angeles are on another UTC date, and
// Los Angeles has a 23-hour day on 2024-03-10 and a 25-hour one on 2024-11-03.

/** Counts with one record on each of `keys` (a key given twice counts twice). */
const on = (...keys) => countByDay(keys.map((date) => ({ date, action: 'in' })));
/** A local time. */
const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

describe('records per day', () => {
	test('every record counts on its own date, whatever its action', () => {
		const counts = countByDay([
			{ date: '2024-01-05', action: 'in' },
			{ date: '2024-01-05', action: 'out' },
			{ date: '2024-01-05', action: 'log' },
			{ date: '2024-01-06', action: 'break' },
			{ action: 'in' },
			{ date: null, action: 'in' }
		]);
		assert.deepEqual({ ...counts }, { '2024-01-05': 3, '2024-01-06': 1 });
	});

	test("a date naming one of Object's members is just another key", () => {
		const counts = on('__proto__', 'constructor', 'constructor');
		assert.deepEqual([countOn(counts, '__proto__'), countOn(counts, 'constructor'), countOn(counts, 'toString')], [1, 2, 0]);
		assert.equal(countOn({}, 'toString'), 0);
	});
});

describe('current streak', () => {
	const cases = [
		['no records', at(2024, 1, 15), on(), 0],
		['yesterday and the day before, none today yet', at(2024, 1, 15), on('2024-01-13', '2024-01-14'), 2],
		['the same after a record today', at(2024, 1, 15), on('2024-01-13', '2024-01-14', '2024-01-15'), 3],
		['today only', at(2024, 1, 15), on('2024-01-15'), 1],
		['a gap the day before yesterday ends it', at(2024, 1, 15), on('2024-01-12', '2024-01-14', '2024-01-15'), 2],
		['nothing today or yesterday', at(2024, 1, 15), on('2024-01-12', '2024-01-13'), 0],
		['a record tomorrow does not count', at(2024, 1, 15), on('2024-01-16'), 0],
		// The month is all that is fetched: on the 2nd, the 1st ends the streak.
		['the 2nd with the 1st and 2nd of the month', at(2024, 3, 2), on('2024-03-01', '2024-03-02'), 2],
		['the 1st with nothing today: the previous month is not there', at(2024, 3, 1), on('2024-03-05'), 0],
		['steps back over the end of February in a leap year', at(2024, 3, 1), on('2024-02-28', '2024-02-29', '2024-03-01'), 3],
		['00:30: yesterday is the day before the local date', at(2024, 1, 15, 0, 30), on('2024-01-14'), 1],
		['00:30: today is the local date', at(2024, 1, 15, 0, 30), on('2024-01-15'), 1],
		['23:30: today is still the local date', at(2024, 1, 15, 23, 30), on('2024-01-15'), 1],
		['23:30: a record on the next date is tomorrow', at(2024, 1, 15, 23, 30), on('2024-01-16'), 0],
		['00:30 after the 23-hour day, none today', at(2024, 3, 11, 0, 30), on('2024-03-09', '2024-03-10'), 2],
		['00:30 after the 23-hour day, counting from today', at(2024, 3, 11, 0, 30), on('2024-03-09', '2024-03-10', '2024-03-11'), 3],
		['23:30 on the 23-hour day', at(2024, 3, 10, 23, 30), on('2024-03-09', '2024-03-10'), 2],
		['23:30 on the 25-hour day', at(2024, 11, 3, 23, 30), on('2024-11-02', '2024-11-03'), 2],
		['00:30 after the 25-hour day, none today', at(2024, 11, 4, 0, 30), on('2024-11-02', '2024-11-03'), 2]
	];
	for (const [name, now, counts, want] of cases) {
		test(name, () => assert.equal(currentStreak(counts, now), want));
	}
});

describe('this week, Monday first', () => {
	const F = false;
	const T = true;
	const cases = [
		['no records', at(2024, 1, 10), on(), [F, F, F, F, F, F, F]],
		// 2024-01-07 is a Sunday: the week began the Monday six days earlier.
		['on a Sunday the week ends today', at(2024, 1, 7), on('2023-12-31', '2024-01-01', '2024-01-04', '2024-01-07', '2024-01-08'), [T, F, F, T, F, F, T]],
		['on a Monday only the first day can have past records', at(2024, 1, 8), on('2024-01-07', '2024-01-08'), [T, F, F, F, F, F, F]],
		['later days count only when the map holds them', at(2024, 1, 10), on('2024-01-09', '2024-01-12'), [F, T, F, F, T, F, F]],
		// Thursday the 1st: Monday to Wednesday are January, not in the month's map.
		['a week that starts in the previous month', at(2024, 2, 1), on('2024-02-01', '2024-02-04'), [F, F, F, T, F, F, T]],
		['Sunday 23:30', at(2024, 1, 7, 23, 30), on('2024-01-01', '2024-01-08'), [T, F, F, F, F, F, F]],
		['Monday 00:30', at(2024, 1, 8, 0, 30), on('2024-01-07', '2024-01-08', '2024-01-14'), [T, F, F, F, F, F, T]],
		['Sunday 23:30 on the 23-hour day', at(2024, 3, 10, 23, 30), on('2024-03-04', '2024-03-10', '2024-03-11'), [T, F, F, F, F, F, T]],
		['Monday 00:30 after the 23-hour day', at(2024, 3, 11, 0, 30), on('2024-03-10', '2024-03-11', '2024-03-17'), [T, F, F, F, F, F, T]],
		['Sunday 23:30 on the 25-hour day', at(2024, 11, 3, 23, 30), on('2024-10-28', '2024-11-03'), [T, F, F, F, F, F, T]]
	];
	for (const [name, now, counts, want] of cases) {
		test(name, () => assert.deepEqual(weeklyRecords(counts, now), want));
	}

	test('the figures of an empty map: streak 0 and seven empty days', () => {
		assert.deepEqual(activityStats(on(), at(2024, 1, 10)), { currentStreak: 0, weeklyRecords: Array(7).fill(false) });
	});
});

describe('month calendar', () => {
	test('days and leading blanks, Monday first', () => {
		const cases = [
			[2024, 0, 31, 0, 'January 2024 starts on a Monday'],
			[2024, 8, 30, 6, 'September 2024 starts on a Sunday'],
			[2024, 11, 31, 6, 'December 2024 starts on a Sunday'],
			[2024, 1, 29, 3, 'February of a leap year, from a Thursday'],
			[2023, 1, 28, 2, 'February 2023, from a Wednesday'],
			[2100, 1, 28, 0, 'February 2100 is no leap year'],
			[2024, 2, 31, 4, 'March 2024 holds the DST change, from a Friday'],
			[2024, 10, 30, 4, 'November 2024 holds the other one, from a Friday']
		];
		for (const [year, month0, days, blanks, name] of cases) {
			assert.deepEqual(heatmapLayout(year, month0), { days, blanks }, name);
		}
	});

	test('levels: 0, 1, 2, and 3 from three records on', () => {
		const cases = [
			[undefined, 0],
			[0, 0],
			[1, 1],
			[2, 2],
			[3, 3],
			[5, 3],
			[-1, 0],
			[NaN, 0]
		];
		for (const [count, want] of cases) assert.equal(level(count), want, String(count));
		// Three records on one day and five on another are both at the top.
		const counts = on('2024-01-05', '2024-01-05', '2024-01-05', ...Array(5).fill('2024-01-09'));
		assert.deepEqual([level(countOn(counts, '2024-01-05')), level(countOn(counts, '2024-01-09'))], [3, 3]);
	});
});
