import { mount } from 'svelte';
import './app.css';
import AppShell from './lib/AppShell.svelte';

const root = document.getElementById('app');
if (!root) throw new Error('#app root not found in index.html');

mount(AppShell, { target: root });
