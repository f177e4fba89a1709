// Shared fakes for the unit suites: a scripted native shell on a window that
// records the auth:* events, and a console recorder.
import { mock } from 'node:test';

const FAIL = Symbol('fail');

/**
 * A scripted rejection: the shell rejects with exactly this value.
 * @param {unknown} error
 */
export function fail(error) {
	return { [FAIL]: error };
}

export const WINDOW_EVENTS = [
	'auth:security-lockout',
	'auth:token-refreshed',
	'auth:security-violation',
	'auth:reauth-required',
	'auth:network-error',
	'auth:network-status-update'
];

/**
 * Installs globalThis.window with a fake shell. `answers` maps a command to its
 * value, to fail(x), or to a function of the arguments giving either.
 * Unscripted commands reject, so a stray call shows up in `calls` and fails loudly.
 * @param {Record<string, unknown>} [answers]
 * @param {{ listen?: (event: string) => Promise<() => void> }} [options]
 */
export function installShell(answers = {}, options = {}) {
	/** @type {[string, Record<string, unknown>][]} */
	const calls = [];
	/** @type {[string, (e: object) => void][]} */
	const listeners = [];
	/** @type {[string, unknown][]} */
	const events = [];

	const win = new EventTarget();
	for (const name of WINDOW_EVENTS) {
		win.addEventListener(name, (event) => events.push([name, /** @type {CustomEvent} */ (event).detail]));
	}
	/** @type {any} */ (win).__WENDREL__ = {
		invoke(cmd, args) {
			calls.push([cmd, args]);
			if (!(cmd in answers)) return Promise.reject(`unscripted command ${cmd}`);
			let answer = answers[cmd];
			if (typeof answer === 'function') answer = answer(args);
			if (answer && typeof answer === 'object' && FAIL in answer) return Promise.reject(answer[FAIL]);
			return Promise.resolve(answer);
		},
		listen(event, handler) {
			listeners.push([event, handler]);
			return options.listen ? options.listen(event) : Promise.resolve(() => {});
		}
	};
	globalThis.window = /** @type {any} */ (win);

	return {
		calls,
		events,
		listeners,
		/** Command names in call order. */
		commands: () => calls.map(([cmd]) => cmd),
		/**
		 * Delivers a desktop event to every handler registered for it.
		 * @param {string} name
		 * @param {unknown} payload
		 */
		emit(name, payload) {
			listeners.filter(([event]) => event === name).forEach(([, handler], id) => handler({ event: name, id, payload }));
		}
	};
}

/**
 * Replaces console.log/info/warn/error for the rest of the test (or until
 * mock.restoreAll) and records every call as [level, ...args].
 * @param {{ mock: typeof mock }} [context] a test context, so the mocks end with it
 */
export function recordConsole(context = { mock }) {
	/** @type {unknown[][]} */
	const lines = [];
	for (const level of ['log', 'info', 'warn', 'error']) {
		context.mock.method(console, level, (...args) => {
			// node's own process warnings (the fake timers are experimental) arrive
			// through console.error a tick later; they are not the app's lines.
			if (typeof args[0] === 'string' && args[0].startsWith('(node:')) return;
			lines.push([level, ...args]);
		});
	}
	return lines;
}

/** Lets every pending promise chain run (setImmediate is never faked here). */
export function flush() {
	return new Promise((resolve) => setImmediate(resolve));
}
