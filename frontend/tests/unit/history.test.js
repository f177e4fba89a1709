import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
	actionChoices,
	actionForCategory,
	actionLabel,
	badgeClass,
	dateTimeText,
	dayHeading,
	emptyMonthText,
	groupByDay,
	parseValue,
	replyFailureText,
	timeOfDay,
	yearChoices
} from '../../src/lib/history.js';

// Runs under Asia/Tokyo and America/Los_Angeles (see the CTest entries).

describe('days of a month', () => {
	test('newest day first, the reply order kept inside a day', () => {
		const records = [
			{ id: 1, date: '2024-01-03', action: 'in' },
			{ id: 2, date: '2024-01-10', action: 'out' },
			{ id: 3, date: '2024-01-03', action: 'out' },
			{ id: 4, date: '2024-01-10', action: 'in' }, // later in the list, earlier in the day: stays second
			{ id: 5, date: '2024-01-09', action: 'log' }
		];
		const groups = groupByDay(records);
		assert.deepEqual(
			groups.map((g) => [g.key, g.records.map((r) => r.id)]),
			[
				['2024-01-10', [2, 4]],
				['2024-01-09', [5]],
				['2024-01-03', [1, 3]]
			]
		);
		assert.deepEqual(groupByDay([]), []);
	});

	test('headings name the key\'s own calendar date in every zone', () => {
		const cases = [
			['2024-01-05', '1/5 (金)'], // parsed as UTC midnight this would be Thursday in Los Angeles
			['2024-01-01', '1/1 (月)'],
			['2024-02-29', '2/29 (木)'],
			['2024-03-10', '3/10 (日)'], // DST starts in Los Angeles
			['2024-11-03', '11/3 (日)'], // and ends
			['2024-12-31', '12/31 (火)'],
			['not-a-day', 'not-a-day']
		];
		for (const [key, want] of cases) assert.equal(dayHeading(key), want, key);
	});

	test('times are local wall clock; unreadable ones are blank', () => {
		// Built from local parts, so the expectation holds in both zones.
		const local = new Date(2024, 0, 5, 9, 5).toISOString();
		assert.equal(timeOfDay(local), '09:05');
		assert.equal(dateTimeText(local), '2024/01/05 09:05');
		assert.equal(timeOfDay('garbage'), '');
		assert.equal(dateTimeText(''), '');
		if (process.env.TZ === 'Asia/Tokyo') {
			assert.equal(timeOfDay('2024-01-05T00:30:00Z'), '09:30');
			assert.equal(dateTimeText('2024-01-04T23:59:00+09:00'), '2024/01/04 23:59');
		}
	});

	test('three years are offered, this one first', () => {
		assert.deepEqual(yearChoices(new Date(2026, 0, 1, 0, 0)), [2026, 2025, 2024]);
		assert.equal(emptyMonthText(2024, 3), '2024年3月の記録はありません');
	});
});

describe('actions', () => {
	test('labels and badge colours, unknown actions as themselves in gray', () => {
		const cases = [
			['in', '開始', 'bg-green-500'],
			['break', '休憩開始', 'bg-orange-500'],
			['back', '休憩終了', 'bg-teal-500'],
			['out', '終了', 'bg-red-500'],
			['log', 'ログ', 'bg-purple-500'],
			['pause', 'pause', 'bg-gray-500'],
			['toString', 'toString', 'bg-gray-500']
		];
		for (const [action, label, badge] of cases) {
			assert.deepEqual([actionLabel(action), badgeClass(action)], [label, badge], action);
		}
	});

	test('choices follow the category type', () => {
		assert.deepEqual(actionChoices('duration'), ['in', 'break', 'back', 'out']);
		assert.deepEqual(actionChoices('one_shot'), ['log']);
		for (const type of [null, undefined, '', 'weird']) {
			assert.deepEqual(actionChoices(type), ['in', 'break', 'back', 'out', 'log'], String(type));
		}
	});

	test('choosing a category keeps an allowed action and otherwise takes the first choice', () => {
		const cases = [
			// action, new category type, action after
			['log', 'duration', 'in'],
			['log', null, 'log'],
			['log', 'one_shot', 'log'],
			['break', 'one_shot', 'log'],
			['break', 'duration', 'break'],
			['out', null, 'out'],
			['back', 'weird', 'back'],
			['', 'one_shot', '']
		];
		for (const [action, type, want] of cases) assert.equal(actionForCategory(action, type), want, `${action} → ${type}`);
	});
});

describe('the value field', () => {
	test('empty is null, not 0; only decimal numbers count', () => {
		const cases = [
			['', null],
			['   ', null],
			[undefined, null],
			['0', 0],
			[' 2.5 ', 2.5],
			['-3', -3],
			['.5', 0.5],
			['1e3', 1000],
			['abc', null],
			['2.5kg', null],
			['0x10', null],
			['Infinity', null],
			['1e999', null]
		];
		for (const [text, want] of cases) assert.equal(parseValue(text), want, JSON.stringify(text));
	});
});

describe('failure texts', () => {
	test('network wording first, then the reply\'s own text, then the fallback', () => {
		const net = 'ネットワークエラーが発生しました。接続を確認してください。';
		const cases = [
			['error sending request for url (https://api.example/desktop/record/7)', net],
			['Connection refused', net],
			['記録が見つかりません', '記録が見つかりません'],
			['', '更新に失敗しました'],
			[undefined, '更新に失敗しました'],
			[null, '更新に失敗しました']
		];
		for (const [text, want] of cases) assert.equal(replyFailureText(text, '更新に失敗しました'), want, String(text));
	});
});
