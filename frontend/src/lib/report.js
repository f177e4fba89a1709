// The monthly report: working time per duration category from the raw
// "in"/"break"/"back"/"out" records of each day, and the sum of the values of
// each one-shot category. A session is counted only when it is closed by an
// "out" on the same day; one left open (or crossing midnight) counts nothing
// and marks its day incomplete.
import { categoryColor } from './color.js';
import { parseInstant } from './date.js';

const MINUTE_MS = 60_000;

/**
 * @typedef {{ id?: number, action: string, date?: string, datetime?: string, memo?: string,
 *   category_id?: number | null, category_name?: string | null, category_type?: string | null,
 *   category_color?: string | null, unit?: string | null, value?: number | null }} HistoryRecord
 * @typedef {{ date: string, totalMinutes: number, sessionCount: number, hasIncomplete: boolean }} DaySessionSummary
 * @typedef {{ categoryId: number, categoryName: string, categoryType: string, categoryColor: string,
 *   unit?: string | null, totalValue: number, activeDays?: number,
 *   dailySessions?: DaySessionSummary[] }} CategorySummary
 */

/**
 * The worked time of one category on one day. `dayRecords` are in time order.
 * Records whose `datetime` cannot be read are skipped.
 * @param {HistoryRecord[]} dayRecords
 * @returns {DaySessionSummary}
 */
export function computeDaySessions(dayRecords) {
	/** @type {'idle' | 'working' | 'on_break'} */
	let state = 'idle';
	// Milliseconds are whole numbers, so the sums stay exact and the day is
	// rounded to minutes once.
	let workedMs = 0;
	let sessionCount = 0;
	let hasIncomplete = false;
	/** @type {number | null} */
	let sessionStart = null;
	/** @type {number | null} */
	let breakStart = null;
	let breakMs = 0;

	for (const record of dayRecords) {
		const at = parseInstant(record.datetime);
		if (!Number.isFinite(at)) continue;
		switch (record.action) {
			case 'in':
				// A second "in" drops the open session.
				if (state !== 'idle') hasIncomplete = true;
				state = 'working';
				sessionStart = at;
				breakStart = null;
				breakMs = 0;
				break;
			case 'break':
				if (state === 'working') {
					state = 'on_break';
					breakStart = at;
				}
				break;
			case 'back':
				if (state === 'on_break' && breakStart !== null) {
					breakMs += at - breakStart;
					breakStart = null;
					state = 'working';
				}
				break;
			case 'out':
				if (state !== 'idle' && sessionStart !== null) {
					if (state === 'on_break' && breakStart !== null) breakMs += at - breakStart;
					workedMs += Math.max(0, at - sessionStart - breakMs);
					sessionCount += 1;
					state = 'idle';
					sessionStart = null;
					breakStart = null;
					breakMs = 0;
				}
				break;
			default:
				break;
		}
	}
	if (state !== 'idle') hasIncomplete = true;

	return {
		date: dayRecords[0]?.date ?? '',
		// Math.round takes halves upward, as the report wants.
		totalMinutes: Math.round(workedMs / MINUTE_MS),
		sessionCount,
		hasIncomplete
	};
}

/**
 * Records in time order; equal instants keep their order, and records whose
 * `datetime` cannot be read go last.
 * @param {HistoryRecord[]} records
 */
function byInstant(records) {
	return records
		.map((record, index) => {
			const at = parseInstant(record.datetime);
			return { record, index, at: Number.isFinite(at) ? at : Infinity };
		})
		.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : a.index - b.index))
		.map((entry) => entry.record);
}

/**
 * @template T
 * @param {T[]} items
 * @param {(item: T) => unknown} keyOf
 * @returns {Map<unknown, T[]>} groups in the order their keys first occur
 */
function groupBy(items, keyOf) {
	const groups = new Map();
	for (const item of items) {
		const key = keyOf(item);
		const group = groups.get(key);
		if (group) group.push(item);
		else groups.set(key, [item]);
	}
	return groups;
}

/**
 * One summary per category of the month's records, in the order the
 * categories first occur. Records without a category or a type are left out.
 * @param {HistoryRecord[]} records
 * @returns {CategorySummary[]}
 */
export function summarizeByCategory(records) {
	const kept = (records ?? []).filter((r) => r && r.category_id != null && r.category_type != null);
	/** @type {CategorySummary[]} */
	const summaries = [];
	for (const [categoryId, group] of groupBy(kept, (r) => r.category_id)) {
		const first = group[0];
		const common = {
			categoryId: /** @type {number} */ (categoryId),
			categoryName: first.category_name || 'Unknown',
			categoryType: /** @type {string} */ (first.category_type),
			categoryColor: categoryColor(first.category_color, '#888888'),
			unit: first.unit
		};
		if (first.category_type === 'one_shot') {
			let totalValue = 0;
			for (const r of group) {
				// 0 is a value too.
				if (r.action === 'log' && typeof r.value === 'number') totalValue += r.value;
			}
			summaries.push({ ...common, totalValue });
		} else if (first.category_type === 'duration') {
			const dailySessions = [...groupBy(group, (r) => r.date).values()].map((day) => computeDaySessions(byInstant(day)));
			summaries.push({
				...common,
				totalValue: dailySessions.reduce((sum, d) => sum + d.totalMinutes, 0),
				activeDays: dailySessions.filter((d) => d.totalMinutes > 0).length,
				dailySessions
			});
		}
	}
	return summaries;
}

/**
 * Whole minutes as hours and minutes: 0分, 1時間, 2時間15分.
 * @param {number} minutes
 */
export function formatMinutes(minutes) {
	const hours = Math.floor(minutes / 60);
	const rest = minutes % 60;
	if (hours === 0) return `${rest}分`;
	if (rest === 0) return `${hours}時間`;
	return `${hours}時間${rest}分`;
}

/**
 * A one-shot total in plain number form (no grouping). Sums of decimals carry
 * binary noise (0.1 + 0.2 = 0.30000000000000004); twelve significant digits
 * drop it and keep everything a person types.
 * @param {number} value
 */
export function formatTotal(value) {
	return String(Number.isFinite(value) ? Number(value.toPrecision(12)) : value);
}
