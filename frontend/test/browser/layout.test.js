// The main window in Chromium: header, start-up calls, refusals, drawer, focus and keyboard.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openPage, startRig } from './harness.js';

const GLYPH_PROBE = readFileSync(new URL('../glyph-probe.js', import.meta.url), 'utf8');

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

const quietShell = (extra = {}) => ({ 'plugin:event|listen': () => 1, 'plugin:updater|check': () => null, ...extra });

// A shell that opens one song and answers the preview commands.
const SONG = {
  song_id: 'abc', song_name: 'Opener',
  tempo: { ticks_per_beat: 480, entries: [{ bar: 1, beat: 1, bpm: 120 }], time_sigs: [{ bar: 1, numerator: 4, denominator: 4 }] },
  regions: [], file_tracks: [], midi_tracks: [], total_bars: 16,
};
function songShell(position = { position_secs: 65.27, is_playing: true }, extra = {}) {
  return quietShell({
    load_song_editor: () => SONG,
    preview_load: () => ({ duration_secs: 180, sample_rate: 48000 }),
    preview_play: () => null,
    preview_stop: () => null,
    preview_seek: () => null,
    preview_set_click: () => null,
    preview_get_position: () => position,
    ...extra,
  });
}
async function openSong(p) {
  await p.page.evaluate(async () => (await import('/src/stores/index.js')).loadSongEditor('abc'));
  await p.page.waitForSelector('.hbtn.play:not([disabled])');
}

test('entry page, tokens and fonts; outside the shell nothing is called', async () => {
  const p = await openPage(rig);
  const { page } = p;
  assert.equal(await page.title(), 'NUSK - Dravel');
  assert.equal(await page.getAttribute('meta[name="theme-color"]', 'content'), '#121212');
  const css = await page.evaluate(() => {
    const cs = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    return { bg: cs.getPropertyValue('--bg').trim(), accent: cs.getPropertyValue('--accent').trim(),
      header: cs.getPropertyValue('--header-height').trim(), bodyBg: body.backgroundColor, overflow: body.overflow };
  });
  assert.deepEqual(css, { bg: '#121212', accent: '#34d399', header: '56px', bodyBg: 'rgb(18, 18, 18)', overflow: 'hidden' });
  const fonts = await page.evaluate(async () => {
    await Promise.all([400, 500, 600, 700].map((w) => document.fonts.load(`${w} 12px Inter`)));
    return [...document.fonts].filter((f) => f.family === 'Inter' && f.status === 'loaded').map((f) => f.weight).sort();
  });
  assert.deepEqual(fonts, ['400', '500', '600', '700']);
  // Names in other scripts draw with real glyphs from the fonts the page falls back to.
  assert.deepEqual(await page.evaluate(`(${GLYPH_PROBE})()`), { japanese: true, chinese: true, korean: true, arabic: true, emoji: true });
  assert.equal(await page.locator('.app-header').evaluate((e) => e.getBoundingClientRect().height), 56);
  assert.equal(await page.isHidden('.abtn.update'), true);
  assert.equal(await page.textContent('.error-banner'), 'Failed to load data: The desktop shell is not available');
  assert.deepEqual(p.errors, []);
  await p.shot('plain-browser');
  await page.close();
});

test('in the shell: start-up calls, and every refused library command shows as the page says', async () => {
  const p = await openPage(rig, { shell: {} });
  const { page } = p;
  await page.waitForSelector('.error-banner:not([hidden])');
  assert.equal(await page.textContent('.error-banner'), 'Failed to load data: Command list_songs not found');
  assert.equal(await page.textContent('.panel-message'), 'Select a song from the sidebar to open the editor.');
  const names = p.names();
  for (const n of ['close_splashscreen', 'plugin:updater|check', 'plugin:event|listen']) assert.ok(names.includes(n), n);
  assert.deepEqual(p.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event).sort(),
    ['show-about', 'show-license', 'show-settings']);
  // The refused check leaves no badge; the transport stays disabled.
  assert.equal(await page.isHidden('.abtn.update'), true);
  assert.equal(await page.isDisabled('.hbtn.play'), true);
  assert.equal(await page.isDisabled('.hbtn.stop'), true);
  assert.equal(await page.isDisabled('.abtn.save'), true);
  assert.equal(await page.isHidden('.time-display'), true);
  assert.deepEqual(p.errors, []);
  await p.shot('shell-refused');
  await page.close();
});

