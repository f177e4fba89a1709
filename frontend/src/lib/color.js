// Category colours come from the record service and are painted through
// style:background-color, which Svelte writes into the style attribute as
// text: anything past a `;` would become CSS of its own. Only a hex colour
// is ever painted.

const HEX_COLOR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

/**
 * `value` when it is a hex colour (#rgb, #rgba, #rrggbb or #rrggbbaa), else
 * `fallback`: what the place shows for a category without a colour.
 * @template [F=null]
 * @param {unknown} value
 * @param {F} [fallback]
 * @returns {string | F}
 */
export function categoryColor(value, fallback = /** @type {F} */ (null)) {
	return typeof value === 'string' && HEX_COLOR.test(value) ? value : fallback;
}
