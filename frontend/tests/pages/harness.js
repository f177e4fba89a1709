// Page tests: the built bundle in headless Chromium, with a scripted stand-in
// for the native bridge. Serves files through request interception, so no
// socket is opened; http://localhost is a secure context like the app's.
import { chromium } from 'playwright-core';
import { existsSync, readFileSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, '../..');

/** The bundle under test: the one CMake embeds, or a local `npm run build`. */
export const DIST = resolve(process.env.WENDREL_PAGES_DIST ?? join(FRONTEND, 'build'));
if (!existsSync(join(DIST, 'index.html'))) {
	throw new Error(`no built front end in ${DIST}: run npm run build or set WENDREL_PAGES_DIST`);
}

/** Where screenshots go; kept so that people can look at them. */
export const SHOTS = resolve(process.env.WENDREL_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), 'wendrel-shots-')));
mkdirSync(SHOTS, { recursive: true });

export const ORIGIN = 'http://localhost';

const TYPES = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.svg': 'image/svg+xml',
	'.png': 'image/png',
	'.ico': 'image/x-icon',
	'.woff2': 'font/woff2'
};

function isFile(path) {
	try {
		return statSync(path).isFile();
	} catch {
		return false;
	}
}

/** The app's own fallback: path, path.html, path/index.html, then /index.html. */
function lookup(root, pathname) {
	const rel = decodeURIComponent(pathname).replace(/^\/+/, '') || 'index.html';
	const tries = [rel, `${rel}.html`, `${rel.replace(/\/$/, '')}/index.html`, 'index.html'];
	for (const t of tries) {
		const full = resolve(root, t);
		if (full.startsWith(root) && isFile(full)) return full;
	}
	return null;
}

/**
 * The stand-in for window.__WENDREL__. Runs in the page before its scripts.
 * An answer is { value }, { error }, { hold: true } (settled later from the
 * test) or a list of those used one per call, the last one kept.
 */
