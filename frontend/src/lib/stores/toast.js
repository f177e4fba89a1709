import { get, writable } from 'svelte/store';

/**
 * @typedef {'success' | 'error' | 'warning' | 'info'} ToastType
 * @typedef {object} Toast
 * @property {string} id
 * @property {string} message
 * @property {ToastType} type
 * @property {number} duration milliseconds until it removes itself; 0 or less keeps it
 */

/** Seven base-36 digits: enough to tell apart the few toasts on screen at once. */
function newId() {
	return Math.random().toString(36).substring(2, 9);
}

function createToastStore() {
	/** @type {import('svelte/store').Writable<Toast[]>} */
	const list = writable([]);

	/** @param {string} id */
	function dismiss(id) {
		// A toast's own timer may fire after it was closed or cleared: leave the list alone then.
		if (!get(list).some((toast) => toast.id === id)) return;
		list.update((toasts) => toasts.filter((toast) => toast.id !== id));
	}

	return {
		subscribe: list.subscribe,
		/**
		 * @param {string} message
		 * @param {ToastType} [type]
		 * @param {number} [duration]
		 * @returns {string} the new toast's id
		 */
		show(message, type = 'info', duration = 3000) {
			const id = newId();
			list.update((toasts) => [...toasts, { id, message, type, duration }]);
			if (duration > 0) setTimeout(() => dismiss(id), duration);
			return id;
		},
		dismiss,
		clear() {
			list.set([]);
		}
	};
}

export const toastStore = createToastStore();
