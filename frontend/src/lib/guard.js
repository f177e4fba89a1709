import { navigate } from './nav.js';
import { toErrorMessage } from './errors.js';
import { AuthService } from './services/auth.js';
import { initAuthEventListeners, setLoggedIn } from './stores/auth.js';
import { toastStore } from './stores/toast.js';

/**
 * Runs when a guarded page opens: restores the last session or sends the window
 * to the sign-in page. Answers true when a session was restored; never rejects.
 * @param {{ redirectOnFail?: string, initializeListeners?: boolean }} [options]
 * @returns {Promise<boolean>}
 */
export async function requireAuth({ redirectOnFail = '/login', initializeListeners = false } = {}) {
	if (initializeListeners) initAuthEventListeners();
	// Only logged: the restore below tells us everything the guard needs.
	await AuthService.initializeConfig();

	let result;
	try {
		result = await AuthService.restoreSession();
	} catch (error) {
		console.error('セッション復元エラー:', error);
		toastStore.show(toErrorMessage(error, 'セッションの復元に失敗しました'), 'error', 5000);
		leaveFor(redirectOnFail);
		return false;
	}

	if (result?.success === true && result.user_profile) {
		setLoggedIn(result.user_profile);
		AuthService.startTokenMonitoring();
		AuthService.startNetworkMonitoring();
		return true;
	}
	leaveFor(redirectOnFail);
	return false;
}

/**
 * Replaces the history entry, so going back does not return to the guarded page.
 * @param {string} path
 */
function leaveFor(path) {
	// The guard's answer does not depend on the navigation finishing; a failed
	// one must not surface as an unhandled rejection.
	new Promise((resolve) => resolve(navigate(path, { replaceState: true }))).catch((error) => {
		console.error('画面遷移に失敗:', error);
	});
}
