// The shared components in headless Chromium, each mounted alone by the fixture.
import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, describe, test } from 'node:test';
import { SHOTS, closeBrowser, openFixture } from './harness.js';

const START = Date.parse('2026-12-14T09:00:00+09:00');

after(closeBrowser);

/**
 * A fixture page whose clock stands still until a test moves it, so that
 * timers fire exactly when runFor says and never because the test was slow.
 */
async function openStill(options = {}) {
	const p = await openFixture({ clock: START, ...options });
	// The clock runs while the page loads (slowly on a busy machine): stop it well ahead.
	await p.page.clock.pauseAt(START + 60 * 60 * 1000);
	return p;
}

/**
 * Mounts `name`. Props named in `callbacks` become functions that write the
 * event they got, and the announcements present at that moment, to window.log.
 */
function mount(p, name, props = {}, { text, callbacks = [] } = {}) {
	return p.page.evaluate(
		([name, props, text, callbacks]) => {
			window.log ??= [];
			for (const key of callbacks) {
				props[key] = (event) =>
					window.log.push({
						key,
						type: event?.type,
						bubbles: event?.bubbles,
						cancelable: event?.cancelable,
						spoken: [...document.querySelectorAll('body > [aria-live]')].map((e) => e.textContent)
					});
			}
			window.handle = window.fixture.mount(name, props, text ?? undefined);
		},
		[name, props, text ?? null, callbacks]
	);
}

const update = (p, next) => p.page.evaluate((n) => window.handle.update(n), next);
const calls = (p) => p.page.evaluate(() => window.log ?? []);
/** Texts of the live regions announce() left at the end of the body. */
const spoken = (p) => p.page.evaluate(() => [...document.querySelectorAll('body > [aria-live]')].map((e) => e.textContent));

/** Records, for every key down reaching the document, whether something cancelled it. */
const watchKeys = (p) =>
	p.page.evaluate(() => {
		window.keys = [];
		document.addEventListener('keydown', (e) => window.keys.push({ key: e.key, prevented: e.defaultPrevented }));
	});
const keys = (p) => p.page.evaluate(() => window.keys);

const showToast = (p, ...args) =>
	p.page.evaluate((a) => {
		const id = window.fixture.toastStore.show(...a);
		window.fixture.flush();
		return id;
	}, args);

const showMessage = (p, ...args) =>
	p.page.evaluate((a) => {
		const id = window.fixture.messageStore.show(...a);
		window.fixture.flush();
		return id;
	}, args);

/** The computed value of a colour variable, in the form the element's own colours come in. */
const colourOf = (p, variable) =>
	p.page.evaluate((v) => {
		const probe = document.createElement('span');
		probe.style.color = `var(${v})`;
		document.body.append(probe);
		const c = getComputedStyle(probe).color;
		probe.remove();
		return c;
	}, variable);

const box = (locator) => locator.boundingBox();

