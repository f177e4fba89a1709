// The statistics the way the dashboard holds them: one loader inside the
// panel's month box, reached through bind:this.
import '../../../src/app.css';
import { flushSync, mount } from 'svelte';
import { toastStore } from '$lib/stores/toast.js';
import Host from './Host.svelte';

window.toasts = () => {
	let list = [];
	toastStore.subscribe((t) => (list = t))();
	return list.map(({ message, type, duration }) => ({ message, type, duration }));
};
mount(Host, { target: document.getElementById('root') });
flushSync();