test('header buttons and tooltips; time display, click and song name while a song is open', async () => {
  const p = await openPage(rig, { shell: songShell() });
  const { page } = p;
  const tips = await page.$$eval('.app-header button', (bs) => bs.filter((b) => !b.hidden).map((b) => [b.title, b.getAttribute('aria-label')]));
  assert.deepEqual(tips, [
    ['Play / Pause (Space)', 'Play'], ['Stop', 'Stop'], ['Save (⌘S)', 'Save'], ['Settings', 'Settings'],
  ]);
  await openSong(p);
  assert.equal(await page.textContent('.song-name'), 'Opener');
  assert.equal(await page.getAttribute('.song-name', 'title'), 'Opener');
  assert.equal(await page.textContent('.time-display'), '00:00.0');
  assert.equal(await page.getAttribute('.hbtn.click', 'title'), 'Click Track');
  assert.equal(await page.isVisible('.hbtn.click.active'), true);
  await page.click('.hbtn.play');
  await page.waitForFunction(() => document.querySelector('.time-display').textContent === '01:05.3');
  assert.equal(await page.getAttribute('.hbtn.play', 'aria-label'), 'Pause');
  assert.equal(await page.isVisible('.time-display.playing'), true);
  await p.shot('header-playing');
  await page.click('.hbtn.click');
  await page.waitForSelector('.hbtn.click:not(.active)');
  assert.deepEqual(p.calls.find((c) => c.cmd === 'preview_set_click').args, { enabled: false });
  await page.click('.hbtn.stop');
  await page.waitForFunction(() => document.querySelector('.time-display').textContent === '00:00.0');
  assert.equal(await page.getAttribute('.hbtn.play', 'aria-label'), 'Play');
  await page.close();
});

test('a failed save shows "Save failed" with its reason; the song stays dirty', async () => {
  const p = await openPage(rig, { shell: songShell(undefined, { save_tempo: () => null }) });
  const { page } = p;
  await openSong(p);
  await page.evaluate(async () => (await import('/src/stores/index.js')).setTotalBars(32));
  await page.waitForSelector('.abtn.save.dirty');
  await page.click('.abtn.save');
  await page.waitForSelector('.save-failed:not([hidden])');
  assert.equal(await page.textContent('.save-failed'), 'Save failed');
  assert.equal(await page.getAttribute('.save-failed', 'title'), 'Command save_regions not found');
  assert.equal(await page.isVisible('.abtn.save.dirty'), true);
  assert.equal(p.names().includes('list_songs') && p.names().lastIndexOf('list_songs') > p.names().indexOf('save_regions'), false,
    'no refresh after a failed save');
  await p.shot('save-failed');
  await page.close();
});

