import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

import { toastStore } from '../../src/lib/stores/toast.js';
import { messageStore } from '../../src/lib/stores/message.js';

beforeEach(() => {
	mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
});
afterEach(() => {
	toastStore.clear();
	messageStore.hide();
	mock.timers.reset();
});

/** @param {import('svelte/store').Readable<any>} store */
function recordValues(store) {
	/** @type {any[]} */
	const values = [];
	const stop = store.subscribe((value) => values.push(value));
	values.length = 0; // drop the value current at subscription
	return { values, stop };
}

const messages = () => get(toastStore).map((/** @type {any} */ toast) => toast.message);

describe('toastStore', () => {
	test('defaults: info for 3000 ms, with a short base-36 id', () => {
		const id = toastStore.show('保存しました');
		assert.match(id, /^[0-9a-z]{1,7}$/);
		assert.deepEqual(get(toastStore), [{ id, message: '保存しました', type: 'info', duration: 3000 }]);
		mock.timers.tick(2999);
		assert.equal(get(toastStore).length, 1);
		mock.timers.tick(1);
		assert.deepEqual(get(toastStore), []);
	});

	for (const duration of [0, -1]) {
		test(`duration ${duration} stays until dismissed`, () => {
			const id = toastStore.show('残ります', 'warning', duration);
			mock.timers.tick(24 * 60 * 60 * 1000);
			assert.deepEqual(messages(), ['残ります']);
			toastStore.dismiss(id);
			assert.deepEqual(get(toastStore), []);
		});
	}

	test('three toasts stand in the order raised; each timer removes only its own', () => {
		toastStore.show('一', 'success', 3000);
		const second = toastStore.show('二', 'error', 0);
		toastStore.show('三', 'info', 5000);
		assert.deepEqual(messages(), ['一', '二', '三']);

		toastStore.dismiss(second);
		assert.deepEqual(messages(), ['一', '三']);
		mock.timers.tick(3000);
		assert.deepEqual(messages(), ['三']);
		mock.timers.tick(2000);
		assert.deepEqual(messages(), []);
	});

	test('an unknown id, or a timer firing after clear, changes nothing', () => {
		toastStore.show('消えます', 'info', 1000);
		toastStore.clear();
		const keep = toastStore.show('残ります', 'info', 0);
		const { values, stop } = recordValues(toastStore);

		toastStore.dismiss('nosuch');
		mock.timers.tick(1000);
		stop();

		assert.deepEqual(values, []);
		assert.deepEqual(get(toastStore).map((/** @type {any} */ t) => t.id), [keep]);
	});
});

describe('messageStore', () => {
	test('default type info; the message clears itself after 5000 ms', () => {
		const id = messageStore.show('記録しました');
		assert.deepEqual(get(messageStore), { id, text: '記録しました', type: 'info' });
		mock.timers.tick(4999);
		assert.notEqual(get(messageStore), null);
		mock.timers.tick(1);
		assert.equal(get(messageStore), null);
	});

	test('a message shown at 0 and another at 3000: the second lives until 8000', () => {
		messageStore.show('一', 'success');
		mock.timers.tick(3000);
		const second = messageStore.show('二', 'error');
		mock.timers.tick(2000); // the first message's timer fires at 5000
		assert.deepEqual(get(messageStore), { id: second, text: '二', type: 'error' });
		mock.timers.tick(2999);
		assert.equal(get(messageStore)?.id, second);
		mock.timers.tick(1);
		assert.equal(get(messageStore), null);
	});

	test('hide, then the old timer firing, changes nothing further', () => {
		messageStore.show('一');
		mock.timers.tick(1000);
		messageStore.hide();
		const { values, stop } = recordValues(messageStore);
		mock.timers.tick(4000);
		stop();
		assert.deepEqual(values, []);
		assert.equal(get(messageStore), null);
	});
});
