// The category list and the only code that writes it. The dashboard, the
// history dialogs and the category page all read from here.
import { derived, writable } from 'svelte/store';

import { invoke } from '../bridge.js';
import { errorText, toErrorMessage } from '../errors.js';
import { toastStore } from './toast.js';

/**
 * @typedef {'duration' | 'one_shot'} CategoryType
 * @typedef {object} Category
 * @property {number} id
 * @property {string} [user_id]
 * @property {string} name
 * @property {string | null} color
 * @property {number} sort_order
 * @property {CategoryType} category_type
 * @property {string | null} unit
 * @property {string} [created_at]
 * @property {string} [updated_at]
 */

/**
 * The command's reply, or `{ success: false, message }` when the call itself failed.
 * @typedef {object} CategoryResult
 * @property {boolean} success
 * @property {Category | null} [category]
 * @property {Category[] | null} [categories]
 * @property {string | null} [message]
 * @property {string | null} [error]
 */

const ERROR_TOAST_MS = 5000;

/** @type {import('svelte/store').Writable<Category[]>} */
export const categories = writable([]);

export const durationCategories = derived(categories, (list) => list.filter((c) => c.category_type === 'duration'));

export const oneShotCategories = derived(categories, (list) => list.filter((c) => c.category_type === 'one_shot'));

/** @param {string} text */
function errorToast(text) {
	toastStore.show(text, 'error', ERROR_TOAST_MS);
}

/**
 * A reply with success false carries the service's failure text in `error`.
 * @param {CategoryResult | undefined} reply
 * @param {string} fallback
 */
function refusedToast(reply, fallback) {
	errorToast(toErrorMessage(reply?.error, fallback));
}

/**
 * @param {string} prefix
 * @param {string} fallback
 * @param {unknown} error
 * @returns {CategoryResult}
 */
function failedCall(prefix, fallback, error) {
	console.error(prefix, error);
	errorToast(toErrorMessage(error, fallback));
	return { success: false, message: errorText(error) };
}

/** Reloads the list; a failed reload keeps the one already shown. */
export async function fetchCategories() {
	try {
		/** @type {CategoryResult} */
		const reply = await invoke('get_categories');
		if (reply?.success) {
			if (reply.categories) categories.set(reply.categories);
		} else {
			refusedToast(reply, 'カテゴリーの取得に失敗しました');
		}
	} catch (error) {
		failedCall('カテゴリー取得エラー:', 'カテゴリーの取得に失敗しました', error);
	}
}

/**
 * @param {string} name
 * @param {CategoryType} categoryType
 * @param {string | null} [color]
 * @param {number} [sortOrder]
 * @param {string | null} [unit]
 * @returns {Promise<CategoryResult>}
 */
export async function createCategory(name, categoryType, color, sortOrder, unit) {
	const fallback = 'カテゴリーの作成に失敗しました';
	try {
		/** @type {CategoryResult} */
		const reply = await invoke('create_category', {
			name,
			categoryType,
			color: color ?? null,
			sortOrder: sortOrder ?? 0,
			unit: unit || null
		});
		if (reply?.success) await fetchCategories();
		else refusedToast(reply, fallback);
		return reply;
	} catch (error) {
		return failedCall('カテゴリー作成エラー:', fallback, error);
	}
}

/**
 * Arguments left out (undefined) are not sent. The command itself wants name,
 * color and sortOrder, so callers pass them all.
 * @param {number} id
 * @param {string} [name]
 * @param {string | null} [color]
 * @param {number} [sortOrder]
 * @param {string | null} [unit]
 * @returns {Promise<CategoryResult>}
 */
export async function updateCategory(id, name, color, sortOrder, unit) {
	const fallback = 'カテゴリーの更新に失敗しました';
	/** @type {Record<string, unknown>} */
	const args = { id };
	if (name !== undefined) args.name = name;
	if (color !== undefined) args.color = color;
	if (sortOrder !== undefined) args.sortOrder = sortOrder;
	if (unit !== undefined) args.unit = unit || null;
	try {
		/** @type {CategoryResult} */
		const reply = await invoke('update_category', args);
		if (reply?.success) await fetchCategories();
		else refusedToast(reply, fallback);
		return reply;
	} catch (error) {
		return failedCall('カテゴリー更新エラー:', fallback, error);
	}
}

/**
 * A successful delete drops the row here rather than reloading the list.
 * @param {number} id
 * @returns {Promise<CategoryResult>}
 */
export async function deleteCategory(id) {
	const fallback = 'カテゴリーの削除に失敗しました';
	try {
		/** @type {CategoryResult} */
		const reply = await invoke('delete_category', { id });
		if (reply?.success) categories.update((list) => list.filter((c) => c.id !== id));
		else refusedToast(reply, fallback);
		return reply;
	} catch (error) {
		return failedCall('カテゴリー削除エラー:', fallback, error);
	}
}
