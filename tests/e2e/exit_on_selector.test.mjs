// The benchmarks' end signal without a driver: WENDREL_EXIT_ON_SELECTOR ends
// the app with status 0 once the page shows what the selector names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { baseEnv, makeWorkspace, runApp, startXvfb } from './harness.mjs';

let x;
before(async () => { x = await startXvfb(); });
after(() => x?.stop());

test('WENDREL_EXIT_ON_SELECTOR: exits 0 when the selector first matches, keeps running while it does not, 1 when it is invalid', async () => {
  const cases = [
    // The sign-in button appears only after the guard has asked the app for a session.
    { selector: '[data-relogin] button', ms: 20000, code: 0 },
    // Past its page load the app goes on: only the match ends it.
    { selector: '.dashboard .category-row', ms: 5000, signal: 'SIGKILL' },
    { selector: 'p:::x', ms: 20000, code: 1, stderr: /WENDREL_EXIT_ON_SELECTOR failed: SyntaxError/ },
  ];
  for (const c of cases) {
    const ws = makeWorkspace();
    try {
      const r = await runApp(baseEnv(x.display, ws, { NO_COLOR: '1', WENDREL_EXIT_ON_SELECTOR: c.selector }), { ms: c.ms });
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: c.code ?? null, signal: c.signal ?? null }, `${c.selector}\n${r.stderr}`);
      if (c.stderr) assert.match(r.stderr, c.stderr);
    } finally { ws.remove(); }
  }
});
