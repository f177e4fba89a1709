// Navigation goes through here so that plain modules (the session guard) can
// be tested without the router. The root layout installs the router's goto.

/** @typedef {(path: string, options?: { replaceState?: boolean }) => Promise<void>} Navigator */

/** @type {Navigator | null} */
let current = null;

/** @param {Navigator | null} navigator */
export function useNavigator(navigator) {
	current = navigator;
}

/**
 * @param {string} path
 * @param {{ replaceState?: boolean }} [options]
 * @returns {Promise<void>}
 */
export function navigate(path, options = {}) {
	if (!current) return Promise.reject(new Error('navigation is not ready'));
	return current(path, options);
}
