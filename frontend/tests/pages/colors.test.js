// Category colours from the record service are painted as colours only: one
// carrying more CSS must neither cover the window nor fetch anything, and gets
// the fallback of the place that paints it.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, until, RESTORED } from './harness.js';

after(closeBrowser);

const NOW = '2026-12-14T10:00:00+09:00';
const EVIL = 'evil.example';

const COLOURS = [
	{ id: 1, name: '覆う色', color: 'red;position:fixed;inset:0;z-index:2147483647' },
	{ id: 2, name: '取りに行く色', color: `red;background-image:url(https://${EVIL}/x)` },
	{ id: 3, name: '青', color: '#007aff', rgb: 'rgb(0, 122, 255)' },
	{ id: 4, name: '色なし', color: null }
];

const GREY = 'rgb(136, 136, 136)';
const UNPAINTED = 'rgba(0, 0, 0, 0)';

const CATEGORIES = COLOURS.map((c) => ({
	id: c.id,
	user_id: 'u-1',
	name: c.name,
	color: c.color,
	sort_order: c.id,
	category_type: 'one_shot',
	unit: '回',
	created_at: '2026-12-01T00:00:00Z',
	updated_at: '2026-12-01T00:00:00Z'
}));
const RECORDS = COLOURS.map((c) => ({
	id: 100 + c.id,
	action: 'log',
	date: '2026-12-10',
	datetime: `2026-12-10T2${c.id}:00:00+09:00`,
	memo: '',
	value: c.id,
	unit: '回',
	category_id: c.id,
	category_name: c.name,
	category_type: 'one_shot',
	category_color: c.color
}));

/** A colour given as is where valid, else `fallback` as painted. */
const painted = (c, fallback) => (c.rgb ? { declared: 'background-color', background: c.rgb } : fallback);

/**
 * Each page with what paints a category there, and what each colour should
 * look like: `declared` is the element's own style, nothing but its colour.
 */
const PAGES = [
	{
		path: '/category',
		ready: '.category-row',
		places: (c) => [
			['row dot', `.category-row:has-text("${c.name}") .dot`, painted(c, { declared: '', background: UNPAINTED })]
		]
	},
	{
		path: '/',
		ready: '.category-row',
		places: (c) => [
			['row dot', `.category-row[data-category-id="${c.id}"] > span:first-child`, painted(c, { declared: 'background-color', background: GREY })]
		]
	},
	{
		path: '/history',
		ready: '.record-row',
		places: (c) => [
			['pill', `.record-row .pill:text-is("${c.name}")`, c.rgb ? { ...painted(c), muted: false } : { declared: '', muted: true }],
			['report badge', `.report-card > span:text-is("${c.name}")`, painted(c, { declared: 'background-color', background: GREY })]
		]
	}
];

/** What holds for every painted element, whatever its colour. */
const SANE = { covers: false, position: 'static', backgroundImage: 'none' };

/** What the element shows: SANE's keys and those of `want`. */
async function look(locator, want) {
	const got = await locator.evaluate((el) => {
		const style = getComputedStyle(el);
		const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
		return {
			covers: !!hit && el.contains(hit),
			declared: [...el.style].join(' '),
			background: style.backgroundColor,
			position: style.position,
			backgroundImage: style.backgroundImage,
			muted: el.classList.contains('pill-muted')
		};
	});
	return Object.fromEntries([...Object.keys(SANE), ...Object.keys(want)].map((k) => [k, got[k]]));
}

/** Opens `path` with the colour table; `fetched` lists what was asked of the injected host. */
async function open(path) {
	const fetched = [];
	const p = await openPage(path, {
		clock: NOW,
		route: (_route, url) => {
			if (url.hostname === EVIL) fetched.push(url.href);
			return false;
		},
		answers: {
			restore_session: { value: RESTORED },
			get_categories: { value: { success: true, category: null, categories: CATEGORIES, message: null, error: null } },
			get_record_history: { value: { success: true, records: RECORDS } }
		}
	});
	return { ...p, fetched };
}

for (const { path, ready, places } of PAGES) {
	test(`${path}: each category colour is painted as a colour or as the fallback`, async () => {
		const p = await open(path);
		try {
			await until(async () => (await p.page.locator(ready).count()) >= COLOURS.length, { what: `the rows of ${path}` });
			// Two frames: painted, so any background image has been asked for.
			await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

			for (const c of COLOURS) {
				for (const [what, selector, want] of places(c)) {
					const el = p.page.locator(selector);
					assert.equal(await el.count(), 1, `${path} ${what} of ${c.name}`);
					assert.deepEqual(await look(el, want), { ...SANE, ...want }, `${path} ${what} of ${c.name}`);
				}
			}
			await p.shot(`colors${path === '/' ? '-dashboard' : path.replace('/', '-')}`);
			assert.deepEqual(p.fetched, []);
		} finally {
			await p.close();
		}
	});
}

test('the delete dialog shows the dot as the list does', async () => {
	const p = await open('/category');
	try {
		await p.page.locator('.category-row').first().waitFor();
		for (const c of COLOURS) {
			await p.page.locator('.category-row', { hasText: c.name }).getByRole('button', { name: '削除' }).click();
			const dot = p.page.getByRole('dialog').locator('.dot');
			const want = painted(c, { declared: '', background: UNPAINTED });
			assert.deepEqual(await look(dot, want), { ...SANE, ...want }, c.name);
			await p.page.getByRole('dialog').getByRole('button', { name: 'キャンセル' }).click();
			await p.page.getByRole('dialog').waitFor({ state: 'detached' });
		}
		assert.deepEqual(p.fetched, []);
	} finally {
		await p.close();
	}
});
