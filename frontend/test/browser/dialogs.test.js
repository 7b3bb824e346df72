// Dialogs, the drawer and lane popups in Chromium: Space and Escape act on what is open, not on
// the page behind it, wherever the focus is.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startRig } from './harness.js';
import { memoryLibrary } from './memory-library.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

/** Opens "Opener" from the sidebar (the preview loads with it) and waits for its lanes. */
async function openEditor() {
  const lib = memoryLibrary();
  const p = await openPage(rig, { shell: { ...lib.handlers, preview_play: () => null } });
  const { page } = p;
  await page.waitForSelector('.song-row');
  await page.click('.song-row:nth-child(1) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await page.waitForSelector('.lane-audio .clip');
  await page.waitForSelector('.hbtn.play:not([disabled])');
  await page.waitForSelector('.loading-dialog', { state: 'hidden' });
  return p;
}

const focusedTag = (page) => page.evaluate(() => document.activeElement.tagName);

test('Space and Escape act on an open dialog, the drawer or a popup, wherever the focus is', async () => {
  const p = await openEditor();
  const { page } = p;
  const plays = () => p.names().filter((n) => n === 'preview_play').length;
  const askToLoadBallad = async () => {
    if (!(await page.isVisible('.song-row:nth-child(2).expanded'))) await page.click('.song-row:nth-child(2) .song-head');
    await page.click('.song-row:nth-child(2) [aria-label="Load"]');
    await page.waitForSelector('.confirm-dialog');
  };
  await page.evaluate(async () => (await import('/src/stores.js')).setTotalBars(40));

  // "Unsaved Changes" opens with the focus on Cancel: Space presses Cancel, the preview stays.
  await askToLoadBallad();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Space');
  await page.waitForSelector('.confirm-dialog', { state: 'detached' });
  assert.equal(plays(), 0);
  assert.ok(!p.calls.some((c) => c.cmd === 'load_song_editor' && c.args.id === 's2'), 'cancelled, nothing loaded');

  // A click on the dialog's title leaves the focus on the page body: Space still does nothing
  // behind the dialog, and Escape still cancels it.
  await askToLoadBallad();
  await page.click('.confirm-dialog .dialog-title');
  assert.equal(await focusedTag(page), 'BODY');
  await page.keyboard.press('Space');
  assert.equal(await page.isVisible('.confirm-dialog'), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.confirm-dialog', { state: 'detached' });
  assert.equal(plays(), 0);

  // The editor's dialogs: the same after a click on the title.
  await page.dblclick('.region >> nth=0');
  await page.click('.editor-dialog .dialog-title');
  assert.equal(await focusedTag(page), 'BODY');
  await page.keyboard.press('Space');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-dialog', { state: 'detached' });
  assert.equal(plays(), 0);

  // A lane popup: Escape closes it after a click on its title too (the focus goes to the lane).
  await page.click('.lane-tempo .marker >> nth=0');
  await page.click('.lane-tempo .popup-title');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.lane-popup')), null);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.lane-popup').count(), 0);

  // The drawer: Space on its focused close button closes it and plays nothing.
  await page.click('.abtn.settings');
  await page.waitForSelector('.drawer-root.open');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'drawer-close');
  await page.keyboard.press('Space');
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  assert.equal(plays(), 0);

  // With nothing open, Space on the page plays.
  await page.locator('.page-body').click({ position: { x: 600, y: 700 } });
  await page.keyboard.press('Space');
  await page.waitForSelector('.hbtn.play.active');
  assert.equal(plays(), 1);
  assert.deepEqual(p.errors, []);
  await page.close();
});
