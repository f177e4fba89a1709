import { writable } from 'svelte/store';
import { invoke } from '../bridge.js';
import { dayKey, parseInstant } from '../date.js';
import { isNetworkFailure, NETWORK_FAILURE_MESSAGE, toErrorMessage } from '../errors.js';
import { toastStore } from './toast.js';

/** @typedef {'NotStarted' | 'Working' | 'OnBreak' | 'Finished'} WorkStatus */

/**
 * Each category's state today, by category id; a category that is absent has
 * not started. Only the dashboard writes it, always by replacing the map, so
 * subscribers see every change.
 * @type {import('svelte/store').Writable<Map<number, WorkStatus>>}
 */
export const workStatusMap = writable(new Map());

/**
 * @param {string} action
 * @returns {WorkStatus}
 */
export function statusForAction(action) {
	switch (action) {
		case 'in':
		case 'back':
			return 'Working';
		case 'break':
			return 'OnBreak';
		case 'out':
			return 'Finished';
		default:
			return 'NotStarted';
	}
}

/**
 * @param {Map<number, WorkStatus>} map
 * @param {number} categoryId
 * @returns {WorkStatus}
 */
export function statusOf(map, categoryId) {
	return map.get(categoryId) ?? 'NotStarted';
}

/**
 * Rebuilds the map from the last of today's records per category. Today is the
 * machine's local date, so a session begun before midnight and never ended
 * counts as not started after it. Never throws; a failed load keeps the map.
 * @returns {Promise<void>}
 */
export async function initWorkStatus() {
	try {
		// One reading of the clock for the month asked and the day kept, so they agree at midnight.
		const now = new Date();
		const reply = await invoke('get_record_history', { year: now.getFullYear(), month: now.getMonth() + 1 });
		if (!reply?.success || !Array.isArray(reply.records)) {
			if (reply?.success === false && isNetworkFailure(reply.error)) {
				toastStore.show(NETWORK_FAILURE_MESSAGE, 'error', 5000);
			}
			return;
		}
		const today = dayKey(now);
		const todays = reply.records
			.filter((record) => record?.date === today)
			.map((record) => ({ record, at: parseInstant(record.datetime) }));
		// The sort is stable: records of the same instant keep the service's order.
		// An unreadable time counts as the earliest, so it never outranks a readable one.
		const key = (/** @type {number} */ at) => (Number.isNaN(at) ? -Infinity : at);
		todays.sort((a, b) => {
			const x = key(a.at);
			const y = key(b.at);
			return x < y ? -1 : x > y ? 1 : 0;
		});
		/** @type {Map<number, WorkStatus>} */
		const next = new Map();
		for (const { record } of todays) {
			if (record.category_id == null) continue;
			next.set(record.category_id, statusForAction(record.action));
		}
		workStatusMap.set(next);
	} catch (error) {
		console.error('ワークステータスの初期化に失敗:', error);
		toastStore.show(toErrorMessage(error, 'ステータスの取得に失敗しました'), 'error', 5000);
	}
}

/**
 * Applies a just-recorded action at once, without asking the service again.
 * @param {number} categoryId
 * @param {string} action
 */
export function updateWorkStatus(categoryId, action) {
	workStatusMap.update((map) => new Map(map).set(categoryId, statusForAction(action)));
}
