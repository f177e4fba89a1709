import { writable } from 'svelte/store';
import { listen } from '../bridge.js';

/**
 * @typedef {object} UserProfile
 * @property {string} id
 * @property {string} email
 * @property {string} name
 * @property {string | null} [picture]
 * @property {boolean} verified_email
 * @property {string | null} [locale]
 */

/**
 * @typedef {object} ReauthenticationRequest
 * @property {boolean} requires_reauth
 * @property {string} error_type
 * @property {string} user_message
 * @property {string} technical_message
 * @property {string} suggested_action
 * @property {number | null} retry_after_seconds
 */

/**
 * "Checking" until the front end has asked; the rest are the back end's login states.
 * @typedef {'Checking' | 'NotLoggedIn' | 'LoggingIn' | 'LoggedIn' | 'TokenExpired' | { Error: string }} LoginStatus
 */

export const isAuthenticated = writable(false);
/** @type {import('svelte/store').Writable<UserProfile | null>} */
export const userProfile = writable(null);
/** @type {import('svelte/store').Writable<LoginStatus>} */
export const loginStatus = writable(/** @type {LoginStatus} */ ('Checking'));
/** @type {import('svelte/store').Writable<ReauthenticationRequest | null>} */
export const reauthRequired = writable(null);
/**
 * The dashboard sends this with every record.
 * @type {import('svelte/store').Writable<string | null>}
 */
export const currentUserId = writable(null);

/** @param {UserProfile | null | undefined} profile */
export function setLoggedIn(profile) {
	isAuthenticated.set(true);
	userProfile.set(profile ?? null);
	loginStatus.set('LoggedIn');
	reauthRequired.set(null);
	// auth-success may carry a null user; an empty id is no id either.
	currentUserId.set(profile?.id || null);
}

/** @param {string} message */
export function setAuthError(message) {
	isAuthenticated.set(false);
	userProfile.set(null);
	loginStatus.set({ Error: message });
}

/** @param {ReauthenticationRequest} detail */
export function setReauthRequired(detail) {
	reauthRequired.set(detail);
	// Advice that does not demand a new sign-in leaves the session as it is.
	if (detail?.requires_reauth === true) {
		isAuthenticated.set(false);
		loginStatus.set('TokenExpired');
	}
}

export function resetAuth() {
	isAuthenticated.set(false);
	userProfile.set(null);
	loginStatus.set('Checking');
	reauthRequired.set(null);
	currentUserId.set(null);
}

// The sign-in events can arrive at any time after a start; both the sign-in page
// and the dashboard ask for the listeners, and a second set would apply each
// event twice.
let listenersRegistered = false;

/**
 * Registers the auth-success and auth-error listeners once per page lifetime.
 * The returned promise settles when both registrations have been answered; a
 * failed registration is only logged, so it never rejects.
 * @returns {Promise<void>}
 */
export function initAuthEventListeners() {
	if (listenersRegistered) {
		console.info('認証イベントリスナーは既に初期化されています');
		return Promise.resolve();
	}
	console.log('認証イベントリスナーを初期化中...');
	listenersRegistered = true;

	const success = listen('auth-success', (event) => {
		console.log('認証成功イベントを受信:', event.payload);
		setLoggedIn(/** @type {any} */ (event.payload)?.user);
	}).catch((error) => {
		console.error('auth-successイベントリスナーの設定に失敗:', error);
	});

	const failure = listen('auth-error', (event) => {
		console.log('認証エラーイベントを受信:', event.payload);
		setAuthError(/** @type {any} */ (event.payload)?.error);
	}).catch((error) => {
		console.error('auth-errorイベントリスナーの設定に失敗:', error);
	});

	console.log('認証イベントリスナーの初期化完了');
	return Promise.all([success, failure]).then(() => {});
}
