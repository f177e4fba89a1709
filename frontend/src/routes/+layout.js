// Rendered only in the web view: there is no server to pre-render against.
export const ssr = false;
export const prerender = false;
