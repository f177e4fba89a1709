import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';

import { announce } from '../../src/lib/announce.js';

/** Just enough of the DOM for announce; parsing markup is a fault here, so innerHTML throws. */
function fakeDocument() {
	/** @type {any[]} */
	const children = [];
	return {
		body: {
			children,
			appendChild(/** @type {any} */ node) {
				children.push(node);
				node.parent = this;
			}
		},
		createElement(/** @type {string} */ tag) {
			/** @type {Record<string, string>} */
			const attributes = {};
			return {
				tag,
				attributes,
				className: '',
				textContent: '',
				setAttribute(/** @type {string} */ name, /** @type {string} */ value) {
					attributes[name] = value;
				},
				set innerHTML(_) {
					throw new Error('announce must not parse markup');
				},
				remove() {
					const at = children.indexOf(this);
					if (at >= 0) children.splice(at, 1);
				}
			};
		}
	};
}

describe('announce', () => {
	beforeEach(() => {
		globalThis.document = /** @type {any} */ (fakeDocument());
		mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
	});
	afterEach(() => {
		mock.timers.reset();
		delete globalThis.document;
	});

	for (const [label, args, politeness] of [
		['polite by default', ['<img src=x onerror=alert(1)> 保存しました'], 'polite'],
		['assertive when asked', ['エラー', 'assertive'], 'assertive']
	]) {
		test(`${label}: a text-only live region at the end of the body for 1000 ms`, () => {
			const body = /** @type {any} */ (document.body);
			body.appendChild({ tag: 'main', remove() {} });

			announce(...args);

			const region = body.children.at(-1);
			assert.equal(region.textContent, args[0]);
			assert.deepEqual(region.attributes, { 'aria-live': politeness, 'aria-atomic': 'true' });
			assert.equal(region.className, 'sr-only');

			mock.timers.tick(999);
			assert.equal(body.children.length, 2);
			mock.timers.tick(1);
			assert.deepEqual(
				body.children.map((/** @type {any} */ node) => node.tag),
				['main']
			);
		});
	}

	test('each announcement removes only its own region', () => {
		const body = /** @type {any} */ (document.body);
		announce('一');
		mock.timers.tick(600);
		announce('二');
		mock.timers.tick(400);
		assert.deepEqual(
			body.children.map((/** @type {any} */ node) => node.textContent),
			['二']
		);
		mock.timers.tick(600);
		assert.equal(body.children.length, 0);
	});
});
