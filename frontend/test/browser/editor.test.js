// The song editor page in Chromium against the in-memory library: toolbar, lanes, drags,
// trims, splits, popups and dialogs, and what a refused import leaves.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startRig } from './harness.js';
import { memoryLibrary } from './memory-library.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

const PPB = 120;

/** Opens "Opener" from the sidebar and waits for its lanes. */
async function openEditor(extra = {}) {
  const lib = memoryLibrary();
  const p = await openPage(rig, { shell: { ...lib.handlers, ...extra } });
  const { page } = p;
  await page.waitForSelector('.song-row');
  await page.click('.song-row:nth-child(1) .song-head');
  await page.click('.song-row.expanded [aria-label="Load"]');
  await page.waitForSelector('.lane-audio .clip');
  await page.waitForSelector('.loading-dialog', { state: 'hidden' });
  return { ...p, lib };
}

const state = (page) => page.evaluate(async () => {
  const { get } = await import('/src/stores/store.js');
  const { editorState } = await import('/src/stores/index.js');
  const { data, ...rest } = get(editorState);
  return rest;
});
const view = (page) => page.evaluate(async () => (await import('/src/stores/store.js')).get((await import('/src/editor/view.js')).timelineView));
const box = (page, sel) => page.locator(sel).first().boundingBox();

/** Presses at (x, y), moves by dx in steps and releases. */
async function drag(page, x, y, dx) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y, { steps: 3 });
  await page.mouse.move(x + dx, y, { steps: 3 });
  await page.mouse.up();
}

