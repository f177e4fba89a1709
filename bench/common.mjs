// What the benchmark scripts share: their command lines and medians.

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
