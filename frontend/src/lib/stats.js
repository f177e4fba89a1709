// Activity figures of the dashboard: records per day, the streak, the current
// week and the month calendar's shape. Days are local calendar dates (day
// keys); stepping between them goes by calendar day, never by 24 hours, so a
// 23- or 25-hour day in a DST zone is still one day.
import { addDays, dayKey, daysInMonth, pad2 } from './date.js';

/**
 * Records per day key. A map without a prototype, so that no service text
 * can name one of Object's own members.
 * @typedef {Record<string, number>} ActionCounts
 */

/**
 * @typedef {object} ActivityStats
 * @property {number} currentStreak
 * @property {boolean[]} weeklyRecords Monday first
 */

/** @returns {ActionCounts} */
export function emptyCounts() {
	return Object.create(null);
}

/**
 * Every record counts once on its own `date`, whatever its action.
 * @param {ReadonlyArray<{ date?: unknown }>} records
 * @returns {ActionCounts}
 */
export function countByDay(records) {
	const counts = emptyCounts();
	for (const record of records) {
		const key = record?.date;
		if (typeof key !== 'string') continue;
		counts[key] = (Object.hasOwn(counts, key) ? counts[key] : 0) + 1;
	}
	return counts;
}

/**
 * The number of records on `key`, 0 when there are none.
 * @param {ActionCounts | null | undefined} counts
 * @param {string} key
 */
export function countOn(counts, key) {
	if (!counts || !Object.hasOwn(counts, key)) return 0;
	const n = counts[key];
	return typeof n === 'number' && n > 0 ? n : 0;
}

/**
 * Noon of the local day of `now`: a time every local day has, whatever its
 * DST change, to step from.
 * @param {Date} now
 */
function localNoon(now) {
	return new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
}

/**
 * Consecutive days with records ending today, or ending yesterday while today
 * has none yet (the day is not over).
 * @param {ActionCounts} counts
 * @param {Date} now
 */
export function currentStreak(counts, now) {
	let day = localNoon(now);
	if (countOn(counts, dayKey(day)) === 0) day = addDays(day, -1);
	let streak = 0;
	while (countOn(counts, dayKey(day)) > 0) {
		streak += 1;
		day = addDays(day, -1);
	}
	return streak;
}

/**
 * Whether each day of the week of `now`, Monday to Sunday, has records.
 * @param {ActionCounts} counts
 * @param {Date} now
 * @returns {boolean[]}
 */
export function weeklyRecords(counts, now) {
	const noon = localNoon(now);
	const monday = addDays(noon, -((noon.getDay() + 6) % 7));
	return Array.from({ length: 7 }, (_, i) => countOn(counts, dayKey(addDays(monday, i))) > 0);
}

/**
 * @param {ActionCounts} counts
 * @param {Date} now
 * @returns {ActivityStats}
 */
export function activityStats(counts, now) {
	return { currentStreak: currentStreak(counts, now), weeklyRecords: weeklyRecords(counts, now) };
}

/**
 * The month calendar's shape: its days, and the empty squares before the 1st
 * in a week that starts on Monday.
 * @param {number} year
 * @param {number} month0 0 for January
 * @returns {{ days: number, blanks: number }}
 */
export function heatmapLayout(year, month0) {
	const weekday = new Date(Date.UTC(year, month0, 1)).getUTCDay();
	return { days: daysInMonth(year, month0), blanks: (weekday + 6) % 7 };
}

/**
 * The day key of a day of a month, from its numbers alone.
 * @param {number} year
 * @param {number} month0 0 for January
 * @param {number} day
 */
export function monthDayKey(year, month0, day) {
	return `${String(year).padStart(4, '0')}-${pad2(month0 + 1)}-${pad2(day)}`;
}

/**
 * The colour step of a day: 0, 1, 2, or 3 for three records and more.
 * @param {number | undefined} count
 * @returns {0 | 1 | 2 | 3}
 */
export function level(count) {
	if (!(typeof count === 'number' && count >= 1)) return 0;
	if (count >= 3) return 3;
	return count >= 2 ? 2 : 1;
}