test('toolbar: badges, zoom steps and slider, snap, scissors and the bars field; ruler labels', async () => {
  const p = await openEditor();
  const { page } = p;
  assert.deepEqual(await page.$$eval('.badge-tool', (b) => b.map((x) => x.textContent)), ['♩ 120', '4/4']);
  assert.equal(await page.textContent('.tbtn[aria-label="Import Audio"]'), 'Import');
  assert.equal(await page.textContent('.tbtn[aria-label="Add MIDI Track"]'), 'MIDI');
  assert.deepEqual(await page.$$eval('.snap-select option', (o) => o.map((x) => [x.value, x.textContent])),
    [['1bar', 'Bar'], ['1beat', 'Beat'], ['1/2', '1/2'], ['1/4', '1/4'], ['1/8', '1/8'], ['off', 'Off']]);
  // Every bar labelled at 120 px a bar; 32 bars wide.
  assert.equal(await page.locator('.bar-label').count(), 32);
  assert.equal((await box(page, '.ruler')).width, 32 * PPB);
  assert.equal((await box(page, '.ruler')).height, 24);
  await p.shot('editor-open');

  await page.click('[aria-label="Zoom in"]');
  assert.equal((await view(page)).pixelsPerBar, 160);
  await page.click('[aria-label="Zoom out"]');
  await page.click('[aria-label="Zoom out"]');
  assert.equal((await view(page)).pixelsPerBar, 80);
  await page.click('[aria-label="Zoom out"]');
  assert.equal((await view(page)).pixelsPerBar, 60);
  // At 60 px a bar every 2nd bar is labelled, bar 1 always.
  assert.deepEqual((await page.$$eval('.bar-label', (l) => l.map((x) => x.textContent))).slice(0, 4), ['1', '2', '4', '6']);
  // The slider shows its value at once and applies it 200 ms after the last movement; the busy
  // bar shows from the movement until after the zoom applied. The page records each change of
  // the bar and the ruler as it happens, so a slow machine cannot miss the short-lived bar.
  await page.evaluate(() => {
    const [busy, ruler, value] = ['.zoom-busy', '.ruler', '.zoom-value'].map((sel) => document.querySelector(sel));
    window.__zoomSteps = [];
    const watch = new MutationObserver(() => {
      const step = `${busy.hidden ? 'idle' : 'busy'} ${value.textContent} ${ruler.style.width}`;
      if (window.__zoomSteps.at(-1) !== step) window.__zoomSteps.push(step);
    });
    watch.observe(busy, { attributes: true, attributeFilter: ['hidden'] });
    watch.observe(ruler, { attributes: true, attributeFilter: ['style'] });
  });
  await page.locator('.zoom-slider').fill('100');
  assert.equal(await page.textContent('.zoom-value'), '100');
  await p.shot('editor-zoom-pending');
  const rulerWidth = (w) => page.waitForFunction((px) => document.querySelector('.ruler').style.width === px, `${w}px`);
  await rulerWidth(32 * 100);
  await page.waitForSelector('.zoom-busy', { state: 'hidden' });
  assert.deepEqual(await page.evaluate(() => window.__zoomSteps), [`busy 100 ${32 * 60}px`, `busy 100 ${32 * 100}px`, `idle 100 ${32 * 100}px`]);
  await page.click('[aria-label="Zoom in"]');
  assert.equal((await view(page)).pixelsPerBar, 120);
  // Control + wheel zooms by 1.15 a step, applied 150 ms after the last step.
  await page.mouse.move(700, 500);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await rulerWidth(32 * 138);
  assert.equal((await view(page)).pixelsPerBar, 138);
  await page.click('[aria-label="Zoom out"]');
  await page.click('[aria-label="Zoom in"]');
  assert.equal((await view(page)).pixelsPerBar, 160);
  await page.click('[aria-label="Zoom out"]');

  await page.selectOption('.snap-select', '1/2');
  assert.equal((await view(page)).snapValue, '1/2');
  await page.click('.scissors');
  assert.equal((await view(page)).activeTool, 'scissors');
  assert.equal(await page.getAttribute('.scissors', 'aria-pressed'), 'true');
  await page.keyboard.press('Enter'); // the focused button toggles back
  assert.equal((await view(page)).activeTool, 'cursor');

  await page.fill('.bars-field', '3');
  await page.press('.bars-field', 'Enter');
  assert.equal((await state(page)).totalBars, 8);
  await page.fill('.bars-field', '0');
  await page.press('.bars-field', 'Tab');
  assert.equal((await state(page)).totalBars, 64);
  assert.equal(await page.inputValue('.bars-field'), '64');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('tempo and time signature: popups change, add and delete entries', async () => {
  const p = await openEditor();
  const { page } = p;
  const tempo = await box(page, '.lane-tempo .lane-body');
  assert.equal(tempo.height, 48);
  assert.equal(await page.getAttribute('.lane-tempo .marker >> nth=1', 'title'), '96.5 BPM at bar 9');
  await page.click('.lane-tempo .marker >> nth=0');
  assert.equal(await page.textContent('.lane-tempo .popup-title'), 'BPM at bar 1');
  await page.fill('.lane-tempo .lane-popup input', '140');
  await p.shot('editor-tempo-popup');
  await page.press('.lane-tempo .lane-popup input', 'Enter');
  assert.equal(await page.locator('.lane-popup').count(), 0);
  assert.equal(await page.textContent('.badge-tool >> nth=0'), '♩ 140');
  // A lane click adds an entry at the clicked bar with the last entry's bpm.
  await page.mouse.click(tempo.x + 4.5 * PPB, tempo.y + 10);
  let s = await state(page);
  assert.deepEqual(s.tempoEntries, [{ bar: 1, beat: 1, bpm: 140 }, { bar: 5, beat: 1, bpm: 96.5 }, { bar: 9, beat: 1, bpm: 96.5 }]);
  assert.equal(s.dirty, true);
  // With a popup open, a lane click only closes it; Delete removes the entry.
  await page.click('.lane-tempo .marker >> nth=1');
  await page.mouse.click(tempo.x + 7.5 * PPB, tempo.y + 10);
  assert.equal(await page.locator('.lane-popup').count(), 0);
  assert.equal((await state(page)).tempoEntries.length, 3);
  await page.click('.lane-tempo .marker >> nth=1');
  await page.click('.lane-tempo .lane-popup >> text=Delete');
  assert.deepEqual((await state(page)).tempoEntries.map((e) => e.bar), [1, 9]);

  // Time signature: 3/4 at bar 1 through the popup; a lane click adds 4/4.
  await page.click('.lane-timesig .marker >> nth=0');
  assert.equal(await page.textContent('.lane-timesig .popup-title'), 'Time Sig at bar 1');
  assert.deepEqual(await page.$$eval('.lane-timesig select >> nth=1', () => null).catch(() => null), null);
  assert.deepEqual(await page.$$eval('.lane-timesig .lane-popup select[aria-label="Denominator"] option', (o) => o.map((x) => x.value)),
    ['2', '4', '8', '16']);
  await page.selectOption('.lane-timesig .lane-popup select[aria-label="Numerator"]', '3');
  await p.shot('editor-timesig-popup');
  await page.click('.lane-timesig .lane-popup >> text=Save');
  assert.equal(await page.textContent('.badge-tool >> nth=1'), '3/4');
  assert.equal(await page.getAttribute('.lane-timesig .marker >> nth=0', 'title'), '3/4 at bar 1');
  const sig = await box(page, '.lane-timesig .lane-body');
  await page.mouse.click(sig.x + 6.5 * PPB, sig.y + 10);
  s = await state(page);
  assert.deepEqual(s.timeSigEntries, [{ bar: 1, numerator: 3, denominator: 4 }, { bar: 7, numerator: 4, denominator: 4 },
    { bar: 13, numerator: 3, denominator: 4 }]);
  // The ruler's beat ticks follow the numerator at bar 1: the region starting at bar 5 beat 1 now
  // sits at 4 bars of 3 beats.
  assert.equal((await box(page, '.region >> nth=1')).x - (await box(page, '.lane-regions .lane-body')).x, 4 * PPB);
  await p.shot('editor-tempo-timesig');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('regions: drag to create (short drags dropped, right to left), resize an end, edit in the dialog', async () => {
  const p = await openEditor();
  const { page } = p;
  let lane = await box(page, '.lane-regions .lane-body');
  const y = lane.y + 24;
  // Resize the end of "Intro" from bar 5 to bar 4 beat 3.
  const intro = await box(page, '.region >> nth=0');
  await drag(page, intro.x + intro.width - 2, y, -PPB / 2);
  let s = await state(page);
  assert.deepEqual([s.regions[0].end_bar, s.regions[0].end_beat], [4, 3]);

  // Scrolled by 8 bars, create from bar 13 beat 1 back to bar 10 beat 2 (snapped to beats).
  await page.$eval('.timeline', (t) => (t.scrollLeft = 960));
  lane = await box(page, '.lane-regions .lane-body');
  await drag(page, lane.x + 10 * PPB + 5, y, 8);
  assert.equal((await state(page)).regions.length, 2, 'a drag under 10 px is dropped');
  await page.mouse.move(lane.x + 12 * PPB + 3, y);
  await page.mouse.down();
  await page.mouse.move(lane.x + 9 * PPB + 40, y, { steps: 4 });
  await p.shot('editor-region-dragging');
  await page.mouse.up();
  s = await state(page);
  assert.deepEqual(s.regions[2], { name: 'Region 3', start_bar: 10, start_beat: 2, end_bar: 13, end_beat: 1, color: 'FFCC00' });
  await page.$eval('.timeline', (t) => (t.scrollLeft = 0));

  // Edit in the dialog: name, start, colour.
  await page.dblclick('.region >> nth=0');
  assert.equal(await page.textContent('.editor-dialog .dialog-title'), 'Edit Region');
  assert.equal(await page.locator('.editor-dialog .swatch').count(), 12);
  assert.equal(await page.getAttribute('.editor-dialog .swatch.selected', 'aria-label'), 'Color #FF0000');
  await page.fill('.editor-dialog input[aria-label="Name"]', 'Count-in');
  await page.fill('.editor-dialog input[aria-label="Start Beat"]', '2');
  await page.click('.editor-dialog [aria-label="Color #7744FF"]');
  await p.shot('editor-region-dialog');
  await page.click('.editor-dialog >> text=Save');
  s = await state(page);
  assert.deepEqual(s.regions[0], { name: 'Count-in', start_bar: 1, start_beat: 2, end_bar: 4, end_beat: 3, color: '7744FF' });
  // Escape closes without saving.
  await page.dblclick('.region >> nth=0');
  await page.fill('.editor-dialog input[aria-label="Name"]', 'Nope');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.editor-dialog').count(), 0);
  assert.equal((await state(page)).regions[0].name, 'Count-in');
  // Keyboard: Enter on a focused block opens the dialog; Delete removes the region.
  await page.focus('.region >> nth=2');
  await page.keyboard.press('Enter');
  await page.click('.editor-dialog >> text=Delete');
  assert.deepEqual((await state(page)).regions.map((r) => r.name), ['Count-in', 'Verse']);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('audio: move, trim both ends, split with the scissors, the clip dialog and the waveform colours', async () => {
  const p = await openEditor();
  const { page } = p;
  const lane = await box(page, '.lane-audio .lane-body');
  assert.equal(lane.height, 72);
  // Drums: 16 s at 120 bpm in 4/4 is 8 bars.
  let drums = await box(page, '.clip >> nth=0');
  assert.equal(drums.width, 8 * PPB);
  // The waveform: the clip's colour; the unreadable colour of "Keys" draws in the default blue.
  // The canvas keeps the last fill and stroke it drew with: the shape's fill at 0.35, and for a
  // stereo clip the middle line at 0.3.
  const inks = () => page.$$eval('.clip canvas', (cs) => cs.map((c) => {
    const ctx = c.getContext('2d');
    const painted = ctx.getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
    return [c.width, c.height, ctx.fillStyle, ctx.strokeStyle, painted];
  }));
  assert.deepEqual(await inks(), [[960, 64, 'rgba(59, 130, 246, 0.35)', 'rgba(59, 130, 246, 0.3)', true],
    [480, 64, 'rgba(59, 130, 246, 0.35)', 'rgba(59, 130, 246, 0.6)', true]]);

  // Move Keys (bar 3) right by a bar and a bit: snapped to a beat.
  const keys = await box(page, '.clip >> nth=1');
  await drag(page, keys.x + 100, keys.y + 20, PPB + 20);
  let s = await state(page);
  assert.deepEqual([s.audioClips[1].name, s.audioClips[1].start_bar, s.audioClips[1].start_beat], ['Keys', 4, 2]);
  await p.shot('editor-clip-moved');

  // Trim the end of Drums by 2 s (120 px at 1/60 s a pixel), then its start by 1 s.
  drums = await box(page, '.clip >> nth=0');
  await drag(page, drums.x + drums.width - 2, drums.y + 20, -PPB);
  s = await state(page);
  assert.equal(s.audioClips[0].trim_end_secs, 14);
  drums = await box(page, '.clip >> nth=0');
  assert.equal(drums.width, 7 * PPB);
  await drag(page, drums.x + 5, drums.y + 20, 60); // the handle lies inside the 3 px border
  s = await state(page);
  assert.deepEqual([s.audioClips[0].trim_start_secs, s.audioClips[0].start_bar, s.audioClips[0].start_beat], [1, 1, 3]);
  // Trimming the end past the file's length stops at its duration (Keys: 8 s, to 7, then 3 s out).
  let k = await box(page, '.clip >> nth=1');
  await drag(page, k.x + k.width - 2, k.y + 20, -60);
  assert.equal((await state(page)).audioClips[1].trim_end_secs, 7);
  k = await box(page, '.clip >> nth=1');
  await drag(page, k.x + k.width - 2, k.y + 20, 180);
  assert.equal((await state(page)).audioClips[1].trim_end_secs, 8);
  await p.shot('editor-clip-trimmed');

  // Scissors: press 2 bars into Drums (1 s + 4 s of file).
  await page.click('.scissors');
  drums = await box(page, '.clip >> nth=0');
  await page.mouse.click(drums.x + 2 * PPB, drums.y + 20);
  s = await state(page);
  const names = s.audioClips.map((c) => [c.name, c.start_bar, c.start_beat, c.trim_start_secs, c.trim_end_secs]);
  assert.deepEqual(names, [['Drums', 1, 3, 1, 5], ['Drums (2)', 3, 3, 5, 14], ['Keys', 4, 2, 0, 8]]);
  // With the scissors a click on the background does not seek.
  const seeks = () => p.calls.filter((c) => c.cmd === 'preview_seek').length;
  await page.mouse.click(lane.x + 300, lane.y + 400);
  assert.equal(seeks(), 0);
  await page.click('.scissors');
  await p.shot('editor-clip-split');

  // The clip dialog's read-only rows (opened with the keyboard: Keys overlaps this clip).
  await page.focus('.clip >> nth=1');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.editor-dialog .dialog-title'), 'Edit Audio Clip');
  const rows = await page.$$eval('.editor-dialog .info-row', (r) => r.map((x) => [x.children[0].textContent, x.children[1].textContent]));
  assert.deepEqual(rows, [['File', 'drums.wav'], ['Duration', '0:16.0'], ['Visible', '0:09.0'], ['Format', 'Stereo · 48kHz'],
    ['Position', 'Bar 3, Beat 3']]);
  assert.equal(await page.getAttribute('.editor-dialog .info-value >> nth=0', 'title'), '/songs/a/drums.wav');
  await page.fill('.editor-dialog input[aria-label="Name"]', 'Drums B');
  await page.click('.editor-dialog [aria-label="Color #00AAFF"]');
  await p.shot('editor-clip-dialog');
  await page.click('.editor-dialog >> text=Save');
  s = await state(page);
  assert.deepEqual([s.audioClips[1].name, s.audioClips[1].color], ['Drums B', '00AAFF']);
  assert.equal((await inks())[1][2], 'rgba(0, 170, 255, 0.35)');

  // A click on the background seeks: 3 bars in at 120 bpm, 4/4 is 6 s.
  await page.mouse.click(lane.x + 3 * PPB, lane.y + 400);
  await page.waitForFunction(() => document.querySelector('.playhead').style.left === `${96 + 360}px`);
  assert.deepEqual(p.calls.filter((c) => c.cmd === 'preview_seek').map((c) => c.args), [{ positionSecs: 6 }]);
  assert.equal((await box(page, '.playhead')).x - lane.x, 3 * PPB);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('MIDI: packed rows, the event popup, adding events and tracks; a refused import; saving sends the edits', async () => {
  const p = await openEditor();
  const { page } = p;
  const lane = await box(page, '.lane-midi .lane-body');
  assert.equal(lane.height, 66, 'two events at one position take two rows');
  assert.deepEqual(await page.$$eval('.lane-midi .pill', (ps) => ps.map((x) => [x.textContent, x.title])),
    [['PC 5', 'PC 5 ch2 at bar 1:1'], ['CC 7:100', 'CC 7:100 ch2 at bar 1:1'], ['PC 9', 'PC 9 ch2 at bar 4:1']]);
  assert.equal(await page.getAttribute('.lane-midi .lane-label', 'title'), 'Lights\nDouble-click to edit track');

  await page.click('.lane-midi .pill >> nth=0');
  assert.equal(await page.textContent('.lane-midi .popup-title'), 'MIDI event — bar 1:1');
  assert.equal(await page.isHidden('.lane-midi .lane-popup input[aria-label="Value"]'), true);
  await page.selectOption('.lane-midi .lane-popup select[aria-label="Type"]', 'cc');
  await page.fill('.lane-midi .lane-popup input[aria-label="Controller"]', '11');
  await page.fill('.lane-midi .lane-popup input[aria-label="Value"]', '64');
  await p.shot('editor-midi-popup');
  await page.press('.lane-midi .lane-popup input[aria-label="Value"]', 'Enter');
  let s = await state(page);
  assert.deepEqual(s.midiTracks[0].events[0], { bar: 1, beat: 1, channel: 2, event_type: 'cc', param1: 11, param2: 64 });
  // A lane click adds a program change on the track's channel.
  await page.mouse.click(lane.x + 6.5 * PPB, lane.y + 50);
  s = await state(page);
  assert.deepEqual(s.midiTracks[0].events[3], { bar: 7, beat: 1, channel: 2, event_type: 'pc', param1: 0, param2: 0 });

  // A new track: Create does nothing while the name is blank.
  await page.click('[aria-label="Add MIDI Track"]');
  assert.equal(await page.textContent('.editor-dialog .dialog-title'), 'New MIDI Track');
  assert.equal(await page.locator('.editor-dialog >> text=Delete').count(), 0);
  assert.equal(await page.getAttribute('.editor-dialog input[aria-label="Output Port"]', 'placeholder'), '(optional)');
  await page.fill('.editor-dialog input[aria-label="Name"]', '   ');
  await page.click('.editor-dialog >> text=Create');
  assert.equal(await page.locator('.editor-dialog').count(), 1);
  await page.fill('.editor-dialog input[aria-label="Name"]', ' Click ');
  await page.selectOption('.editor-dialog select[aria-label="Channel Mode"]', 'passthrough');
  await p.shot('editor-midi-track-dialog');
  await page.press('.editor-dialog input[aria-label="Name"]', 'Enter');
  s = await state(page);
  assert.deepEqual(s.midiTracks[1], { name: 'Click', file_path: '', output_port_name: '', midi_channel: 1, channel_mode: 'passthrough',
    color: 'e040fb', events: [] });
  assert.equal(await page.textContent('.lane-midi >> nth=1 >> .lane-label'), 'Click');
  // Double-click the label: "Edit MIDI Track" with Delete.
  await page.dblclick('.lane-midi >> nth=1 >> .lane-label');
  assert.equal(await page.textContent('.editor-dialog .dialog-title'), 'Edit MIDI Track');
  await page.click('.editor-dialog >> text=Delete');
  assert.equal((await state(page)).midiTracks.length, 1);

  // The shell refuses the file dialog: the button comes back, no clip is added.
  await page.click('[aria-label="Import Audio"]');
  await page.waitForFunction(() => document.querySelector('[aria-label="Import Audio"]').textContent === 'Import');
  assert.equal((await state(page)).audioClips.length, 2);
  assert.ok(p.names().includes('plugin:dialog|open'));
  assert.ok(!p.names().includes('import_audio_file'));

  // Saving from the song's row sends every list.
  await page.click('.song-row.open [aria-label="Save"]');
  await page.waitForSelector('.song-row.open .unsaved-dot', { state: 'detached' });
  const saved = p.calls.find((c) => c.cmd === 'save_midi_tracks').args;
  assert.equal(saved.id, 's1');
  assert.equal(saved.midiTracks[0].events.length, 4);
  await p.shot('editor-midi');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('nothing drawn depends on the window size: a small window keeps the lanes and scrolls', async () => {
  const p = await openEditor();
  const { page } = p;
  await page.setViewportSize({ width: 800, height: 520 });
  await page.waitForTimeout(100);
  assert.equal((await box(page, '.sidebar')).width, 200);
  assert.equal((await box(page, '.clip >> nth=0')).width, 8 * PPB);
  const scroll = await page.$eval('.timeline', (t) => ({ w: t.scrollWidth > t.clientWidth, left: (t.scrollLeft = 600, t.scrollLeft) }));
  assert.deepEqual(scroll, { w: true, left: 600 });
  // Lane labels stay at the left edge while scrolling.
  assert.equal((await box(page, '.lane-tempo .lane-label')).x, (await box(page, '.timeline')).x);
  await p.shot('editor-small-window');
  assert.deepEqual(p.errors, []);
  await page.close();
});
