import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

import { initWorkStatus, statusForAction, updateWorkStatus, workStatusMap } from '../../src/lib/stores/workStatus.js';
import { toastStore } from '../../src/lib/stores/toast.js';
import { fail, installShell, recordConsole } from './support/fakes.js';

const NETWORK_TEXT = 'ネットワークエラーが発生しました。接続を確認してください。';

/** 10:00 on 14 December 2026, local time, whatever the zone. */
const NOW = new Date(2026, 11, 14, 10, 0).getTime();

/** @type {unknown[][]} */
let lines;

beforeEach(() => {
	lines = recordConsole();
	toastStore.clear();
	workStatusMap.set(new Map());
});

afterEach(() => {
	mock.timers.reset();
	mock.restoreAll();
	delete globalThis.window;
});

/** Runs initWorkStatus at `now` against one scripted answer of get_record_history. */
async function run(answer, now = NOW) {
	mock.timers.enable({ apis: ['Date', 'setTimeout'], now });
	const shell = installShell({ get_record_history: answer });
	await initWorkStatus();
	return shell;
}

const mapOf = () => Object.fromEntries(get(workStatusMap));
const toasts = () => get(toastStore).map((t) => [t.message, t.type, t.duration]);

let nextId = 1;
/** A record of 14 December at a local hh:mm, unless `date`/`datetime` say otherwise. */
function rec(category_id, action, hhmm, extra = {}) {
	const [h, m] = hhmm.split(':').map(Number);
	return {
		id: nextId++,
		action,
		date: '2026-12-14',
		memo: '',
		category_id,
		datetime: new Date(2026, 11, 14, h, m).toISOString(),
		...extra
	};
}

describe('statusForAction', () => {
	test('maps each action, anything unknown to NotStarted', () => {
		const table = { in: 'Working', back: 'Working', break: 'OnBreak', out: 'Finished', log: 'NotStarted', '': 'NotStarted', IN: 'NotStarted' };
		for (const [action, status] of Object.entries(table)) assert.equal(statusForAction(action), status, action);
	});
});

describe('initWorkStatus over today’s records', () => {
	const cases = [
		{ name: 'none', records: [], want: {} },
		{ name: 'in then out: finished', records: [rec(1, 'in', '09:00'), rec(1, 'out', '18:00')], want: { 1: 'Finished' } },
		{ name: 'in then break: on a break', records: [rec(1, 'in', '09:00'), rec(1, 'break', '12:00')], want: { 1: 'OnBreak' } },
		{ name: 'in, break, back: working', records: [rec(1, 'in', '09:00'), rec(1, 'break', '12:00'), rec(1, 'back', '13:00')], want: { 1: 'Working' } },
		{
			name: 'the service’s order is not the time order',
			records: [rec(1, 'out', '18:00'), rec(1, 'in', '09:00'), rec(2, 'break', '12:00'), rec(2, 'in', '08:00')],
			want: { 1: 'Finished', 2: 'OnBreak' }
		},
		{
			// The same instant written in two offsets: a text sort would reorder them.
			name: 'same instant: the later one in the service’s order decides',
			records: [
				rec(1, 'out', '09:30', { datetime: '2026-12-14T10:00:00+09:00' }),
				rec(1, 'in', '09:30', { datetime: '2026-12-14T01:00:00Z' }),
				rec(2, 'in', '09:30', { datetime: '2026-12-14T01:00:00Z' }),
				rec(2, 'out', '09:30', { datetime: '2026-12-14T10:00:00+09:00' })
			],
			want: { 1: 'Working', 2: 'Finished' }
		},
		{
			name: 'a session begun yesterday 23:50 and not ended is not started today',
			records: [rec(1, 'in', '23:50', { date: '2026-12-13', datetime: new Date(2026, 11, 13, 23, 50).toISOString() }), rec(2, 'in', '00:10')],
			want: { 2: 'Working' }
		},
		{
			name: 'records without a category are skipped',
			records: [rec(1, 'in', '09:00'), rec(undefined, 'out', '10:00'), rec(null, 'out', '10:00')],
			want: { 1: 'Working' }
		},
		{
			name: 'a one-shot log leaves its category not started; other categories are independent',
			records: [rec(3, 'log', '09:00'), rec(1, 'in', '09:05'), rec(4, 'in', '09:10'), rec(4, 'out', '09:20')],
			want: { 1: 'Working', 3: 'NotStarted', 4: 'Finished' }
		},
		{
			name: 'an unreadable time never outranks a readable one',
			records: [rec(1, 'in', '09:00'), rec(1, 'out', '09:00', { datetime: 'garbage' })],
			want: { 1: 'Working' }
		}
	];

	for (const c of cases) {
		test(c.name, async () => {
			workStatusMap.set(new Map([[99, 'Working']]));
			const shell = await run({ success: true, records: c.records });
			assert.deepEqual(shell.calls, [['get_record_history', { year: 2026, month: 12 }]]);
			// Rebuilt, not merged: what was there before is gone.
			assert.deepEqual(mapOf(), c.want);
			assert.deepEqual(toasts(), []);
		});
	}
});