describe('Button', () => {
	let p;
	beforeEach(async () => {
		p = await openStill();
	});
	afterEach(() => p.close());

	for (const busyFromMount of [true, false]) {
		test(`a busy button ignores presses, shows a spinner and says so once (${busyFromMount ? 'busy from mount' : 'turned busy'})`, async () => {
			await mount(p, 'Button', { loading: busyFromMount, type: 'submit' }, { text: '保存', callbacks: ['onClick'] });
			// In a form, so that a press that got through would also submit it.
			await p.page.evaluate(() => {
				window.submits = 0;
				const form = document.createElement('form');
				form.addEventListener('submit', (e) => {
					e.preventDefault();
					window.submits++;
				});
				document.getElementById('root').append(form);
				form.append(document.querySelector('[data-fixture="Button"]'));
			});
			const button = p.page.locator('button');
			if (!busyFromMount) {
				assert.equal(await button.getAttribute('aria-busy'), 'false');
				assert.equal(await button.locator('.button-spinner').count(), 0);
				assert.deepEqual(await spoken(p), []);
				await update(p, { loading: true });
			}

			assert.equal(await button.getAttribute('aria-busy'), 'true');
			assert.equal(await button.locator('.button-spinner').count(), 1);
			assert.equal(await button.locator('.sr-only').textContent(), '読み込み中');
			assert.equal(await button.locator('.button-label').evaluate((e) => getComputedStyle(e).opacity), '0.7');
			assert.match(await button.getAttribute('class'), /\bcursor-wait pointer-events-none\b/);
			assert.deepEqual(await spoken(p), ['読み込み中です']);

			await button.evaluate((b) => b.click());
			await button.focus();
			await p.page.keyboard.press('Enter');
			await p.page.keyboard.press('Space');
			assert.deepEqual(await calls(p), []);
			assert.equal(await p.page.evaluate(() => window.submits), 0);

			// Only turning busy speaks: other changes while busy do not, a second turn does.
			await update(p, { className: 'w-full' });
			assert.deepEqual(await spoken(p), ['読み込み中です']);
			await update(p, { loading: false });
			assert.equal(await button.getAttribute('aria-busy'), 'false');
			assert.equal(await button.locator('.button-spinner').count(), 0);
			await update(p, { loading: true });
			assert.deepEqual(await spoken(p), ['読み込み中です', '読み込み中です']);
		});
	}

	test('a disabled button cannot be pressed and Tab passes over it', async () => {
		await mount(p, 'Button', {}, { text: '前' });
		await mount(p, 'Button', { disabled: true }, { text: '無効', callbacks: ['onClick'] });
		await mount(p, 'Button', {}, { text: '後' });
		const off = p.page.getByRole('button', { name: '無効' });
		assert.equal(await off.getAttribute('tabindex'), '-1');
		assert.equal(await off.getAttribute('aria-disabled'), 'true');
		assert.equal(await off.isDisabled(), true);
		assert.match(await off.getAttribute('class'), /\bopacity-50 cursor-not-allowed pointer-events-none\b/);

		await p.page.getByRole('button', { name: '前' }).focus();
		await p.page.keyboard.press('Tab');
		assert.equal(await p.page.evaluate(() => document.activeElement?.textContent.trim()), '後');

		await off.evaluate((b) => {
			b.click();
			b.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
		});
		assert.deepEqual(await calls(p), []);
		// An enabled button says so too, rather than leaving the attribute out.
		assert.equal(await p.page.getByRole('button', { name: '前' }).getAttribute('aria-disabled'), 'false');
	});

	test('the space bar presses on key down, once even when held; Enter keeps the native press', async () => {
		await mount(p, 'Button', {}, { text: '記録', callbacks: ['onClick'] });
		await watchKeys(p);
		await p.page.getByRole('button', { name: '記録' }).focus();

		await p.page.keyboard.down('Space');
		assert.equal((await calls(p)).length, 1, 'pressed before the key comes up');
		await p.page.keyboard.down('Space'); // auto-repeat
		await p.page.keyboard.up('Space');
		assert.equal((await calls(p)).length, 1, 'one stroke, one press');

		await p.page.keyboard.press('Enter');
		assert.equal((await calls(p)).length, 2);
		assert.deepEqual(await keys(p), [
			{ key: ' ', prevented: true },
			{ key: ' ', prevented: true },
			{ key: 'Enter', prevented: false }
		]);
		assert.deepEqual(
			(await calls(p)).map((c) => c.type),
			['click', 'click']
		);
	});

	test('announceOnClick is said after onClick has run, and its element is gone a second later', async () => {
		await mount(p, 'Button', { announceOnClick: '記録しました' }, { text: '記録', callbacks: ['onClick'] });
		await p.page.getByRole('button', { name: '記録' }).click();

		const [press] = await calls(p);
		assert.deepEqual(press.spoken, [], 'nothing said yet while onClick runs');
		const region = p.page.locator('body > [aria-live]');
		assert.equal(await region.textContent(), '記録しました');
		assert.equal(await region.getAttribute('aria-live'), 'polite');
		assert.equal(await region.getAttribute('class'), 'sr-only');

		await p.page.clock.runFor(999);
		assert.equal(await region.count(), 1);
		await p.page.clock.runFor(1);
		assert.equal(await region.count(), 0);
	});

	test('variant, size and the optional attributes', async () => {
		const cases = [
			{ props: { variant: 'primary' }, classes: 'btn preset-filled-primary-500 text-surface-50 btn-base' },
			{ props: { variant: 'secondary', size: 'sm' }, classes: 'btn preset-filled-secondary-500 btn-sm' },
			{ props: { variant: 'accent', size: 'lg' }, classes: 'btn preset-filled-tertiary-500 btn-lg' },
			{ props: { variant: 'success' }, classes: 'btn preset-filled-success-500 btn-base' },
			{ props: { variant: 'warning' }, classes: 'btn preset-filled-warning-500 btn-base' },
			{ props: { variant: 'error', size: 'xl' }, classes: 'btn preset-filled-error-500 btn-base' },
			{ props: { variant: 'danger' }, classes: 'btn preset-outlined btn-base' },
			{ props: { variant: 'toString' }, classes: 'btn preset-outlined btn-base' },
			{ props: {}, classes: 'btn preset-outlined btn-base' },
			{ props: { className: 'w-full mt-2' }, classes: 'btn preset-outlined btn-base w-full mt-2' },
			{ props: { ariaLabel: '', ariaDescribedBy: '' }, classes: 'btn preset-outlined btn-base' },
			{ props: { ariaLabel: '閉じる', ariaDescribedBy: 'hint', type: 'submit' }, classes: 'btn preset-outlined btn-base' }
		];
		for (const c of cases) await mount(p, 'Button', c.props, { text: 'ラベル' });
		const seen = await p.page.$$eval('button', (all) =>
			all.map((b) => ({
				classes: b.getAttribute('class').replace(/\s*svelte-\w+/g, ''),
				label: b.getAttribute('aria-label'),
				describedBy: b.getAttribute('aria-describedby'),
				type: b.getAttribute('type')
			}))
		);
		cases.forEach((c, i) => {
			assert.deepEqual(
				seen[i],
				{
					classes: c.classes,
					label: c.props.ariaLabel || null,
					describedBy: c.props.ariaDescribedBy || null,
					type: c.props.type ?? 'button'
				},
				JSON.stringify(c.props)
			);
		});
	});
});

