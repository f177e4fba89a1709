// What the category dialogs offer: the colours in the order shown (the first
// is a new category's), the type names and the units of a duration category.

/** @type {ReadonlyArray<{ value: string, label: string }>} */
export const PALETTE = Object.freeze([
	{ value: '#007aff', label: 'ブルー' },
	{ value: '#34c759', label: 'グリーン' },
	{ value: '#ff9500', label: 'オレンジ' },
	{ value: '#ff3b30', label: 'レッド' },
	{ value: '#af52de', label: 'パープル' },
	{ value: '#5ac8fa', label: 'ティール' },
	{ value: '#ff2d55', label: 'ピンク' },
	{ value: '#8e8e93', label: 'グレー' }
]);

export const DEFAULT_COLOR = PALETTE[0].value;

/** @type {Readonly<Record<string, string>>} */
export const TYPE_LABELS = Object.freeze({ duration: '時間タイプ', one_shot: '単発タイプ' });

export const DURATION_UNITS = Object.freeze(['時間', '分']);

export const NAME_MAX = 50;
export const UNIT_MAX = 20;

/**
 * The one check both dialogs run before calling the service: the first
 * problem's text, or null.
 * @param {string} name
 * @param {string} unit
 * @returns {string | null}
 */
export function fieldsProblem(name, unit) {
	if (!name.trim()) return 'カテゴリー名を入力してください';
	if (!unit.trim()) return '単位を入力してください';
	return null;
}
