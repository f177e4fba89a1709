import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { addDays, dayKey, daysInMonth, jstParts, keyParts, keyToLocalDate, parseInstant, weekdayOfKey } from '../../src/lib/date.js';

// Runs under Asia/Tokyo and America/Los_Angeles (see the CTest entries).

describe('day keys', () => {
	test('a local date becomes its own key, also just after local midnight', () => {
		assert.equal(dayKey(new Date(2024, 0, 5, 0, 0, 1)), '2024-01-05');
		assert.equal(dayKey(new Date(2024, 11, 31, 23, 59)), '2024-12-31');
		assert.equal(dayKey(new Date(999, 1, 3)), '0999-02-03');
	});

	test('keys are read by their numbers; anything else is refused', () => {
		const cases = [
			['2024-02-29', { year: 2024, month: 2, day: 29 }],
			['2023-02-29', null],
			['2024-13-01', null],
			['2024-1-05', null],
			['2024-01-05T00:00', null],
			[' 2024-01-05', null]
		];
		for (const [key, want] of cases) assert.deepEqual(keyParts(key), want, key);
	});

	test('the weekday of a key does not depend on the zone', () => {
		const cases = [
			['2024-01-05', 5],
			['2024-01-01', 1],
			['2024-09-01', 0],
			['2024-03-10', 0], // a DST change in Los Angeles
			['bad', NaN]
		];
		for (const [key, want] of cases) assert.deepEqual(weekdayOfKey(key), want, key);
		assert.equal(keyToLocalDate('2024-01-05').getDay(), 5);
		assert.equal(keyToLocalDate('2024-01-05').getDate(), 5);
	});

	test('days step by the calendar, across DST and month ends', () => {
		assert.equal(dayKey(addDays(new Date(2024, 2, 11, 0, 30), -1)), '2024-03-10');
		assert.equal(dayKey(addDays(new Date(2024, 10, 3, 12), 1)), '2024-11-04');
		assert.equal(dayKey(addDays(new Date(2024, 2, 1), -1)), '2024-02-29');
		assert.deepEqual([daysInMonth(2024, 1), daysInMonth(2023, 1), daysInMonth(2024, 11)], [29, 28, 31]);
	});
});

describe('instants in UTC+9', () => {
	test('parts are the wall clock in Japan, whatever the zone here', () => {
		assert.deepEqual(jstParts(parseInstant('2024-01-05T00:30:00Z')), { year: 2024, month: 1, day: 5, hour: 9, minute: 30, second: 0 });
		assert.deepEqual(jstParts(parseInstant('2024-12-31T15:00:00Z')), { year: 2025, month: 1, day: 1, hour: 0, minute: 0, second: 0 });
		assert.deepEqual(jstParts(parseInstant('2024-01-05T09:30:15+09:00')), { year: 2024, month: 1, day: 5, hour: 9, minute: 30, second: 15 });
		assert.ok(Number.isNaN(parseInstant('not a time')));
		assert.ok(Number.isNaN(parseInstant(null)));
	});
});
