import { test } from 'node:test';
import assert from 'node:assert/strict';
import { categoryColor } from '../../src/lib/color.js';

test('only a hex colour is painted; anything else gets the fallback', () => {
	const accepted = ['#abc', '#ABCD', '#007aff', '#34C759', '#ff950080', '#000'];
	const refused = [
		null,
		undefined,
		0xff0000,
		['#007aff'],
		{ toString: () => '#007aff' },
		'',
		'#',
		'#ab',
		'#abcde',
		'#abcdefg',
		'#0000000',
		'#000000000',
		'#ggg',
		'007aff',
		'red',
		'transparent',
		'rgb(255, 0, 0)',
		'var(--x)',
		' #007aff',
		'#007aff ',
		'#007aff\n',
		'#007aff;',
		'#007aff !important',
		'red;position:fixed;inset:0;z-index:2147483647',
		'#007aff;background-image:url(https://evil.example/x)',
		'#fff;background:url(x)'
	];
	for (const value of accepted) assert.equal(categoryColor(value, '#888'), value, value);
	for (const value of refused) {
		assert.equal(categoryColor(value, '#888'), '#888', JSON.stringify(value));
		assert.equal(categoryColor(value), null, JSON.stringify(value));
	}
});
