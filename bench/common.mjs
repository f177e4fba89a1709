// What the benchmark scripts share: their command lines, medians, a clock
// and the wait for a program's end.

// Command lines: `--name VALUE` or `--name=VALUE` for every
// default given, a bare `--name` for the true/false ones, `--help` for usage.
// Throws on anything else, with a one-line message.

/**
 * @param {string[]} argv
 * @param {Record<string, string | number | boolean>} defaults
 * @param {string} usage printed for --help
 * @param {{ whole?: boolean }} [rules] numbers must be whole
 */
export function readOptions(argv, defaults, usage, { whole = false } = {}) {
  const opts = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].split('=', 2);
    const key = flag.replace(/^--/, '');
    if (flag === '--help' || flag === '-h') {
      console.log(usage);
      process.exit(0);
    }
    if (!(key in opts) || !flag.startsWith('--')) throw new Error(`unknown option ${argv[i]}`);
    if (typeof opts[key] === 'boolean') {
      opts[key] = true;
      continue;
    }
    const value = inline ?? argv[++i];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    opts[key] = typeof opts[key] === 'number' ? Number(value) : value;
    if (typeof opts[key] === 'number' && !(opts[key] >= 0 && (!whole || Number.isInteger(opts[key])))) {
      throw new Error(`${flag} needs a ${whole ? 'whole ' : ''}number`);
    }
  }
  return opts;
}

/** The median of a list of numbers (the mean of the middle two for an even count). */
export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

/** A monotonic clock in milliseconds. */
export const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

/**
 * Resolves when `child` exits, with `{ end, code, signal }` (`end` from nowMs),
 * or with `{ error }` when it cannot start or is still running after `timeoutS`.
 * @param {import('node:child_process').ChildProcess} child
 * @param {number} timeoutS
 */
export function exitOf(child, timeoutS) {
  return new Promise((done) => {
    const timer = setTimeout(() => done({ error: `did not finish within ${timeoutS} s` }), timeoutS * 1000);
    child.on('error', (e) => {
      clearTimeout(timer);
      done({ error: `cannot start: ${e.message}` });
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      done({ end: nowMs(), code, signal });
    });
  });
}
