// Dialogs, the drawer and lane popups in Chromium: Space and Escape act on what is open, not on
// the page behind it, wherever the focus is; and each box stays inside what holds it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, startRig } from './harness.js';
import { memoryLibrary } from './memory-library.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

/** Opens "Opener" from the sidebar (the preview loads with it) and waits for its lanes. */
async function openEditor(extra = {}) {
  const lib = memoryLibrary();
  const p = await openPage(rig, { shell: { ...lib.handlers, preview_play: () => null, ...extra } });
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
  await page.evaluate(async () => (await import('/src/stores/index.js')).setTotalBars(40));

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

// Where the focus is: "inside" the open dialog box, "page" behind it, or "body".
const focusPlace = (page, box) => page.evaluate((sel) => {
  const a = document.activeElement;
  if (a === document.body || a === null) return 'body';
  return document.querySelector(sel)?.contains(a) ? 'inside' : `page: ${a.outerHTML.slice(0, 60)}`;
}, box);

/**
 * From every control of the open dialog `box`, Tab and Shift+Tab keep the focus inside, and a
 * full round of Tabs comes back to where it started; the page behind is inert.
 */
async function expectTabKeptInside(page, box) {
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true, 'the page behind is inert');
  const count = await page.$$eval(`${box} :is(button, input, select, [tabindex]:not([tabindex="-1"]))`,
    (els) => els.filter((e) => !e.disabled && e.getClientRects().length > 0).length);
  assert.ok(count > 0);
  for (let i = 0; i < count; i++) {
    for (const key of ['Tab', 'Shift+Tab']) {
      await page.evaluate(([sel, n]) => [...document.querySelectorAll(`${sel} :is(button, input, select, [tabindex]:not([tabindex="-1"]))`)]
        .filter((e) => !e.disabled && e.getClientRects().length > 0)[n].focus(), [box, i]);
      await page.keyboard.press(key);
      assert.equal(await focusPlace(page, box), 'inside', `${key} from control ${i} of ${count}`);
    }
  }
  const start = await page.evaluate(() => document.activeElement.outerHTML);
  for (let i = 0; i < count; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.outerHTML), start, 'a round of Tabs comes back');
}