function mockBridge(initial) {
	const answers = { ...initial };
	const calls = [];
	const held = [];
	const handlers = new Map();
	let nextId = 1;
	const take = (cmd) => {
		const a = answers[cmd];
		if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
		return a;
	};
	const invoke = (cmd, args) => {
		calls.push({ cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
		const a = take(cmd);
		if (a === undefined) return Promise.reject(`Command ${cmd} not found`);
		if (a.hold) return new Promise((res, rej) => held.push({ cmd, res, rej }));
		if ('error' in a) return Promise.reject(a.error);
		return Promise.resolve(structuredClone(a.value));
	};
	const listen = (event, handler) => {
		const id = nextId++;
		handlers.set(id, { event, handler });
		return Promise.resolve(() => handlers.delete(id));
	};
	const emit = (event, payload) => {
		for (const [id, h] of [...handlers]) if (h.event === event) h.handler({ event, id, payload });
	};
	window.__WENDREL__ = Object.freeze({ invoke, listen });
	window.__mock = {
		calls,
		answer: (cmd, a) => { answers[cmd] = a; },
		emit,
		listeners: (event) => [...handlers.values()].filter((h) => h.event === event).length,
		/** Settles the oldest held call of `cmd` with { value } or { error }. */
		settle: (cmd, outcome) => {
			const i = held.findIndex((h) => h.cmd === cmd);
			if (i < 0) return false;
			const [h] = held.splice(i, 1);
			if ('error' in outcome) h.rej(outcome.error);
			else h.res(outcome.value);
			return true;
		},
		held: (cmd) => held.filter((h) => h.cmd === cmd).length
	};
}

export const PROFILE = Object.freeze({
	id: '104892305761234567890',
	email: 'taro.yamada@example.com',
	name: '山田 太郎',
	picture: 'https://lh3.googleusercontent.com/a/photo.png',
	verified_email: true,
	locale: 'ja'
});

export const NO_SESSION = Object.freeze({
	success: false,
	requires_login: true,
	message: '再ログインが必要です: 有効なセッション情報が見つかりません',
	user_profile: null
});

export const RESTORED = Object.freeze({
	success: true,
	requires_login: false,
	message: 'セッションを復元しました。',
	user_profile: PROFILE
});

/** Answers a page gets unless a test says otherwise. */
export const DEFAULT_ANSWERS = Object.freeze({
	check_api_config_availability: {
		value: { api_available: true, config_source: 'api_server', message: 'ok' }
	},
	restore_session: { value: NO_SESSION },
	check_security_lockout: { value: { is_locked: false, remaining_seconds: 0, failure_count: 0, message: '' } },
	auto_refresh_jwt_if_needed: { value: null },
	check_network_connectivity: {
		value: { is_online: true, connectivity_status: 'Online', successful_connections: 3, total_tests: 3, errors: [], last_check: '2026-12-14T00:00:00Z' }
	},
	switch_to_online_mode: {
		value: { is_online: true, restored_at: '2026-12-14T00:00:00Z', user_message: 'オンラインに復帰しました', sync_required: false, pending_operations: [] }
	},
	get_login_status: { value: 'NotLoggedIn' },
	get_user_profile: { value: null },
	start_google_login_via_api: { value: { success: true, message: 'ブラウザでログインしてください', auth_url: 'https://accounts.google.com/o/oauth2/v2/auth' } },
	logout: { value: null },
	get_categories: { value: { success: true, category: null, categories: [], message: null, error: null } },
	get_record_history: { value: { success: true, records: [] } },
	get_access_token: { value: 'test-service-token' },
	get_config_details: {
		value: { api_server_healthy: true, config_available: true, config_source: 'api_server', api_base_url: 'https://auth.example/prod', test_mode: false }
	}
});

let browser = null;

export async function launch() {
	browser ??= await chromium.launch({
		executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
		headless: true,
		args: ['--no-sandbox']
	});
	return browser;
}

export async function closeBrowser() {
	await browser?.close();
	browser = null;
	const folders = [...built.values()];
	built.clear();
	for (const folder of folders) {
		const out = await folder.catch(() => null);
		if (out) rmSync(out, { recursive: true, force: true });
	}
}

/**
 * A fresh page on `path` with the mock bridge.
 * @param {string} path
 * @param {{ answers?: object, root?: string, clock?: number | string | Date,
 *   timezoneId?: string, reducedMotion?: 'reduce' | 'no-preference', wait?: string,
 *   route?: (route: import('playwright-core').Route, url: URL) => boolean | Promise<boolean> }} [options]
 */
export async function openPage(path, options = {}) {
	const b = await launch();
	const context = await b.newContext({
		locale: 'ja-JP',
		timezoneId: options.timezoneId ?? 'Asia/Tokyo',
		viewport: { width: 1920, height: 1080 },
		reducedMotion: options.reducedMotion ?? 'reduce'
	});
	const root = options.root ?? DIST;
	const page = await context.newPage();
	const logs = [];
	page.on('console', (m) => logs.push({ type: m.type(), text: m.text() }));
	const errors = [];
	page.on('pageerror', (e) => errors.push(e));
	await page.route('**/*', async (route) => {
		const url = new URL(route.request().url());
		if (options.route && (await options.route(route, url))) return;
		if (url.origin !== ORIGIN) return route.fulfill({ status: 404, body: '' });
		const file = lookup(root, url.pathname);
		if (!file) return route.fulfill({ status: 404, body: '' });
		return route.fulfill({
			status: 200,
			headers: { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' },
			body: readFileSync(file)
		});
	});
	await page.addInitScript(mockBridge, { ...DEFAULT_ANSWERS, ...(options.answers ?? {}) });
	if (options.clock !== undefined) await page.clock.install({ time: options.clock });
	await page.goto(ORIGIN + path);
	if (options.wait) await page.waitForSelector(options.wait);
	return {
		page,
		context,
		logs,
		errors,
		/** Commands the page called, in order, with their arguments. */
		calls: () => page.evaluate(() => window.__mock.calls),
		commands: async () => (await page.evaluate(() => window.__mock.calls)).map((c) => c.cmd),
		answer: (cmd, a) => page.evaluate(([c, x]) => window.__mock.answer(c, x), [cmd, a]),
		emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
		settle: (cmd, outcome) => page.evaluate(([c, o]) => window.__mock.settle(c, o), [cmd, outcome]),
		shot: (name) => page.screenshot({ path: join(SHOTS, `${name}.png`) }),
		close: () => context.close()
	};
}

/** Polls `check` (run in node) until it is truthy; generous, for busy test machines. */
export async function until(check, { timeout = 15000, what = 'condition' } = {}) {
	const end = Date.now() + timeout;
	for (;;) {
		const v = await check();
		if (v) return v;
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
		await new Promise((r) => setTimeout(r, 20));
	}
}

/** @type {Map<string, Promise<string>>} */
const built = new Map();

/**
 * Builds the host page tests/pages/<dir>/index.html once per process with the
 * app's own CSS and components, and answers the folder it was built into.
 */
export function buildPage(dir) {
	if (!built.has(dir)) {
		// A failed build is tried again by the next caller.
		const once = buildOnce(dir).catch((e) => {
			built.delete(dir);
			throw e;
		});
		built.set(dir, once);
	}
	return built.get(dir);
}

async function buildOnce(dir) {
	const { build } = await import('vite');
	const { svelte } = await import('@sveltejs/vite-plugin-svelte');
	const tailwindcss = (await import('@tailwindcss/vite')).default;
	const out = mkdtempSync(join(tmpdir(), `wendrel-${dir}-`));
	await build({
		configFile: false,
		root: FRONTEND,
		logLevel: 'error',
		plugins: [tailwindcss(), svelte({ configFile: false })],
		resolve: { alias: { $lib: join(FRONTEND, 'src/lib') } },
		build: {
			outDir: out,
			emptyOutDir: true,
			rollupOptions: { input: join(here, dir, 'index.html') }
		}
	});
	return out;
}

/** The component fixture (tests/pages/fixture), built once; see buildPage. */
export function buildFixture() {
	return buildPage('fixture');
}

/** A page with the component fixture loaded; `window.fixture` mounts components. */
export async function openFixture(options = {}) {
	const root = await buildFixture();
	const p = await openPage('/tests/pages/fixture/index.html', { ...options, root });
	await p.page.waitForFunction(() => window.fixture !== undefined);
	return p;
}
