// State of the root layout: the settings drawer, its section, the update badge and the
// header's save status, with the rules that change them.
import { failureText } from '../format.js';
import { get, patch, writable } from './store.js';

export const SECTIONS = ['updates', 'license', 'about'];

export const layoutState = writable({ settingsOpen: false, initialSection: null, updateAvailable: false });
/** The drawer's section; it keeps its value while the drawer is closed. */
export const drawerSection = writable('license');
export const headerState = writable({ saving: false, saveError: '' });

/** The Settings button: closes an open drawer, else opens it at the section it showed last. */
export function toggleSettings() {
  if (get(layoutState).settingsOpen) closeSettings();
  else patch(layoutState, { settingsOpen: true, initialSection: null });
}

/** The Update button and the menu's events: open the drawer at `section`. */
export function openSettingsAt(section) {
  drawerSection.set(section);
  patch(layoutState, { settingsOpen: true, initialSection: section });
}

export function closeSettings() {
  patch(layoutState, { settingsOpen: false });
}

export const SAVE_ERROR_MS = 5000;

/**
 * Saves from the header: saveEditor, then refreshSongs; a failed save skips the refresh and
 * shows its reason for SAVE_ERROR_MS. `setTimer` is injectable so tests need no real clock.
 */
export async function saveFromHeader({ saveEditor, refreshSongs, setTimer = globalThis.setTimeout }) {
  patch(headerState, { saving: true, saveError: '' });
  try {
    await saveEditor();
    await refreshSongs();
  } catch (e) {
    const saveError = failureText(e);
    patch(headerState, { saveError });
    setTimer(() => {
      if (get(headerState).saveError === saveError) patch(headerState, { saveError: '' });
    }, SAVE_ERROR_MS);
  } finally {
    patch(headerState, { saving: false });
  }
}

const TEXT_ENTRY = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

/**
 * What a key press does: "close-drawer", "toggle", "home" or null. `target` is the tag name of
 * the element the press comes from. While the drawer or a modal dialog is open the keys belong
 * to it: Space presses its focused button, and nothing reaches the preview behind it.
 */
export function keyAction({ key, target, drawerOpen, dialogOpen = false, loaded }) {
  if (key === 'Escape' && drawerOpen) return 'close-drawer';
  if (drawerOpen || dialogOpen) return null;
  if (TEXT_ENTRY.has(String(target).toUpperCase())) return null;
  if (!loaded) return null;
  if (key === ' ') return 'toggle';
  if (key === 'Home') return 'home';
  return null;
}
