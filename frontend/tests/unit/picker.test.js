import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fieldNumber, pickerOutput, valueParts } from '../../src/lib/picker.js';

// Runs under Asia/Tokyo and America/Los_Angeles: the results must not change.

const JAN5 = valueParts('2024-01-05T00:30:00Z');
const DAY = (day) => ({ year: 2024, month: 1, day });

describe('reading a value', () => {
	test('date and time are the wall clock in UTC+9, whatever the zone here', () => {
		const cases = [
			['2024-01-05T00:30:00Z', { year: 2024, month: 1, day: 5, hour: 9, minute: 30 }],
			['2024-01-05T09:30:45+09:00', { year: 2024, month: 1, day: 5, hour: 9, minute: 30 }],
			// 23:59 in Los Angeles on the 4th is already the 5th in Japan.
			['2024-01-04T23:59:00-08:00', { year: 2024, month: 1, day: 5, hour: 16, minute: 59 }],
			['2024-02-29T15:00:00Z', { year: 2024, month: 3, day: 1, hour: 0, minute: 0 }],
			['', null],
			['not a date', null],
			[null, null],
			[undefined, null]
		];
		for (const [value, want] of cases) assert.deepEqual(valueParts(value), want, String(value));
	});
});

describe('the output text', () => {
	test('a picked day keeps the time; typed times are two digits; seconds and offset are fixed', () => {
		const cases = [
			['pick 6 January', DAY(6), '09', '30', JAN5, '2024-01-06T09:30:00+09:00'],
			['typed 7', DAY(5), '7', '30', JAN5, '2024-01-05T07:30:00+09:00'],
			['"0" is a number, not an empty field', DAY(6), '0', '0', JAN5, '2024-01-06T00:00:00+09:00'],
			['empty fields stand for the value\'s own parts', DAY(5), '', ' ', JAN5, '2024-01-05T09:30:00+09:00'],
			['23:59 is the last minute', DAY(31), '23', '59', JAN5, '2024-01-31T23:59:00+09:00'],
			['seconds and another offset in the value', DAY(5), '', '', valueParts('2024-01-05T01:02:03.456-05:00'), '2024-01-05T15:02:00+09:00'],
			['no value: empty fields are midnight', DAY(5), '', '', null, '2024-01-05T00:00:00+09:00']
		];
		for (const [name, date, hour, minute, parts, want] of cases) {
			assert.equal(pickerOutput(date, hour, minute, parts).text, want, name);
		}
	});

	test('only the minute changed: the instant moves by that minute only', () => {
		const value = '2024-01-05T00:30:00Z';
		const parts = valueParts(value);
		const text = pickerOutput(parts, '', '45', parts).text;
		assert.equal(Date.parse(text) - Date.parse(value), 15 * 60 * 1000);
	});

	test('hours outside 0-23, minutes outside 0-59 and fractions are refused', () => {
		const cases = [
			['24', '30', null, 30],
			['-1', '30', null, 30],
			['1.5', '30', null, 30],
			['9', '60', 9, null],
			['9', '-1', 9, null],
			['9', '0.5', 9, null],
			['9', '1e1', 9, null],
			['?', '30', null, 30]
		];
		for (const [hour, minute, wantHour, wantMinute] of cases) {
			assert.deepEqual(pickerOutput(DAY(5), hour, minute, JAN5), { text: null, hour: wantHour, minute: wantMinute }, `${hour}:${minute}`);
		}
	});

	test('no date: nothing to hand out', () => {
		assert.deepEqual(pickerOutput(null, '10', '00', null), { text: null, hour: 10, minute: 0 });
	});

	test('a field is its number, the fallback when empty, null when refused', () => {
		assert.deepEqual(
			['0', '00', '07', '', '  ', '23', '24', 'abc'].map((t) => fieldNumber(t, 23, 9)),
			[0, 0, 7, 9, 9, 23, null, null]
		);
	});
});
