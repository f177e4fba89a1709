// Calendar days and instants. Day keys ("YYYY-MM-DD") name local calendar
// dates; their numbers are read directly, never through Date's UTC parsing of
// "YYYY-MM-DD", which lands on the previous day west of Greenwich. Records are
// written in UTC+9, whatever the machine's zone.

export const JST_OFFSET_MS = 9 * 3600 * 1000;

/** @param {number} n */
export const pad2 = (n) => String(n).padStart(2, '0');

/**
 * The local calendar date of `date` as a day key.
 * @param {Date} [date]
 */
export function dayKey(date = new Date()) {
	return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/**
 * The numbers of a day key, or null when it is not one.
 * @param {string} key
 * @returns {{ year: number, month: number, day: number } | null} month 1-12
 */
export function keyParts(key) {
	const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(key));
	if (!m) return null;
	const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
	if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month - 1)) return null;
	return { year, month, day };
}

/**
 * Local midnight of a day key, or null.
 * @param {string} key
 */
export function keyToLocalDate(key) {
	const p = keyParts(key);
	return p ? new Date(p.year, p.month - 1, p.day) : null;
}

/**
 * The weekday of a day key, Sunday = 0; the same in every time zone. NaN when
 * the key is not one.
 * @param {string} key
 */
export function weekdayOfKey(key) {
	const p = keyParts(key);
	return p ? new Date(Date.UTC(p.year, p.month - 1, p.day)).getUTCDay() : NaN;
}

/**
 * The same local time `n` calendar days later (earlier when negative). Steps
 * by calendar day, so days of 23 or 25 hours count as one.
 * @param {Date} date
 * @param {number} n
 */
export function addDays(date, n) {
	return new Date(date.getFullYear(), date.getMonth(), date.getDate() + n, date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds());
}

/**
 * @param {number} year
 * @param {number} month0 0 for January
 */
export function daysInMonth(year, month0) {
	return new Date(Date.UTC(year, month0 + 1, 0)).getUTCDate();
}

/**
 * Milliseconds since the epoch of a date-time text; NaN when unreadable.
 * @param {unknown} text
 */
export function parseInstant(text) {
	return typeof text === 'string' ? Date.parse(text) : NaN;
}

/**
 * The wall-clock parts of an instant in UTC+9.
 * @param {number} instant milliseconds since the epoch
 * @returns {{ year: number, month: number, day: number, hour: number, minute: number, second: number }} month 1-12
 */
export function jstParts(instant) {
	const d = new Date(instant + JST_OFFSET_MS);
	return {
		year: d.getUTCFullYear(),
		month: d.getUTCMonth() + 1,
		day: d.getUTCDate(),
		hour: d.getUTCHours(),
		minute: d.getUTCMinutes(),
		second: d.getUTCSeconds()
	};
}
