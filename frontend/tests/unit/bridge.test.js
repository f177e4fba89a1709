import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// Imported before any window exists: the module must not capture the global at load.
import { invoke, listen } from '../../src/lib/bridge.js';

/** A stand-in for what the shell injects, recording what it was asked. */
function fakeShell({ result = undefined, error = undefined } = {}) {
	const calls = { invoke: [], listen: [], unlisten: [] };
	const shell = {
		calls,
		invoke(cmd, args) {
			calls.invoke.push([cmd, args]);
			return error === undefined ? Promise.resolve(result) : Promise.reject(error);
		},
		listen(event, handler) {
			calls.listen.push([event, handler]);
			const id = 41 + calls.listen.length;
			return Promise.resolve(() => calls.unlisten.push(id));
		}
	};
	return shell;
}

afterEach(() => {
	delete globalThis.window;
});

describe('invoke', () => {
	test('passes cmd and args through and resolves with the value', async () => {
		const shell = fakeShell({ result: { id: 7 } });
		globalThis.window = { __WENDREL__: shell };

		assert.deepEqual(await invoke('entry.start', { project: 'x', at: 0 }), { id: 7 });
		await invoke('state.get');

		assert.deepEqual(shell.calls.invoke, [
			['entry.start', { project: 'x', at: 0 }],
			['state.get', {}]
		]);
	});

	test('a shell rejection arrives as the same plain string', async () => {
		globalThis.window = { __WENDREL__: fakeShell({ error: 'no such project' }) };
		await assert.rejects(invoke('entry.start', {}), (err) => err === 'no such project');
	});

	test('a synchronous throw from the shell becomes a rejection', async () => {
		globalThis.window = {
			__WENDREL__: {
				invoke() {
					throw 'boom';
				}
			}
		};
		await assert.rejects(invoke('x'), (err) => err === 'boom');
	});

	for (const [name, win] of [
		['no window', undefined],
		['window without the bridge', {}]
	]) {
		test(`rejects when the bridge is missing (${name})`, async () => {
			if (win) globalThis.window = win;
			await assert.rejects(invoke('state.get'), (err) => err === 'native bridge unavailable');
		});
	}
});

describe('listen', () => {
	test('registers the handler and stops its own listener once', async () => {
		const shell = fakeShell();
		globalThis.window = { __WENDREL__: shell };
		const handler = () => {};

		const stopA = await listen('tick', handler);
		const stopB = await listen('entry.changed', handler);
		assert.deepEqual(shell.calls.listen, [
			['tick', handler],
			['entry.changed', handler]
		]);

		stopB();
		stopB();
		stopA();
		assert.deepEqual(shell.calls.unlisten, [43, 42]);
	});

	test('unlisten goes to the shell that registered, even if the global changes', async () => {
		const first = fakeShell();
		globalThis.window = { __WENDREL__: first };
		const stop = await listen('tick', () => {});
		globalThis.window = { __WENDREL__: fakeShell() };
		stop();
		assert.deepEqual(first.calls.unlisten, [42]);
	});

	test('without the bridge it resolves to a no-op unlisten', async () => {
		const stop = await listen('tick', () => {});
		assert.equal(typeof stop, 'function');
		assert.doesNotThrow(stop);
	});
});