test('a modal dialog keeps the keyboard: Tab stays inside, the page behind takes no key or click, the focus comes back', async () => {
  const hold = { editor: null };
  const lib = memoryLibrary();
  const p = await openEditor({
    load_song_editor: async (args) => {
      await hold.editor?.promise;
      return lib.handlers.load_song_editor(args);
    },
  });
  const { page } = p;
  const plays = () => p.names().filter((n) => n === 'preview_play').length;
  const playButton = await box(page, '.hbtn.play');

  // "Edit Region": from Save, Tab twice reaches no header button, and Space plays nothing.
  await page.dblclick('.region >> nth=0');
  await expectTabKeptInside(page, '.editor-dialog');
  await page.focus('.editor-dialog >> text=Save');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focusPlace(page, '.editor-dialog'), 'inside');
  await page.keyboard.press('Space');
  assert.equal(await page.isVisible('.editor-dialog'), true);
  // Saving redraws the lane: the focus goes to the region's new block.
  await page.click('.editor-dialog >> text=Save');
  await page.waitForSelector('.editor-dialog', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fkey), 'region:0');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);

  // "Delete Song", a danger confirmation: the same; a click where Play is hits the backdrop
  // (which this dialog ignores), and Escape gives the focus back to Delete.
  await page.click('.unused-header');
  await page.focus('.unused-row >> text=Delete');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.confirm-dialog');
  await expectTabKeptInside(page, '.confirm-dialog');
  await page.focus('.confirm-dialog input[type="checkbox"]');
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked('.confirm-dialog input[type="checkbox"]'), true, 'Space acts on the dialog');
  await page.mouse.click(playButton.x + playButton.width / 2, playButton.y + playButton.height / 2);
  assert.equal(await page.isVisible('.confirm-dialog'), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.confirm-dialog', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
  assert.ok(!p.names().includes('delete_song'));

  // The loading dialog while a song loads: no control, the focus stays in it, Space plays nothing,
  // and when it closes the focus is back on Load.
  hold.editor = deferred();
  await page.click('.song-row:nth-child(2) .song-head');
  await page.focus('.song-row.expanded [aria-label="Load"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.confirm-dialog'); // unsaved changes from the region edit
  await page.click('.confirm-dialog .btn-accent');
  await page.waitForSelector('.loading-dialog[data-state="working"]');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
  for (const key of ['Tab', 'Shift+Tab', 'Space']) {
    await page.keyboard.press(key);
    assert.equal(await focusPlace(page, '.loading-box'), 'inside', key);
  }
  hold.editor.resolve();
  await page.waitForSelector('.loading-dialog', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fkey), 'load:s2');
  assert.equal(plays(), 0, 'no key press reached the preview behind a dialog');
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

  // An expanded song row keeps its actions on one line, inside the row, at every common width.
  await page.click('.song-row:nth-child(2) .song-head');
  for (const [width, height] of [[900, 600], [1024, 768], [1280, 800], [1366, 768], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    const row = await page.$eval('.song-row.expanded', (r) => {
      const inner = r.getBoundingClientRect();
      const bs = [...r.querySelectorAll('.song-actions button')].map((b) => b.getBoundingClientRect());
      return { tops: [...new Set(bs.map((b) => b.top))], count: bs.length,
        inside: bs.every((b) => b.left >= inner.left && b.right <= inner.right), labels: bs.every((b) => b.width >= 24) };
    });
    assert.deepEqual(row, { tops: [row.tops[0]], count: 5, inside: true, labels: true }, `at ${width} px`);
    await p.shot(`song-row-${width}`);
  }
  await page.setViewportSize({ width: 1400, height: 900 });

  // Keys moved half a beat after Drums' start: Drums' name ends where Keys covers it, and a clip
  // covered at its left edge shows no name. The lane keeps its height.
  const moveKeys = (beat) => page.evaluate(async (b) => {
    const { get } = await import('/src/stores/store.js');
    const s = await import('/src/stores/index.js');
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

  // In the smallest window the last MIDI lane's event popup would pass the bottom edge: it is
  // brought into view, whole, and takes the focus once drawn.
  await page.setViewportSize({ width: 900, height: 600 });
  await page.click('.lane-midi .pill >> nth=2');
  const small = { x: 0, y: 0, width: 900, height: 600 };
  const midiPopup = await box(page, '.lane-midi .lane-popup');
  const visible = await page.$eval('.timeline', (t) => {
    const r = t.getBoundingClientRect();
    return { x: r.left, y: r.top, width: t.clientWidth, height: t.clientHeight };
  });
  assert.ok(inside(midiPopup, small) && inside(midiPopup, visible), JSON.stringify({ midiPopup, visible }));
  assert.ok(inside(await box(page, '.lane-midi .lane-popup >> text=Save'), small));
  assert.equal(await page.evaluate(() => document.activeElement.closest('.lane-popup')?.getAttribute('aria-label')), 'MIDI event — bar 4:1');
  await p.shot('popup-bottom-lane-900x600');
  await page.keyboard.press('Escape');
  // A MIDI lane's long name ends with "…" in its label; the tooltip has the whole name.
  await page.evaluate(async () => {
    const { get } = await import('/src/stores/store.js');
    const s = await import('/src/stores/index.js');
    s.updateMidiTrack(0, { ...get(s.editorState).midiTracks[0], name: 'Lights and smoke cues' });
  });
  const label = await page.$eval('.lane-midi .lane-name', (n) =>
    ({ cut: n.scrollWidth > n.clientWidth, overflow: getComputedStyle(n).textOverflow, title: n.parentElement.title }));
  assert.deepEqual(label, { cut: true, overflow: 'ellipsis', title: 'Lights and smoke cues\nDouble-click to edit track' });
  assert.deepEqual(p.errors, []);
  await page.close();
});
