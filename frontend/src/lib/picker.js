// The arithmetic of the date-time picker. Records are written in UTC+9, so the
// picker reads a value's date and time in UTC+9 too, whatever the machine's
// zone: changing only the minute then never moves a record by the zone
// difference.
import { jstParts, pad2, parseInstant } from './date.js';

/**
 * @typedef {{ year: number, month: number, day: number }} DateParts month 1-12
 * @typedef {DateParts & { hour: number, minute: number }} ValueParts
 */

/**
 * The date and time of a value in UTC+9, or null when it cannot be read.
 * @param {unknown} value a date-time text such as a record's `datetime`
 * @returns {ValueParts | null}
 */
export function valueParts(value) {
	const at = parseInstant(value);
	if (!Number.isFinite(at)) return null;
	const { year, month, day, hour, minute } = jstParts(at);
	return { year, month, day, hour, minute };
}

/**
 * What an hour or minute field holds: its number, `fallback` when the field
 * is empty, or null when the text is not a whole number from 0 to `max`.
 * "0" is a number, not an empty field.
 * @param {unknown} text
 * @param {number} max 23 for hours, 59 for minutes
 * @param {number} fallback
 */
export function fieldNumber(text, max, fallback) {
	const t = String(text ?? '').trim();
	if (t === '') return fallback;
	if (!/^\d+$/.test(t)) return null;
	const n = Number(t);
	return n <= max ? n : null;
}

/**
 * The text the picker hands out: "YYYY-MM-DDTHH:MM:00+09:00".
 * @param {DateParts} date
 * @param {number} hour
 * @param {number} minute
 */
export function formatOutput(date, hour, minute) {
	return `${String(date.year).padStart(4, '0')}-${pad2(date.month)}-${pad2(date.day)}T${pad2(hour)}:${pad2(minute)}:00+09:00`;
}

/**
 * The new value from a date and the two field texts; an empty field stands for
 * the value's own hour or minute (midnight when the value has none).
 * `hour` or `minute` is null when that field was refused, and then `text` is null.
 * @param {DateParts | null} date
 * @param {unknown} hourText
 * @param {unknown} minuteText
 * @param {ValueParts | null} parts the current value's parts
 * @returns {{ text: string | null, hour: number | null, minute: number | null }}
 */
export function pickerOutput(date, hourText, minuteText, parts) {
	const hour = fieldNumber(hourText, 23, parts?.hour ?? 0);
	const minute = fieldNumber(minuteText, 59, parts?.minute ?? 0);
	const text = date && hour !== null && minute !== null ? formatOutput(date, hour, minute) : null;
	return { text, hour, minute };
}
