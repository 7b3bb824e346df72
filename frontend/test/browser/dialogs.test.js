// Dialogs, the drawer and lane popups in Chromium: Space and Escape act on what is open, not on
// the page behind it, wherever the focus is; and each box stays inside what holds it.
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

const box = (page, sel) => page.locator(sel).first().boundingBox();
const focusedTag = (page) => page.evaluate(() => document.activeElement.tagName);
const inside = (inner, outer) =>
  inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;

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

  // A click on the dialog's title keeps the focus in the dialog; with the focus on the page body
  // Space still does nothing behind the dialog, and Escape still cancels it.
  await askToLoadBallad();
  await page.click('.confirm-dialog .dialog-title');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'confirm-dialog');
  await page.evaluate(() => document.activeElement.blur());
  assert.equal(await focusedTag(page), 'BODY');
  await page.keyboard.press('Space');
  assert.equal(await page.isVisible('.confirm-dialog'), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.confirm-dialog', { state: 'detached' });
  assert.equal(plays(), 0);

  // The editor's dialogs: the same after a click on the title.
  await page.dblclick('.region >> nth=0');
  await page.click('.editor-dialog .dialog-title');
  await page.evaluate(() => document.activeElement.blur());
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

test('dialogs, popups, song rows and clip names stay inside what holds them', async () => {
  const p = await openEditor();
  const { page } = p;
  const win = { x: 0, y: 0, width: 1400, height: 900 };

  // "Edit Region": every field inside the dialog, beside its pair.
  await page.dblclick('.region >> nth=0');
  const dialog = await box(page, '.editor-dialog');
  for (const field of await page.locator('.editor-dialog input, .editor-dialog select').all()) {
    assert.ok(inside(await field.boundingBox(), dialog), await field.getAttribute('aria-label'));
  }
  const [start, beat] = [await box(page, '[aria-label="Start Bar"]'), await box(page, '[aria-label="Start Beat"]')];
  assert.ok(start.x + start.width < beat.x, 'Start Bar and its Beat side by side');
  await p.shot('dialog-edit-region');
  await page.keyboard.press('Escape');

  // The tempo marker at bar 9 sits near the window's right edge: its popup moves left to fit.
  await page.click('.lane-tempo .marker >> nth=1');
  const popup = await box(page, '.lane-tempo .lane-popup');
  const timeline = await box(page, '.timeline');
  assert.ok(inside(popup, win) && popup.x + popup.width <= timeline.x + timeline.width, JSON.stringify(popup));
  assert.ok(inside(await box(page, '.lane-tempo .lane-popup >> text=Save'), win));
  await p.shot('popup-at-right-edge');
  await page.click('.lane-tempo .lane-popup >> text=Save');
  assert.equal(await page.locator('.lane-popup').count(), 0);

  // An expanded song row keeps its actions on one line at the default window size.
  await page.click('.song-row:nth-child(2) .song-head');
  const tops = await page.$$eval('.song-row.expanded .song-actions button', (bs) => bs.map((b) => b.getBoundingClientRect().top));
  assert.equal(tops.length, 5);
  assert.deepEqual([...new Set(tops)].length, 1, `buttons at ${tops}`);

  // Keys moved half a beat after Drums' start: Drums' name ends where Keys covers it, and a clip
  // covered at its left edge shows no name. The lane keeps its height.
  const moveKeys = (beat) => page.evaluate(async (b) => {
    const { get } = await import('/src/store.js');
    const s = await import('/src/stores.js');
    s.updateAudioClip(1, { ...get(s.editorState).audioClips[1], start_bar: 1, start_beat: b });
  }, beat);
  await moveKeys(1.5);
  const keys = await box(page, '.clip >> nth=1');
  const drumsName = await box(page, '.clip >> nth=0 >> .clip-name');
  assert.ok(drumsName.x + drumsName.width <= keys.x, `name ends at ${drumsName.x + drumsName.width}, Keys starts at ${keys.x}`);
  assert.equal(await page.isVisible('.clip >> nth=1 >> .clip-name'), true);
  assert.equal((await box(page, '.lane-audio .lane-body')).height, 72);
  await p.shot('clips-overlapping');
  await moveKeys(1);
  assert.equal(await page.isHidden('.clip >> nth=0 >> .clip-name'), true);
  assert.deepEqual(p.errors, []);
  await page.close();
});
