// The only place the front end touches the native shell. The shell injects
// window.__WENDREL__ before the page scripts run, but we still look it up per
// call so tests (and a page opened in a plain browser) can work without it.

/**
 * @typedef {object} NativeBridge
 * @property {(cmd: string, args: Record<string, unknown>) => Promise<unknown>} invoke
 *   resolves with the command's value, rejects with a plain error string
 * @property {(event: string, handler: (event: NativeEvent) => void) => Promise<() => void>} listen
 *   resolves with the function that stops listening
 */

/**
 * @typedef {object} NativeEvent
 * @property {string} event
 * @property {number} id
 * @property {unknown} payload
 */

/** @returns {NativeBridge | undefined} */
function native() {
	return typeof window === 'undefined' ? undefined : /** @type {any} */ (window).__WENDREL__;
}

/**
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<any>}
 */
export function invoke(cmd, args = {}) {
	const shell = native();
	if (!shell) return Promise.reject('native bridge unavailable');
	// new Promise turns a synchronous throw from the shell into a rejection.
	return new Promise((resolve) => resolve(shell.invoke(cmd, args)));
}

/**
 * @param {string} event
 * @param {(event: NativeEvent) => void} handler
 * @returns {Promise<() => void>} call it to stop listening; calling it twice is harmless
 */
export async function listen(event, handler) {
	const shell = native();
	if (!shell) return () => {};
	const stop = await shell.listen(event, handler);
	let active = true;
	return () => {
		if (!active) return;
		active = false;
		stop();
	};
}