describe('initWorkStatus on local dates', () => {
	// 08:00 on New Year's Day in Tokyo is still New Year's Eve in Los Angeles.
	const AT = Date.parse('2027-01-01T08:00:00+09:00');
	const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
	const expected = {
		'Asia/Tokyo': { args: { year: 2027, month: 1 }, map: { 1: 'Working' } },
		'America/Los_Angeles': { args: { year: 2026, month: 12 }, map: { 2: 'OnBreak' } }
	}[zone];

	test(`the month asked and today's key follow the machine's date (${zone})`, { skip: !expected && `no expectation for ${zone}` }, async () => {
		const records = [
			{ id: 1, action: 'in', date: '2027-01-01', memo: '', category_id: 1, datetime: '2027-01-01T07:55:00+09:00' },
			{ id: 2, action: 'break', date: '2026-12-31', memo: '', category_id: 2, datetime: '2026-12-31T23:00:00-08:00' }
		];
		const shell = await run({ success: true, records }, AT);
		assert.deepEqual(shell.calls, [['get_record_history', expected.args]]);
		assert.deepEqual(mapOf(), expected.map);
	});
});

describe('initWorkStatus failures keep the map', () => {
	const cases = [
		{ name: 'unsuccessful with a network cause', answer: { success: false, error: 'error sending request for url' }, toasts: [[NETWORK_TEXT, 'error', 5000]] },
		{ name: 'unsuccessful for another cause: silent', answer: { success: false, error: 'HTTP 500' }, toasts: [] },
		{ name: 'successful without records', answer: { success: true }, toasts: [] },
		{ name: 'records that are not a list', answer: { success: true, records: null }, toasts: [] },
		{
			name: 'a rejected call',
			answer: fail('HTTP 500 Internal Server Error'),
			toasts: [['ステータスの取得に失敗しました', 'error', 5000]],
			console: ['error', 'ワークステータスの初期化に失敗:', 'HTTP 500 Internal Server Error']
		},
		{
			name: 'a rejected call with a network cause',
			answer: fail('接続がタイムアウトしました'),
			toasts: [[NETWORK_TEXT, 'error', 5000]],
			console: ['error', 'ワークステータスの初期化に失敗:', '接続がタイムアウトしました']
		}
	];

	for (const c of cases) {
		test(c.name, async () => {
			const before = new Map([[7, 'OnBreak']]);
			workStatusMap.set(before);
			await run(c.answer);
			assert.equal(get(workStatusMap), before);
			assert.deepEqual(toasts(), c.toasts);
			assert.deepEqual(lines, c.console ? [c.console] : []);
		});
	}
});

describe('updateWorkStatus', () => {
	test('replaces the map by a changed copy, so subscribers hear of it', () => {
		const before = new Map([[1, 'Working']]);
		workStatusMap.set(before);
		/** @type {Map<number, string>[]} */
		const seen = [];
		const stop = workStatusMap.subscribe((m) => seen.push(m));
		updateWorkStatus(2, 'in');
		updateWorkStatus(1, 'break');
		updateWorkStatus(2, 'log');
		stop();
		assert.equal(seen.length, 4);
		assert.deepEqual(Object.fromEntries(seen[3]), { 1: 'OnBreak', 2: 'NotStarted' });
		assert.deepEqual(Object.fromEntries(before), { 1: 'Working' });
	});
});
