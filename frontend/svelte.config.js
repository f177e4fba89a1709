import adapter from '@sveltejs/adapter-static';

// The native shell chooses where the bundle lands; plain `npm run build` keeps it local.
const out = process.env.WENDREL_FRONTEND_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		// Separate working folders let two builds of this checkout run at once.
		outDir: process.env.WENDREL_KIT_DIR ?? '.svelte-kit',
		adapter: adapter({
			pages: out,
			assets: out,
			// Every unknown path is answered with this shell page, so it must be a real SPA entry.
			fallback: 'index.html'
		}),
		paths: {
			base: '',
			// The shell serves index.html for nested routes too (e.g. /history), where
			// ./_app/ would resolve to /history/_app/; absolute URLs avoid that.
			relative: false
		}
	}
};

export default config;
