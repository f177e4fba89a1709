// Screen-reader announcements: a short-lived live region at the end of the body.

/**
 * @param {string} text
 * @param {'polite' | 'assertive'} [politeness]
 */
export function announce(text, politeness = 'polite') {
	if (typeof document === 'undefined') return;
	const region = document.createElement('div');
	region.setAttribute('aria-live', politeness);
	region.setAttribute('aria-atomic', 'true');
	region.className = 'sr-only';
	// Text may come from outside (names, messages): never parse it as markup.
	region.textContent = text;
	document.body.appendChild(region);
	setTimeout(() => region.remove(), 1000);
}