describe('Card', () => {
	let p;
	beforeEach(async () => {
		p = await openStill();
	});
	afterEach(() => p.close());

	const interactiveCases = [
		{ name: 'onclick alone', props: {} },
		{ name: 'interactive with onclick', props: { interactive: true } }
	];
	for (const c of interactiveCases) {
		for (const key of ['Enter', 'Space']) {
			test(`${c.name}: a button that ${key} presses with a bubbling, cancelable click`, async () => {
				await mount(p, 'Card', c.props, { text: '中身', callbacks: ['onclick'] });
				await watchKeys(p);
				await p.page.evaluate(() => {
					window.above = 0;
					document.getElementById('root').addEventListener('click', () => window.above++);
				});
				const card = p.page.getByRole('button', { name: '中身' });
				assert.equal(await card.getAttribute('tabindex'), '0');
				assert.equal(await card.getAttribute('aria-disabled'), null);
				assert.match(await card.getAttribute('class'), /\bcursor-pointer select-none\b/);

				await p.page.keyboard.press('Tab');
				assert.equal(await card.evaluate((e) => e === document.activeElement), true);
				await p.page.keyboard.press(key);
				assert.deepEqual(await calls(p), [
					{ key: 'onclick', type: 'click', bubbles: true, cancelable: true, spoken: [] }
				]);
				assert.equal(await p.page.evaluate(() => window.above), 1);
				assert.deepEqual((await keys(p)).map((k) => k.prevented), [false, true]); // Tab, then the key

				await card.click();
				assert.equal((await calls(p)).length, 2);
			});
		}
	}

	test('a card without onclick or interactive is a plain box', async () => {
		await mount(p, 'Card', {}, { text: '中身' });
		await watchKeys(p);
		const card = p.page.locator('[data-fixture="Card"] > div');
		assert.equal(await card.getAttribute('role'), null);
		assert.equal(await card.getAttribute('tabindex'), null);
		assert.equal(await card.getAttribute('class').then((s) => s.replace(/\s*svelte-\w+/g, '')), 'card preset-filled-surface-50-950 p-6');
		await card.dispatchEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
		assert.deepEqual(await keys(p), [{ key: 'Enter', prevented: false }]);
	});

	for (const state of [{ disabled: true }, { loading: true }]) {
		test(`a ${Object.keys(state)[0]} card takes no presses and leaves the tab order`, async () => {
			await mount(p, 'Card', state, { text: '中身', callbacks: ['onclick'] });
			const card = p.page.getByRole('button', { name: '中身' });
			assert.equal(await card.getAttribute('tabindex'), '-1');
			assert.equal(await card.getAttribute('aria-disabled'), state.disabled ? 'true' : null);
			assert.equal(await card.evaluate((e) => getComputedStyle(e).pointerEvents), 'none');
			assert.equal(await card.evaluate((e) => getComputedStyle(e).opacity), state.disabled ? '0.5' : '1');

			await card.focus();
			await p.page.keyboard.press('Enter');
			await p.page.keyboard.press('Space');
			await card.evaluate((e) => e.click());
			assert.deepEqual(await calls(p), []);

			await update(p, { disabled: false, loading: false });
			assert.equal(await card.getAttribute('tabindex'), '0');
			await p.page.keyboard.press('Enter');
			assert.equal((await calls(p)).length, 1);
		});
	}

	test('keys typed into a field inside an interactive card stay with the field', async () => {
		await mount(p, 'Card', {}, { text: '中身', callbacks: ['onclick'] });
		await p.page.evaluate(() => {
			const input = document.createElement('input');
			input.id = 'inner';
			document.querySelector('[role="button"]').append(input);
		});
		await p.page.locator('#inner').focus();
		await p.page.keyboard.type('a b');
		await p.page.keyboard.press('Enter');
		assert.equal(await p.page.locator('#inner').inputValue(), 'a b');
		assert.deepEqual(await calls(p), []);
	});

	test('size sets the padding', async () => {
		const cases = [
			{ size: 'sm', padding: '16px' },
			{ size: 'md', padding: '24px' },
			{ size: 'lg', padding: '32px' },
			{ size: undefined, padding: '24px' },
			{ size: 'xl', padding: '24px' }
		];
		for (const c of cases) await mount(p, 'Card', { size: c.size }, { text: String(c.size) });
		const paddings = await p.page.$$eval('[data-fixture="Card"] > div', (all) => all.map((e) => getComputedStyle(e).padding));
		assert.deepEqual(paddings, cases.map((c) => c.padding));
	});
});

