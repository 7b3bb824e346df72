import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../../src/stores/store.js';
import {
  closeSettings, drawerSection, headerState, keyAction, layoutState, openSettingsAt, saveFromHeader, SAVE_ERROR_MS,
  toggleSettings,
} from '../../src/stores/layout.js';

beforeEach(() => {
  layoutState.set({ settingsOpen: false, initialSection: null, updateAvailable: false });
  drawerSection.set('license');
  headerState.set({ saving: false, saveError: '' });
});

test('keyboard rules', () => {
  const cases = [
    // key, target, drawerOpen, dialogOpen, loaded -> action
    ['Escape', 'BODY', true, false, true, 'close-drawer'],
    ['Escape', 'INPUT', true, false, false, 'close-drawer'],
    ['Escape', 'BODY', false, false, true, null],
    ['Escape', 'BODY', false, true, true, null],
    [' ', 'BUTTON', false, false, true, 'toggle'],
    [' ', 'BODY', false, false, false, null],
    [' ', 'INPUT', false, false, true, null],
    [' ', 'TEXTAREA', false, false, true, null],
    [' ', 'SELECT', false, false, true, null],
    ['Home', 'BODY', false, false, true, 'home'],
    ['Home', 'input', false, false, true, null],
    ['Home', 'BODY', false, false, false, null],
    ['s', 'BODY', false, false, true, null],
    // An open drawer or dialog keeps Space and Home, on its buttons or with the focus on the page.
    [' ', 'BUTTON', true, false, true, null],
    [' ', 'BODY', true, false, true, null],
    [' ', 'BUTTON', false, true, true, null],
    [' ', 'BODY', false, true, true, null],
    ['Home', 'BODY', false, true, true, null],
  ];
  for (const [key, target, drawerOpen, dialogOpen, loaded, want] of cases) {
    assert.equal(keyAction({ key, target, drawerOpen, dialogOpen, loaded }), want,
      `${JSON.stringify(key)} from ${target}${drawerOpen ? ', drawer open' : ''}${dialogOpen ? ', dialog open' : ''}`);
  }
});

test('the Settings button reopens the last section; the Update button and menu events choose theirs', () => {
  toggleSettings();
  assert.deepEqual(get(layoutState), { settingsOpen: true, initialSection: null, updateAvailable: false });
  assert.equal(get(drawerSection), 'license');
  toggleSettings();
  assert.equal(get(layoutState).settingsOpen, false);
  openSettingsAt('about');
  assert.deepEqual(get(layoutState), { settingsOpen: true, initialSection: 'about', updateAvailable: false });
  drawerSection.set('license'); // the user moves to License in the drawer
  closeSettings();
  openSettingsAt('about'); // the same event again still lands on About
  assert.equal(get(drawerSection), 'about');
  closeSettings();
  toggleSettings();
  assert.equal(get(drawerSection), 'about', 'the Settings button shows what was shown last');
  assert.equal(get(layoutState).initialSection, null);
});

test('header save: success refreshes the songs; failure skips it and shows the reason for 5 s', async () => {
  const calls = [];
  const timers = [];
  const setTimer = (fn, ms) => timers.push({ fn, ms });
  const seen = [];
  const unsub = headerState.subscribe((s) => seen.push(s.saving));
  await saveFromHeader({ saveEditor: async () => calls.push('save'), refreshSongs: async () => calls.push('refresh'), setTimer });
  assert.deepEqual(calls, ['save', 'refresh']);
  assert.deepEqual(get(headerState), { saving: false, saveError: '' });
  assert.deepEqual(seen, [false, true, false]);
  unsub();

  calls.length = 0;
  await saveFromHeader({
    saveEditor: async () => { throw 'Command save_tempo not found'; },
    refreshSongs: async () => calls.push('refresh'),
    setTimer,
  });
  assert.deepEqual(calls, []);
  assert.deepEqual(get(headerState), { saving: false, saveError: 'Command save_tempo not found' });
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, SAVE_ERROR_MS);
  assert.equal(SAVE_ERROR_MS, 5000);

  await saveFromHeader({ saveEditor: async () => { throw new Error('disk full'); }, refreshSongs: async () => {}, setTimer });
  assert.equal(get(headerState).saveError, 'disk full');
  timers[0].fn(); // the first failure's timer does not clear the newer text
  assert.equal(get(headerState).saveError, 'disk full');
  timers[1].fn();
  assert.equal(get(headerState).saveError, '');
});
