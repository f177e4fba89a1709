import { get, writable } from 'svelte/store';

/**
 * @typedef {'success' | 'error' | 'info'} MessageType
 * @typedef {object} Message
 * @property {string} id
 * @property {string} text
 * @property {MessageType} type
 */

const LIFETIME_MS = 5000;

function newId() {
	return Math.random().toString(36).substring(2, 9);
}

function createMessageStore() {
	/** @type {import('svelte/store').Writable<Message | null>} */
	const current = writable(null);

	return {
		subscribe: current.subscribe,
		/**
		 * Replaces whatever is shown; the new message gets its own full lifetime.
		 * @param {string} text
		 * @param {MessageType} [type]
		 * @returns {string} the message's id
		 */
		show(text, type = 'info') {
			const id = newId();
			current.set({ id, text, type });
			setTimeout(() => {
				// An older message's timer must not clear the one that replaced it.
				if (get(current)?.id === id) current.set(null);
			}, LIFETIME_MS);
			return id;
		},
		hide() {
			current.set(null);
		}
	};
}

export const messageStore = createMessageStore();