describe('LoadingSpinner', () => {
	let p;
	beforeEach(async () => {
		p = await openStill();
	});
	afterEach(() => p.close());

	test('ring sizes, the text line, full-window cover, and no turning under reduced motion', async () => {
		const cases = [
			{ props: { size: 'sm' }, side: 16, border: '2px' },
			{ props: {}, side: 32, border: '3px' },
			{ props: { size: 'lg', text: '読み込み中...' }, side: 48, border: '4px' }
		];
		for (const c of cases) await mount(p, 'LoadingSpinner', c.props);
		const rings = await p.page.$$eval('.spinner-ring', (all) =>
			all.map((e) => {
				const s = getComputedStyle(e);
				return { side: e.getBoundingClientRect().width, border: s.borderTopWidth, animation: s.animationName };
			})
		);
		assert.deepEqual(
			rings,
			cases.map((c) => ({ side: c.side, border: c.border, animation: 'none' }))
		);
		assert.deepEqual(await p.page.locator('[data-fixture="LoadingSpinner"] p').allTextContents(), ['読み込み中...']);

		await p.page.evaluate(() => window.fixture.unmountAll());
		await mount(p, 'LoadingSpinner', { fullscreen: true, text: '読み込み中...' });
		const cover = await p.page.locator('[data-fixture="LoadingSpinner"] > div').evaluate((e) => {
			const s = getComputedStyle(e);
			const r = e.getBoundingClientRect();
			return { position: s.position, z: s.zIndex, width: r.width, height: r.height };
		});
		assert.deepEqual(cover, { position: 'fixed', z: '50', width: 1920, height: 1080 });
	});
});