test('the preview shows why it does not play: a refused Play, and polls that stop answering', async () => {
  const fail = { play: true, polls: false };
  const p = await openPage(rig, { shell: songShell(undefined, {
    preview_play: () => {
      if (fail.play) throw 'Audio device busy';
      return null;
    },
    preview_get_position: () => {
      if (fail.polls) throw 'Preview engine gone';
      return { position_secs: 12.5, is_playing: true };
    },
  }) });
  const { page } = p;
  await openSong(p);
  const header = () => page.evaluate(() => ({
    failure: document.querySelector('.preview-failed').hidden ? null : document.querySelector('.preview-failed').textContent,
    tooltip: document.querySelector('.preview-failed').title,
    play: document.querySelector('.hbtn.play').getAttribute('aria-label'),
    time: document.querySelector('.time-display').textContent,
  }));
  await page.click('.hbtn.play');
  await page.waitForSelector('.preview-failed:not([hidden])');
  assert.deepEqual(await header(), { failure: 'Play failed: Audio device busy', tooltip: 'Play failed: Audio device busy', play: 'Play', time: '00:00.0' });
  await p.shot('preview-play-failed');

  // A good Play clears the reason; then the position polls fail: after three the preview counts
  // as stopped where it was.
  fail.play = false;
  await page.click('.hbtn.play');
  await page.waitForFunction(() => document.querySelector('.time-display').textContent === '00:12.5');
  assert.equal((await header()).failure, null);
  fail.polls = true;
  await page.waitForSelector('.preview-failed:not([hidden])');
  assert.deepEqual(await header(), { failure: 'Preview stopped: Preview engine gone', tooltip: 'Preview stopped: Preview engine gone',
    play: 'Play', time: '00:12.5' });
  assert.equal(await page.isVisible('.hbtn.play.active, .time-display.playing'), false);
  await p.shot('preview-stopped');
  // The next successful Play goes on.
  fail.polls = false;
  await page.click('.hbtn.play');
  await page.waitForSelector('.hbtn.play.active');
  assert.equal((await header()).failure, null);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('keyboard: Space and Home drive the preview except in text fields; Escape closes only the drawer', async () => {
  const p = await openPage(rig, { shell: songShell({ position_secs: 3, is_playing: true }) });
  const { page } = p;
  const previewCalls = () => p.names().filter((n) => /^preview_(play|stop|seek)$/.test(n));
  await page.keyboard.press('Space'); // nothing loaded yet
  assert.deepEqual(previewCalls(), []);
  await openSong(p);
  await page.keyboard.press('Space');
  await page.waitForSelector('.hbtn.play.active');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.querySelector('.time-display').textContent === '00:00.0' ||
    document.querySelector('.time-display').textContent === '00:03.0');
  assert.deepEqual(previewCalls(), ['preview_play', 'preview_seek']);
  assert.deepEqual(p.calls.find((c) => c.cmd === 'preview_seek').args, { positionSecs: 0 });
  // A text field keeps its Space.
  await page.evaluate(() => {
    const input = Object.assign(document.createElement('input'), { id: 'probe' });
    document.querySelector('.page-body').append(input);
  });
  await page.focus('#probe');
  await page.keyboard.type('a b');
  assert.equal(await page.inputValue('#probe'), 'a b');
  await page.keyboard.press('Home');
  assert.deepEqual(previewCalls(), ['preview_play', 'preview_seek']);
  // Escape with the drawer open closes it and does nothing else.
  await page.click('.abtn.settings');
  await page.waitForSelector('.drawer-root.open');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  assert.deepEqual(previewCalls(), ['preview_play', 'preview_seek']);
  // Space with the page focused pauses.
  await page.locator('.page-body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Space');
  await page.waitForSelector('.hbtn.play:not(.active)');
  assert.deepEqual(previewCalls(), ['preview_play', 'preview_seek', 'preview_stop']);
  // Space on the focused Play button toggles once, not twice (the key's default click is suppressed).
  await page.focus('.hbtn.play');
  await page.keyboard.press('Space');
  await page.waitForSelector('.hbtn.play.active');
  await page.keyboard.press('Space');
  await page.waitForSelector('.hbtn.play:not(.active)');
  assert.deepEqual(previewCalls().slice(3), ['preview_play', 'preview_stop']);
  await page.close();
});

test('drawer: sections, menu events, focus on open and Tab kept inside', async () => {
  const p = await openPage(rig, { shell: quietShell() });
  const { page } = p;
  await page.click('.abtn.settings');
  await page.waitForSelector('.drawer-root.open');
  assert.equal(await page.textContent('.drawer-header h2'), 'Settings');
  assert.equal(await page.getAttribute('.drawer-close', 'title'), 'Close settings');
  assert.deepEqual(await page.$$eval('.nav-item', (bs) => bs.map((b) => b.textContent)), ['Updates', 'License', 'About']);
  assert.equal(await page.textContent('.nav-item.active'), 'License', 'the first opening shows License');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'drawer-close');
  await p.drawerSettled();
  const box = await page.locator('.drawer-panel').boundingBox();
  assert.deepEqual([box.x, box.width], [1400 - 520, 520]);
  assert.equal(await page.locator('.drawer-nav').evaluate((e) => e.getBoundingClientRect().width), 140);
  await p.shot('drawer-license');

  // Tab from the last focusable element goes to the first; Shift+Tab from the first to the last.
  const focusables = await page.$$eval('.drawer-panel :is(button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"]))',
    (els) => els.length);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'license-text');
  for (let i = 0; i < focusables; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'license-text');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'drawer-close');

  // Menu: About; move to License; close; About again lands on About.
  await page.click('.drawer-backdrop', { position: { x: 10, y: 400 } });
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  await p.dispatch({ event: 'show-about', payload: null });
  await page.waitForSelector('.section-about');
  assert.equal(await page.textContent('.nav-item.active'), 'About');
  assert.equal(await page.textContent('.section-about .tagline'), 'Track preparation & song editor');
  assert.equal(await page.textContent('.section-about .row dd'), '0.70.0');
  assert.equal(await page.textContent('.section-about .badge-beta'), 'BETA');
  assert.deepEqual(await page.$$eval('.about-links a', (as) => as.map((a) => [a.textContent, a.target])),
    [['Support Development', '_blank'], ['Contact Us', '_blank']]);
  const gradients = await page.$$eval('linearGradient, radialGradient', (gs) => gs.map((g) => g.id).sort());
  assert.deepEqual(gradients, ['aboutLogoGlow', 'aboutLogoGrad', 'headerLogoGlow', 'headerLogoGrad', 'loadingLogoGlow', 'loadingLogoGrad']);
  await p.drawerSettled();
  await p.shot('drawer-about');
  await page.click('.nav-item[data-section="license"]');
  await page.waitForSelector('.section-license');
  await page.click('.drawer-close');
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  await p.dispatch({ event: 'show-about', payload: null });
  await page.waitForSelector('.section-about');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  // The Settings button after the menu's About shows About again.
  await page.click('.abtn.settings');
  await page.waitForSelector('.section-about');
  assert.equal(await page.isVisible('.abtn.settings.active'), true);
  await page.click('.drawer-backdrop', { position: { x: 10, y: 400 } });
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  assert.equal(await page.isVisible('.abtn.settings.active'), false);
  await p.dispatch({ event: 'show-license', payload: null });
  await page.waitForSelector('.section-license');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.drawer-root', { state: 'hidden' });
  await p.dispatch({ event: 'show-settings', payload: null });
  await page.waitForSelector('.drawer-root.open .section-license');
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('an unknown path shows the error page inside the layout', async () => {
  const p = await openPage(rig, { path: '/editor' });
  assert.equal(await p.page.textContent('.page-body .error-page h1'), '404');
  assert.equal(await p.page.textContent('.page-body .error-page p'), 'Not Found');
  assert.equal(await p.page.isVisible('.app-header'), true);
  await p.page.close();
});

test('with reduced motion the drawer opens and closes at once', async () => {
  const p = await openPage(rig);
  const { page } = p;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.click('.abtn.settings');
  const durations = await page.evaluate(() =>
    [...document.querySelectorAll('.drawer-panel, .drawer-backdrop')].flatMap((e) => e.getAnimations()).map((a) => a.effect.getTiming().duration));
  assert.deepEqual(durations, [0.01, 0.01]);
  const spinner = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.className = 'spinner';
    document.body.append(probe);
    const cs = getComputedStyle(probe);
    return [cs.animationDuration, cs.animationIterationCount];
  });
  assert.deepEqual(spinner, ['1e-05s', '1']);
  await page.close();
});
