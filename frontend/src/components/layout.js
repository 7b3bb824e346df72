// The root layout: header, page body and settings drawer; the keyboard rules; and, inside the
// desktop shell, the start-up duties (close the splash window, check for an update, follow the
// menu's events).
import { inShell, invoke, listen } from '../bridge.js';
import { h } from '../dom.js';
import { closeSettings, keyAction, layoutState, openSettingsAt, toggleSettings } from '../stores/layout.js';
import { patch, get } from '../stores/store.js';
import { previewSeek, previewState, previewToggle } from '../stores/index.js';
import * as updater from '../update/client.js';
import { SettingsDrawer } from './settings/drawer.js';
import { Header } from './header.js';
import { modalLayerOpen } from './modal.js';

function onKeyDown(e) {
  const action = keyAction({
    key: e.key,
    target: e.target?.tagName ?? '',
    drawerOpen: get(layoutState).settingsOpen,
    dialogOpen: modalLayerOpen(),
    loaded: get(previewState).loaded,
  });
  if (!action) return;
  e.preventDefault();
  if (action === 'close-drawer') closeSettings();
  else if (action === 'toggle') previewToggle();
  else if (action === 'home') previewSeek(0);
}

/** Start-up calls; none of them waits for another and every failure is silent. */
function startInShell() {
  invoke('close_splashscreen').catch(() => {});
  updater
    .checkForUpdate()
    .then((u) => {
      if (u) patch(layoutState, { updateAvailable: true });
    })
    .catch(() => {});
  listen('show-about', () => openSettingsAt('about')).catch(() => {});
  listen('show-license', () => openSettingsAt('license')).catch(() => {});
  listen('show-settings', () => {
    if (!get(layoutState).settingsOpen) toggleSettings();
  }).catch(() => {});
}

/** Builds the layout around `page` (an element) inside `root`. */
export function mountLayout(root, page) {
  const header = Header();
  const drawer = SettingsDrawer();
  root.replaceChildren(h('div', { class: 'app-shell' }, header.el, h('main', { class: 'page-body' }, page), drawer.el));
  globalThis.addEventListener('keydown', onKeyDown);
  if (inShell()) startInShell();
}