describe('ToastContainer', () => {
	let p;
	beforeEach(async () => {
		p = await openStill();
		await mount(p, 'ToastContainer');
	});
	afterEach(() => p.close());

	const toasts = () => p.page.getByRole('alert');
	const toast = (text) => toasts().filter({ hasText: text });

	test('three toasts stand in the order raised, newest lowest; closing the middle one moves the lowest up', async () => {
		for (const m of ['一つ目', '二つ目', '三つ目']) await showToast(p, m, 'info', 0);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['一つ目', '二つ目', '三つ目']);
		const [a, b, c] = await Promise.all(['一つ目', '二つ目', '三つ目'].map((t) => box(toast(t))));
		// 1rem + 72px from the top, 1rem from the right, 0.75rem apart.
		assert.equal(a.y, 88);
		assert.equal(a.x + a.width, 1920 - 16);
		assert.equal(b.y - (a.y + a.height), 12);
		assert.ok(c.y > b.y);

		await toast('二つ目').getByRole('button', { name: '閉じる' }).click();
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['一つ目', '三つ目']);
		assert.equal((await box(toast('三つ目'))).y, b.y);
	});

	test('a toast with duration 0 stays; a timed one goes after its duration', async () => {
		await showToast(p, '残る', 'error', 0);
		await showToast(p, '五秒', 'error', 5000);
		await showToast(p, '既定'); // 3000 ms
		await p.page.clock.runFor(2999);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['残る', '五秒', '既定']);
		await p.page.clock.runFor(1);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['残る', '五秒']);
		await p.page.clock.runFor(1999);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['残る', '五秒']);
		await p.page.clock.runFor(1);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['残る']);
		await p.page.clock.runFor(60 * 60 * 1000);
		assert.deepEqual(await toasts().locator('p').allTextContents(), ['残る']);
		await toast('残る').getByRole('button', { name: '閉じる' }).click();
		assert.equal(await toasts().count(), 0);
	});

	test('each kind has its icon and colour; toasts are polite alerts', async () => {
		const cases = [
			{ type: 'success', icon: '✓', colour: '--color-success-500' },
			{ type: 'error', icon: '✕', colour: '--color-error-500' },
			{ type: 'warning', icon: '⚠', colour: '--color-warning-500' },
			{ type: 'info', icon: 'ℹ', colour: '--color-primary-500' }
		];
		for (const c of cases) await showToast(p, `種類 ${c.type}`, c.type, 0);
		for (const c of cases) {
			const t = toast(`種類 ${c.type}`);
			const look = await t.evaluate((e) => {
				const icon = e.querySelector('.toast-icon');
				return {
					live: e.getAttribute('aria-live'),
					icon: icon.textContent,
					border: getComputedStyle(e).borderTopColor,
					tone: getComputedStyle(icon).color,
					weight: getComputedStyle(icon).fontWeight,
					side: icon.getBoundingClientRect().width
				};
			});
			const colour = await colourOf(p, c.colour);
			assert.deepEqual(look, { live: 'polite', icon: c.icon, border: colour, tone: colour, weight: '700', side: 24 }, c.type);
		}
		// Kinds differ in colour: a mix-up of two would not pass the table unseen.
		assert.equal(new Set(await Promise.all(cases.map((c) => colourOf(p, c.colour)))).size, cases.length);
	});

	test('clicks between the toasts reach the page below; the toasts take their own', async () => {
		await p.page.evaluate(() => {
			window.below = 0;
			const under = document.createElement('button');
			under.style.cssText = 'position:fixed;inset:0;z-index:0';
			under.addEventListener('click', () => window.below++);
			document.body.prepend(under);
		});
		await showToast(p, '一つ目', 'info', 0);
		await showToast(p, '二つ目', 'info', 0);
		const a = await box(toast('一つ目'));
		const b = await box(toast('二つ目'));

		await p.page.mouse.click(a.x + a.width / 2, (a.y + a.height + b.y) / 2); // the gap
		assert.equal(await p.page.evaluate(() => window.below), 1);
		await p.page.mouse.click(a.x + 40, a.y + a.height / 2); // the toast itself
		assert.equal(await p.page.evaluate(() => window.below), 1);
	});
});

