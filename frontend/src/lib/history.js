// The history page's rules without the page: day groups, headings, action
// labels and choices, the value field's reading and the failure texts.
import { keyParts, weekdayOfKey } from './date.js';
import { NETWORK_FAILURE_MESSAGE, isNetworkFailure, toErrorMessage } from './errors.js';
import { toastStore } from './stores/toast.js';

/** @typedef {{ id: number, action: string, date: string, datetime: string, memo?: string,
 *   category_id?: number, category_name?: string, category_type?: string, category_color?: string,
 *   unit?: string, value?: number }} HistoryRecord */

/** The history's wording: "log" reads "ログ" here, not the dashboard's "記録". */
export const ACTION_LABELS = Object.freeze({ in: '開始', break: '休憩開始', back: '休憩終了', out: '終了', log: 'ログ' });

/** @param {string} action */
export function actionLabel(action) {
	return Object.hasOwn(ACTION_LABELS, action) ? ACTION_LABELS[/** @type {keyof typeof ACTION_LABELS} */ (action)] : action;
}

// Whole class names, so the style sheet generator finds them.
const BADGES = Object.freeze({
	in: 'bg-green-500',
	break: 'bg-orange-500',
	back: 'bg-teal-500',
	out: 'bg-red-500',
	log: 'bg-purple-500'
});

/** The badge background of an action (the text is white on all of them). */
export function badgeClass(/** @type {string} */ action) {
	return Object.hasOwn(BADGES, action) ? BADGES[/** @type {keyof typeof BADGES} */ (action)] : 'bg-gray-500';
}

export const ALL_ACTIONS = Object.freeze(['in', 'break', 'back', 'out', 'log']);
const DURATION_ACTIONS = Object.freeze(['in', 'break', 'back', 'out']);
const ONE_SHOT_ACTIONS = Object.freeze(['log']);

/**
 * The actions a dialog offers for a category type; no category (or an
 * unknown type) offers all five.
 * @param {string | null | undefined} type
 * @returns {readonly string[]}
 */
export function actionChoices(type) {
	if (type === 'duration') return DURATION_ACTIONS;
	if (type === 'one_shot') return ONE_SHOT_ACTIONS;
	return ALL_ACTIONS;
}

/**
 * The action after the category (of type `type`) was chosen: kept while the
 * new category allows it, otherwise its first choice.
 * @param {string} action
 * @param {string | null | undefined} type
 */
export function actionForCategory(action, type) {
	const choices = actionChoices(type);
	return action && !choices.includes(action) ? choices[0] : action;
}

/**
 * Records grouped by their day key, newest day first (keys compare as
 * texts); inside a day the reply's order is kept.
 * @param {HistoryRecord[]} records
 * @returns {{ key: string, records: HistoryRecord[] }[]}
 */
export function groupByDay(records) {
	/** @type {Map<string, HistoryRecord[]>} */
	const days = new Map();
	for (const record of records) {
		const key = String(record.date ?? '');
		const list = days.get(key);
		if (list) list.push(record);
		else days.set(key, [record]);
	}
	return [...days.entries()]
		.sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
		.map(([key, list]) => ({ key, records: list }));
}

const WEEKDAYS = ['日', '月', '火', '水', '木', '金', '土'];

/**
 * "1/5 (金)" for "2024-01-05", read from the key's own numbers so that the
 * heading names that calendar date in every time zone. A key that is not one
 * is shown as it is.
 * @param {string} key
 */
export function dayHeading(key) {
	const p = keyParts(key);
	if (!p) return key;
	return `${p.month}/${p.day} (${WEEKDAYS[weekdayOfKey(key)]})`;
}

/**
 * The value field's text as a number: null when empty or not a decimal
 * number. Number("") would be 0, so emptiness is tested first.
 * @param {unknown} text
 * @returns {number | null}
 */
export function parseValue(text) {
	const t = String(text ?? '').trim();
	if (t === '' || !/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return null;
	const n = Number(t);
	return Number.isFinite(n) ? n : null;
}

// One formatter each, made on first use: toLocaleTimeString with options builds
// a new one per call, far too slow for a month of a few thousand rows.
/** @type {Intl.DateTimeFormat | undefined} */
let timeFormat;
/** @type {Intl.DateTimeFormat | undefined} */
let dateTimeFormat;

/**
 * A record's time of day in local time, "09:05"; empty when unreadable.
 * @param {string} datetime
 */
export function timeOfDay(datetime) {
	const d = new Date(datetime);
	if (Number.isNaN(d.getTime())) return '';
	timeFormat ??= new Intl.DateTimeFormat('ja-JP', { hour: '2-digit', minute: '2-digit' });
	return timeFormat.format(d);
}

/**
 * A record's date and time in local time, "2024/01/05 09:05"; empty when unreadable.
 * @param {string} datetime
 */
export function dateTimeText(datetime) {
	const d = new Date(datetime);
	if (Number.isNaN(d.getTime())) return '';
	dateTimeFormat ??= new Intl.DateTimeFormat('ja-JP', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
	return dateTimeFormat.format(d);
}

/**
 * What a reply with success false shows: the network wording when its text
 * names a network failure, else its own text, else the fallback.
 * @param {unknown} text the reply's `message` (dialogs) or `error` (the month)
 * @param {string} fallback
 */
export function replyFailureText(text, fallback) {
	if (text && isNetworkFailure(text)) return NETWORK_FAILURE_MESSAGE;
	return typeof text === 'string' && text !== '' ? text : fallback;
}

/**
 * One press of a record dialog's confirm button, after its own checks: runs
 * `call`; a reply with success runs `onSuccess`; a failed reply (its text, or
 * `failed`) and a rejected call (logged after `logPrefix`, then its text, or
 * `rejected`) go to `setError` and an error toast.
 * @param {() => Promise<any>} call
 * @param {{ failed: string, logPrefix: string, rejected: string, onSuccess: () => void, setError: (text: string) => void }} how
 */
export async function submitRecordCommand(call, { failed, logPrefix, rejected, onSuccess, setError }) {
	/** @param {string} message */
	const fail = (message) => {
		setError(message);
		toastStore.show(message, 'error', 5000);
	};
	try {
		const reply = await call();
		if (reply?.success) {
			onSuccess();
			return;
		}
		fail(replyFailureText(reply?.message, failed));
	} catch (e) {
		console.error(logPrefix, e);
		fail(toErrorMessage(e, rejected));
	}
}

/** The three years offered: this one and the two before. */
export function yearChoices(/** @type {Date} */ now = new Date()) {
	const y = now.getFullYear();
	return [y, y - 1, y - 2];
}

/** @param {number} year @param {number} month 1-12 */
export function emptyMonthText(year, month) {
	return `${year}年${month}月の記録はありません`;
}
