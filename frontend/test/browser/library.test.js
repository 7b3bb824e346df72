// The library sidebar in Chromium: the refused library, then a small in-memory library.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, startRig } from './harness.js';
import { refusal } from '../standin.js';
import { memoryLibrary } from './memory-library.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

const quiet = { 'plugin:event|listen': () => 1, 'plugin:updater|check': () => null };
const settled = (page) => page.waitForSelector('.loading-dialog', { state: 'hidden' });
// Records every state the loading dialog takes, from the page's first script on.
function recordDialogStates() {
  window.__dialogStates = [];
  new MutationObserver((records) => {
    for (const r of records) if (r.target.classList.contains('loading-dialog')) window.__dialogStates.push(r.target.dataset.state);
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
}
/** The dialog states recorded since the last call. */
const takeDialogStates = (page) => page.evaluate(() => window.__dialogStates.splice(0));
// Notices last 3 s and an earlier one's timer may clear a later one early, so every text the
// notice shows is recorded as it appears, and a test waits for its text among them.
async function watchNotices(page) {
  await page.evaluate(() => {
    const el = document.querySelector('.notice-success');
    window.__notices = [];
    new MutationObserver(() => el.textContent && window.__notices.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}
async function expectNotice(page, text) {
  try {
    await page.waitForFunction((t) => window.__notices.includes(t), text, { timeout: 5000, polling: 20 });
  } catch {
    assert.deepEqual(await page.evaluate(() => window.__notices), [text]);
  }
}

test('refused library: the error, the empty library, the loading dialog and a refused create', async () => {
  // The list commands are held back so the loading dialog can be seen working; they are then
  // refused as the shell refuses them.
  const gate = deferred();
  const held = (cmd) => async () => {
    await gate.promise;
    throw refusal(cmd);
  };
  const lists = Object.fromEntries(['list_songs', 'list_setlists', 'list_templates'].map((c) => [c, held(c)]));
  const p = await openPage(rig, { shell: { ...quiet, ...lists }, init: recordDialogStates });
  const { page } = p;
  await page.waitForSelector('.loading-dialog[data-state="working"]');
  assert.equal(await page.textContent('.loading-title'), 'Loading');
  assert.equal(await page.textContent('.loading-line'), 'Preparing');
  assert.equal(await page.textContent('.panel-message'), 'Loading...');
  await p.shot('loading-dialog');
  gate.resolve();
  // A failed load never says "Ready": the dialog closes at once over the error.
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'hidden']);
  assert.equal(await page.textContent('.notice-error'), 'Failed to load data: Command list_songs not found');
  assert.equal(await page.textContent('.error-banner'), 'Failed to load data: Command list_songs not found');
  // A library that could not be read is not called empty: only the failure text shows.
  assert.equal(await page.isHidden('.library-empty'), true);
  assert.equal(await page.isHidden('.song-lists'), true);
  assert.equal(await page.textContent('.setlist-name'), 'Setlist');
  assert.equal(await page.textContent('.panel-message'), 'Select a song from the sidebar to open the editor.');
  assert.equal(await page.isDisabled('.create-song'), true);
  await p.shot('library-refused');

  await page.fill('.new-song-name', '  First song ');
  assert.equal(await page.isDisabled('.create-song'), false);
  assert.equal(await page.isHidden('.template-box'), true, 'no templates, no menu');
  await page.press('.new-song-name', 'Enter');
  await page.waitForSelector('.notice-error:text("Failed to create song")');
  await settled(page);
  assert.equal(await page.textContent('.notice-error'), 'Failed to create song: Command create_new_song not found');
  assert.equal(await page.inputValue('.new-song-name'), '  First song ');
  assert.equal(await page.isHidden('.notice-success'), true);
  assert.deepEqual(p.calls.find((c) => c.cmd === 'create_new_song').args, { name: 'First song', templateId: null });

  // The dropdown still works: no setlists, the three actions.
  await page.click('.setlist-button');
  assert.deepEqual(await page.$$eval('.setlist-actions .menu-item', (b) => b.map((x) => x.textContent)),
    ['New setlist', 'Duplicate current', 'Rename current']);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('.setlist-dropdown'), true);
  await p.shot('library-refused-create');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('the loading dialog says "Ready" only after a success and closes at once after a failure', async () => {
  const lib = memoryLibrary();
  const refuse = (what) => () => {
    throw what;
  };
  const shell = {
    ...lib.handlers,
    load_song_editor: (args) => (args.id === 's2' ? refuse('Song s2 is damaged')() : lib.handlers.load_song_editor(args)),
  };
  const p = await openPage(rig, { shell, init: recordDialogStates });
  const { page } = p;
  await page.waitForSelector('.song-row');
  // "Ready" shows for 1200 ms only: on a busy machine it can be gone before a look at the live
  // dialog, so the wait is for the state the observer recorded (the title stays until new work).
  await page.waitForFunction(() => window.__dialogStates.includes('done'), null, { polling: 20 });
  assert.equal(await page.textContent('.loading-title'), 'Ready');
  await p.shot('loading-dialog-ready');
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'done', 'hidden'], 'the library loaded');

  // An editor load the shell refuses (no error text in the sidebar): closed at once.
  await page.click('.song-row:nth-child(2) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'hidden'], 'the editor load failed');
  assert.equal(await page.textContent('.panel-message'), 'Select a song from the sidebar to open the editor.');

  // A song the library refuses to create: closed at once, the error shows.
  shell.create_new_song = refuse('Disk full');
  await page.fill('.new-song-name', 'Closer');
  await page.click('.create-song');
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'hidden'], 'the create failed');
  assert.equal(await page.textContent('.notice-error'), 'Failed to create song: Disk full');

  // The next success says "Ready" again.
  await page.click('.song-row:nth-child(1) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await page.waitForSelector('.lane-audio .clip');
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'done', 'hidden'], 'the editor load succeeded');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('a song whose preview cannot load opens, says "Ready", and says why in place of the Loaded notice', async () => {
  const lib = memoryLibrary();
  const shell = { ...lib.handlers, preview_load: () => {
    throw 'No audio device for the preview';
  } };
  const p = await openPage(rig, { shell, init: recordDialogStates });
  const { page } = p;
  await page.waitForSelector('.song-row');
  await settled(page);
  await takeDialogStates(page);
  await watchNotices(page);
  await page.click('.song-row:nth-child(1) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await page.waitForSelector('.lane-audio .clip');
  await settled(page);
  assert.deepEqual(await takeDialogStates(page), ['working', 'done', 'hidden'], 'the editor load succeeded');
  await expectNotice(page, 'Preview unavailable: No audio device for the preview');
  assert.ok(!(await page.evaluate(() => window.__notices)).some((n) => n.startsWith('Loaded')), 'no Loaded notice');
  assert.equal(await page.isVisible('.song-row.open'), true, 'the song counts as loaded');
  assert.equal(p.calls.find((c) => c.cmd === 'update_setlist').args.setlist.active_song_id, 's1');
  // The header says it beside the transport, which stays disabled.
  assert.equal(await page.textContent('.preview-failed'), 'Preview unavailable: No audio device for the preview');
  assert.equal(await page.isDisabled('.hbtn.play'), true);
  await p.shot('preview-unavailable');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('setlists: list, switch, create, duplicate, rename (own name: no call) and delete', async () => {
  const lib = memoryLibrary();
  const p = await openPage(rig, { shell: lib.handlers });
  const { page } = p;
  await watchNotices(page);
  await page.waitForSelector('.song-row');
  await settled(page);
  assert.equal(await page.textContent('.setlist-name'), 'Tour');
  // The unknown id is left out; positions count from 1.
  assert.deepEqual(await page.$$eval('.song-row .song-title', (t) => t.map((x) => x.textContent)), ['Opener', 'Ballad', 'Encore']);
  assert.deepEqual(await page.$$eval('.song-row .song-pos', (t) => t.map((x) => x.textContent)), ['1', '2', '3']);
  assert.match(await page.textContent('.song-row:nth-child(1) .song-details'), /^2 files \/ 1 midi · Mar 4, \d\d:\d\d/);
  assert.equal(await page.textContent('.song-row:nth-child(3) .song-details'), '0 files / 0 midi');
  assert.equal(await page.textContent('.unused-header'), 'Unused Songs1');

  await page.click('.setlist-button');
  const options = await page.$$eval('.setlist-option', (o) => o.map((x) => [x.querySelector('.option-name').textContent,
    x.querySelector('.option-count').textContent, x.querySelector('button').disabled, x.querySelector('button').title]));
  assert.deepEqual(options, [['Tour', '4', true, 'Cannot delete active setlist'], ['Rehearsal', '1', false, 'Delete setlist']]);
  await p.shot('setlist-dropdown');
  // Switch with the keyboard.
  await page.focus('.setlist-option:nth-child(2)');
  await page.keyboard.press('Enter');
  await expectNotice(page, 'Switched to "Rehearsal"');
  assert.equal(await page.textContent('.setlist-name'), 'Rehearsal');
  assert.equal(await page.isHidden('.setlist-dropdown'), true);

  // New setlist.
  await settled(page);
  await page.click('.setlist-button');
  await page.click('text=New setlist');
  assert.equal(await page.isDisabled('.inline-form button'), true);
  await page.fill('.inline-form input', ' Festival ');
  await page.click('.inline-form button[title="Create"]');
  await expectNotice(page, 'Created "Festival"');
  assert.equal(await page.textContent('.setlist-name'), 'Festival');
  assert.equal(await page.textContent('.song-list .list-empty'), 'No songs yet');

  // Duplicate, prefilled with " (copy)".
  await settled(page);
  await page.click('.setlist-button');
  await page.click('text=Duplicate current');
  assert.equal(await page.inputValue('.inline-form input'), 'Festival (copy)');
  await page.press('.inline-form input', 'Enter');
  await expectNotice(page, 'Duplicated as "Festival (copy)"');

  // Rename to its own name: no call; then a real rename.
  await settled(page);
  await page.click('.setlist-button');
  await page.click('text=Rename current');
  const before = p.calls.length;
  await page.click('.inline-form button[title="Confirm rename"]');
  assert.equal(p.calls.length, before);
  assert.equal(await page.isHidden('.setlist-dropdown'), false);
  assert.equal(await page.isHidden('.inline-form'), true);
  await page.click('text=Rename current');
  await page.fill('.inline-form input', 'Spare');
  await page.press('.inline-form input', 'Escape');
  assert.equal(await page.isHidden('.inline-form'), true, 'Escape closes the form');
  await page.click('text=Rename current');
  await page.fill('.inline-form input', 'Spare');
  await page.press('.inline-form input', 'Enter');
  await expectNotice(page, 'Renamed to "Spare"');
  assert.equal(await page.textContent('.setlist-name'), 'Spare');

  // Delete another setlist: the danger dialog ignores its backdrop; Cancel has the focus.
  await settled(page);
  await page.click('.setlist-button');
  await page.click('.setlist-option:has-text("Festival") button');
  await page.waitForSelector('.confirm-dialog');
  assert.equal(await page.textContent('.confirm-dialog .dialog-title'), 'Delete Setlist');
  assert.equal(await page.textContent('.confirm-dialog .dialog-body'), 'Delete "Festival"? The songs inside will not be affected.');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('.confirm-dialog'), true);
  await p.shot('setlist-delete-confirm');
  await page.click('.confirm-dialog .btn-danger');
  await expectNotice(page, 'Deleted "Festival"');
  assert.equal(lib.state.setlists.has('Festival'), false);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('songs: create from a template, expand, move, rename, duplicate, remove, load, unused list and delete', async () => {
  const lib = memoryLibrary();
  const p = await openPage(rig, { shell: lib.handlers });
  const { page } = p;
  await watchNotices(page);
  await page.waitForSelector('.song-row');
  await settled(page);

  // Create with a template: the menu shows only with a name.
  assert.equal(await page.isHidden('.template-box'), true);
  await page.fill('.new-song-name', 'Closer');
  assert.deepEqual(await page.$$eval('.template-select > *', (o) => o.map((x) => x.tagName === 'OPTGROUP'
    ? `${x.label}: ${[...x.children].map((c) => c.textContent).join(',')}` : x.textContent)),
  ['Blank (no template)', 'Built-in: Band', 'My Templates: My rig']);
  await page.selectOption('.template-select', 't1');
  assert.equal(await page.textContent('.template-hint'), '16 ch × 4 bus');
  await p.shot('new-song-template');
  await page.click('.create-song');
  await expectNotice(page, '"Closer" created');
  assert.equal(await page.inputValue('.new-song-name'), '');
  assert.deepEqual(p.calls.find((c) => c.cmd === 'create_new_song').args, { name: 'Closer', templateId: 't1' });

  // Expand a row with the keyboard; Move up is disabled on the first row.
  await settled(page);
  await page.focus('.song-row:nth-child(1) .song-head');
  await page.keyboard.press('Space');
  assert.equal(await page.isDisabled('.song-row.expanded [aria-label="Move up"]'), true);
  assert.equal(await page.isDisabled('.song-row.expanded [aria-label="Save"]'), true);
  await page.click('.song-row.expanded [aria-label="Move down"]');
  await page.waitForFunction(() => document.querySelector('.song-row .song-title').textContent === 'Ballad');
  assert.deepEqual(lib.state.setlists.get('Tour').song_ids, ['s2', 's1', 'ghost', 's3']);

  // Rename through the overflow menu.
  await page.click('.song-row.expanded [aria-label="More actions"]');
  assert.deepEqual(await page.$$eval('.overflow-menu .menu-item', (b) => b.map((x) => x.textContent)),
    ['Rename', 'Duplicate', 'Remove from setlist']);
  await p.shot('song-overflow-menu');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.overflow-menu').count(), 0);
  await page.click('.song-row.expanded [aria-label="More actions"]');
  await page.mouse.click(700, 500); // a click beside it closes it too
  assert.equal(await page.locator('.overflow-menu').count(), 0);
  await page.click('.song-row.expanded [aria-label="More actions"]');
  await page.click('.overflow-menu >> text=Rename');
  assert.equal(await page.inputValue('.rename-form input'), 'Opener');
  await page.fill('.rename-form input', 'Opener II');
  await page.keyboard.press('Space');
  assert.equal(await page.isVisible('.rename-form'), true, 'keys in the form do not collapse the row');
  await page.fill('.rename-form input', 'Opener II');
  await page.click('.rename-form [title="Confirm"]');
  await page.waitForSelector('.song-title:text("Opener II")');
  await settled(page);

  // Duplicate.
  await page.click('.song-row.expanded [aria-label="More actions"]');
  await page.click('.overflow-menu >> text=Duplicate');
  await expectNotice(page, 'Duplicated as "Opener II (copy)"');
  await settled(page);

  // Remove from the setlist: it goes to the Unused Songs list.
  await page.click('.song-row.expanded [aria-label="More actions"]');
  await page.click('.overflow-menu >> text=Remove from setlist');
  await page.waitForFunction(() => document.querySelectorAll('.song-row').length === 2);
  await page.click('.unused-header');
  assert.deepEqual(await page.$$eval('.unused-row .song-title', (t) => t.map((x) => x.textContent)),
    ['Opener II', 'Jam', 'Closer', 'Opener II (copy)']);

  // Load from the setlist list: the editor opens and the row is marked open.
  await page.click('.song-row:nth-child(1) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await expectNotice(page, 'Loaded "Ballad"');
  assert.equal(lib.state.setlists.get('Tour').active_song_id, 's2');
  await settled(page);
  assert.equal(await page.getAttribute('.song-row.open', 'class'), 'song-row open expanded');

  // An edit makes it dirty: the dot shows, Save is enabled, and loading another song asks first.
  await page.evaluate(async () => (await import('/src/stores/index.js')).setTotalBars(40));
  await page.waitForSelector('.song-row.open .unsaved-dot');
  await page.click('.song-row:nth-child(2) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await page.waitForSelector('.confirm-dialog');
  assert.equal(await page.textContent('.confirm-dialog .dialog-title'), 'Unsaved Changes');
  assert.equal(await page.textContent('.confirm-dialog .dialog-body'),
    'The current song has unsaved changes that will be lost.Load "Encore"?');
  await p.shot('unsaved-changes');
  await page.mouse.click(5, 5); // the accent dialog's backdrop cancels
  assert.equal(await page.isHidden('.confirm-dialog'), true);
  // Save from the open song's row.
  await page.click('.song-row.open .song-head');
  await page.click('.song-row.open [aria-label="Save"]');
  await expectNotice(page, '"Ballad" saved');
  assert.equal(await page.isHidden('.song-row.open .unsaved-dot'), true);

  // "Load" in the Unused Songs list does not ask, even with unsaved changes.
  await page.evaluate(async () => (await import('/src/stores/index.js')).setTotalBars(41));
  await page.click('.unused-row:has-text("Jam") >> text=Load');
  await expectNotice(page, 'Loaded "Jam"');
  assert.equal(lib.state.setlists.get('Tour').active_song_id, 's4');
  assert.deepEqual(lib.state.setlists.get('Tour').song_ids, ['s2', 'ghost', 's3']);
  await settled(page);

  // Add to setlist, then delete one with its files.
  await page.click('.unused-row:has-text("Closer") >> text=Add to setlist');
  await page.waitForFunction(() => document.querySelectorAll('.song-row').length === 3);
  await page.click('.unused-row:has-text("Opener II (copy)") >> text=Delete');
  assert.equal(await page.textContent('.confirm-dialog .dialog-body'), 'Delete "Opener II (copy)"?Also delete files on disk');
  await page.check('.confirm-dialog input[type="checkbox"]');
  await p.shot('song-delete-confirm');
  await page.click('.confirm-dialog .btn-danger');
  await expectNotice(page, '"Opener II (copy)" deleted');
  assert.equal(lib.state.deletedFiles, true);
  await settled(page);
  await p.shot('library-songs');
  assert.deepEqual(p.errors, []);
  await page.close();
});