describe('MessageBanner', () => {
	let p;
	beforeEach(async () => {
		p = await openStill();
		await mount(p, 'MessageBanner');
	});
	afterEach(() => p.close());

	const banner = () => p.page.getByRole('alert');
	const HINT = '問題が解決しない場合は、再度お試しください。';

	test('nothing is drawn until a message is shown', async () => {
		assert.equal(await banner().count(), 0);
	});

	for (const c of [
		{ type: 'error', icon: '✕', tone: 'preset-tonal-error', disc: '--color-error-500', hint: true },
		{ type: 'success', icon: '✓', tone: 'preset-tonal-success', disc: '--color-success-500', hint: false },
		{ type: 'info', icon: 'ℹ', tone: 'preset-tonal-primary', disc: '--color-primary-500', hint: false },
		{ type: undefined, icon: 'ℹ', tone: 'preset-tonal-primary', disc: '--color-primary-500', hint: false }
	]) {
		test(`kind ${c.type ?? '(not given)'}: icon, tone and ${c.hint ? 'the' : 'no'} second line`, async () => {
			await showMessage(p, '記録を保存しました', c.type);
			const b = banner();
			assert.equal(await b.count(), 1);
			assert.match(await b.getAttribute('class'), new RegExp(`\\b${c.tone}\\b`));
			const icon = b.locator('.message-icon');
			assert.equal(await icon.textContent(), c.icon);
			assert.equal(await icon.evaluate((e) => getComputedStyle(e).backgroundColor), await colourOf(p, c.disc));
			assert.equal(await icon.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 255, 255)');
			assert.deepEqual(await b.locator('p').allTextContents(), c.hint ? ['記録を保存しました', HINT] : ['記録を保存しました']);
			if (c.hint) {
				const style = await b.locator('.message-hint').evaluate((e) => {
					const s = getComputedStyle(e);
					return { italic: s.fontStyle, opacity: s.opacity };
				});
				assert.deepEqual(style, { italic: 'italic', opacity: '0.8' });
			}
		});
	}

	test('"メッセージを閉じる" hides the message', async () => {
		await showMessage(p, '保存に失敗しました', 'error');
		await p.page.getByRole('button', { name: 'メッセージを閉じる' }).click();
		assert.equal(await banner().count(), 0);
		assert.equal(await p.page.evaluate(() => {
			let v;
			window.fixture.messageStore.subscribe((x) => (v = x))();
			return v;
		}), null);
	});

	test('a newer message takes the place of the shown one and keeps its own five seconds', async () => {
		await showMessage(p, '一つ目', 'error');
		await p.page.clock.runFor(3000);
		await showMessage(p, '二つ目', 'success');
		assert.equal(await banner().count(), 1);
		assert.deepEqual(await banner().locator('p').allTextContents(), ['二つ目']);
		await p.page.clock.runFor(4999); // the first message's timer has run out by now
		assert.deepEqual(await banner().locator('p').allTextContents(), ['二つ目']);
		await p.page.clock.runFor(1);
		assert.equal(await banner().count(), 0);
	});
});

describe('toasts and banner together', () => {
	let p;
	afterEach(() => p.close());

	test('the banner lies above the toasts; outside text shows as text', async () => {
		p = await openStill();
		await mount(p, 'ToastContainer');
		await mount(p, 'MessageBanner');
		await showToast(p, '記録を保存しました', 'success', 0);
		await showToast(p, '接続が不安定です。しばらくしてから再度お試しください。', 'warning', 0);
		await showToast(p, '<b>太字</b> &amp; <img src=x onerror=alert(1)>', 'error', 0);
		await showMessage(p, 'ネットワークエラーが発生しました。接続を確認してください。<b>記録</b>は保存されていません。', 'error');

		const bannerBox = await box(p.page.locator('.message-banner'));
		assert.equal(bannerBox.y, 20);
		assert.equal(bannerBox.x + bannerBox.width, 1920 - 20);
		assert.ok(bannerBox.width >= 300 && bannerBox.width <= 400, `banner width ${bannerBox.width}`);
		const first = await box(p.page.locator('.toast').first());
		const overlap = {
			x: (Math.max(first.x, bannerBox.x) + Math.min(first.x + first.width, bannerBox.x + bannerBox.width)) / 2,
			y: (Math.max(first.y, bannerBox.y) + Math.min(first.y + first.height, bannerBox.y + bannerBox.height)) / 2
		};
		assert.ok(bannerBox.y + bannerBox.height > first.y, 'the banner reaches down over the first toast');
		assert.equal(
			await p.page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('.message-banner'), overlap),
			true
		);

		const markup = await p.page.evaluate(() => ({
			toast: document.querySelectorAll('.toast')[2].querySelector('p').textContent,
			banner: document.querySelector('.message-text').textContent,
			elements: document.querySelectorAll('.toast b, .toast img, .message-banner b').length
		}));
		assert.deepEqual(markup, {
			toast: '<b>太字</b> &amp; <img src=x onerror=alert(1)>',
			banner: 'ネットワークエラーが発生しました。接続を確認してください。<b>記録</b>は保存されていません。',
			elements: 0
		});

		await p.shot('toasts-and-error-banner');
		console.log(`screenshot: ${SHOTS}/toasts-and-error-banner.png`);
	});

	for (const c of [
		{ reducedMotion: 'reduce', moving: false },
		{ reducedMotion: 'no-preference', moving: true }
	]) {
		test(`motion preference ${c.reducedMotion}: toasts and banner ${c.moving ? 'move' : 'appear and go without moving'}`, async () => {
			// No page clock: the transitions run on the document's own timeline.
			p = await openFixture({ reducedMotion: c.reducedMotion });
			await mount(p, 'ToastContainer');
			await mount(p, 'MessageBanner');
			const id = await showToast(p, '移動', 'info', 0);
			await showMessage(p, 'バナー', 'info');
			const moving = await p.page.evaluate(() => ({
				toast: document.querySelector('.toast').getAnimations().length > 0,
				banner: document.querySelector('.message-banner').getAnimations().length > 0
			}));
			assert.deepEqual(moving, { toast: c.moving, banner: c.moving });

			// Let the entry finish: a toast closed mid-entry leaves from where it got to.
			await p.page.waitForFunction(() => document.querySelector('.toast').getAnimations().every((a) => a.playState !== 'running'));
			// A leaving toast stays in the page for its exit, and only then. Counted in
			// the same task as the dismissal, so a slow test machine cannot miss the exit.
			const leaving = await p.page.evaluate((i) => {
				window.fixture.toastStore.dismiss(i);
				window.fixture.flush();
				const el = document.querySelector('.toast');
				return el ? el.getAnimations().length : -1;
			}, id);
			if (c.moving) assert.ok(leaving > 0, 'the toast leaves with an animation');
			else assert.ok(leaving <= 0, 'the toast leaves without moving');
			await p.page.locator('.toast').waitFor({ state: 'detached', timeout: 2000 });
		});
	}
});
