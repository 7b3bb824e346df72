import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../../src/stores/store.js';
import {
  pollTimers, previewLoad, previewPlay, previewSeek, previewSetClick, previewState, previewStop, previewToggle,
} from '../../src/stores/preview.js';
import { installShell, settle } from '../standin.js';

// A manual clock for the position poll.
const clock = { timers: new Map(), next: 1 };
pollTimers.setInterval = (fn, ms) => {
  assert.equal(ms, 50);
  const id = clock.next++;
  clock.timers.set(id, fn);
  return id;
};
pollTimers.clearInterval = (id) => clock.timers.delete(id);
async function tick() {
  for (const fn of [...clock.timers.values()]) fn();
  await settle();
}

const INITIAL = { loaded: false, isPlaying: false, positionSecs: 0, durationSecs: 0, sampleRate: 0, clickEnabled: true, failure: '' };
let errors;
beforeEach((t) => {
  previewState.set({ ...INITIAL });
  clock.timers.clear();
  errors = [];
  t.mock.method(console, 'error', (...a) => errors.push(a));
});

function previewShell(extra = {}) {
  let position = { position_secs: 0, is_playing: true };
  const shell = installShell({
    preview_load: () => ({ duration_secs: 90, sample_rate: 48000 }),
    preview_play: () => null,
    preview_stop: () => null,
    preview_seek: () => null,
    preview_set_click: () => null,
    preview_get_position: () => position,
    ...extra,
  });
  return { ...shell, setPosition: (p) => (position = p) };
}

test('load, play, poll until the end, then stop', async () => {
  const shell = previewShell();
  await previewLoad('song-1');
  assert.deepEqual(get(previewState), { ...INITIAL, loaded: true, durationSecs: 90, sampleRate: 48000 });
  await previewPlay();
  assert.equal(get(previewState).isPlaying, true);
  assert.equal(clock.timers.size, 1);
  shell.setPosition({ position_secs: 1.25, is_playing: true });
  await tick();
  assert.equal(get(previewState).positionSecs, 1.25);
  shell.setPosition({ position_secs: 90, is_playing: false });
  await tick();
  assert.equal(get(previewState).isPlaying, false);
  assert.equal(get(previewState).positionSecs, 90);
  assert.equal(clock.timers.size, 0, 'the poll stops itself at the end');
  await previewStop();
  assert.equal(get(previewState).positionSecs, 0);
  assert.deepEqual(shell.calls.slice(0, 2), [
    { cmd: 'preview_load', args: { songId: 'song-1' } },
    { cmd: 'preview_play', args: {} },
  ]);
});

test('toggle pauses keeping the position, and plays again', async () => {
  const shell = previewShell();
  await previewLoad('s');
  await previewToggle();
  shell.setPosition({ position_secs: 12.5, is_playing: true });
  await tick();
  await previewToggle();
  assert.deepEqual(get(previewState), { ...INITIAL, loaded: true, durationSecs: 90, sampleRate: 48000, positionSecs: 12.5 });
  assert.equal(clock.timers.size, 0);
  await previewToggle();
  assert.equal(get(previewState).isPlaying, true);
  assert.deepEqual(shell.names(), ['preview_load', 'preview_play', 'preview_get_position', 'preview_stop', 'preview_play']);
});

test('a poll answer that arrives after a stop does not move the position', async () => {
  let answer;
  previewShell({ preview_get_position: () => new Promise((r) => (answer = r)) });
  await previewLoad('s');
  await previewPlay();
  await tick();
  await previewStop();
  answer({ position_secs: 33, is_playing: true });
  await settle();
  assert.equal(get(previewState).positionSecs, 0);
});

test('seek clamps to the preview length; click sends its flag', async () => {
  const shell = previewShell();
  await previewLoad('s');
  await previewSeek(-3);
  assert.equal(get(previewState).positionSecs, 0);
  await previewSeek(500);
  assert.equal(get(previewState).positionSecs, 90);
  await previewSeek(12.5);
  await previewSetClick(false);
  assert.equal(get(previewState).clickEnabled, false);
  assert.deepEqual(shell.calls.slice(1), [
    { cmd: 'preview_seek', args: { positionSecs: 0 } },
    { cmd: 'preview_seek', args: { positionSecs: 90 } },
    { cmd: 'preview_seek', args: { positionSecs: 12.5 } },
    { cmd: 'preview_set_click', args: { enabled: false } },
  ]);
});

test('nothing is called while no preview is loaded', async () => {
  const shell = previewShell();
  await previewPlay();
  await previewStop();
  await previewToggle();
  await previewSeek(3);
  await previewSetClick(false);
  assert.deepEqual(shell.calls, []);
  assert.deepEqual(get(previewState), INITIAL);
});

test('refusals are logged with their texts and shown with their reasons; the state stays', async () => {
  installShell();
  assert.deepEqual(await previewLoad('s'), { ok: false, error: 'Preview unavailable: Command preview_load not found' });
  assert.deepEqual(get(previewState), { ...INITIAL, failure: 'Preview unavailable: Command preview_load not found' });
  previewState.set({ ...INITIAL, loaded: true, durationSecs: 10, isPlaying: true, positionSecs: 2 });
  const shown = [];
  const unsub = previewState.subscribe((p) => p.failure && shown.at(-1) !== p.failure && shown.push(p.failure));
  await previewToggle(); // pause
  previewState.update((s) => ({ ...s, isPlaying: false }));
  await previewPlay();
  await previewStop();
  await previewSeek(1);
  await previewSetClick(false);
  unsub();
  assert.deepEqual(errors, [
    ['Failed to load preview engine:', 'Command preview_load not found'],
    ['Preview pause failed:', 'Command preview_stop not found'],
    ['Preview play failed:', 'Command preview_play not found'],
    ['Preview stop failed:', 'Command preview_stop not found'],
    ['Preview seek failed:', 'Command preview_seek not found'],
    ['Set click enabled failed:', 'Command preview_set_click not found'],
  ]);
  assert.deepEqual(shown, [
    'Pause failed: Command preview_stop not found',
    'Play failed: Command preview_play not found',
    'Stop failed: Command preview_stop not found',
    'Seek failed: Command preview_seek not found',
    'Click failed: Command preview_set_click not found',
  ]);
  assert.deepEqual(get(previewState),
    { ...INITIAL, loaded: true, durationSecs: 10, positionSecs: 2, failure: 'Click failed: Command preview_set_click not found' });
  assert.equal(clock.timers.size, 0);
});

test('a failed load stops what played before; the next good load clears the reason', async () => {
  let refuse = false;
  const shell = previewShell({ preview_load: () => (refuse ? Promise.reject('Song has no tracks') : { duration_secs: 90, sample_rate: 48000 }) });
  await previewLoad('a');
  await previewPlay();
  refuse = true;
  assert.deepEqual(await previewLoad('b'), { ok: false, error: 'Preview unavailable: Song has no tracks' });
  assert.deepEqual(get(previewState), { ...INITIAL, durationSecs: 90, sampleRate: 48000, failure: 'Preview unavailable: Song has no tracks' });
  assert.equal(clock.timers.size, 0, 'no poll for a preview that is not loaded');
  refuse = false;
  assert.deepEqual(await previewLoad('c'), { ok: true });
  assert.equal(get(previewState).failure, '');
  assert.deepEqual(shell.names(), ['preview_load', 'preview_play', 'preview_load', 'preview_load']);
});

test('failed polls: one is skipped; three in a row stop the preview and the poll; the next Play resumes', async () => {
  let answers = [];
  const shell = previewShell({
    preview_get_position: () => {
      const a = answers.shift();
      if (typeof a === 'string') throw a;
      return a;
    },
  });
  const at = (secs) => ({ position_secs: secs, is_playing: true });
  await previewLoad('s');
  await previewPlay();
  // A single failure, and two in a row, are skipped: the count starts again after an answer.
  answers = ['busy', at(4), 'busy', 'busy', at(5)];
  for (let i = 0; i < 5; i++) await tick();
  assert.deepEqual(get(previewState), { ...INITIAL, loaded: true, durationSecs: 90, sampleRate: 48000, isPlaying: true, positionSecs: 5 });
  assert.equal(clock.timers.size, 1);
  // Three in a row: stopped where it was, with the reason, and no more polls.
  answers = ['gone', 'gone', 'Command preview_get_position not found'];
  for (let i = 0; i < 3; i++) await tick();
  assert.deepEqual(get(previewState), { ...INITIAL, loaded: true, durationSecs: 90, sampleRate: 48000, positionSecs: 5,
    failure: 'Preview stopped: Command preview_get_position not found' });
  assert.equal(clock.timers.size, 0);
  assert.deepEqual(errors, [['Preview position failed:', 'Command preview_get_position not found']]);
  // Play again: the reason goes and the poll comes back.
  await previewPlay();
  answers = [at(6)];
  await tick();
  assert.deepEqual(get(previewState), { ...INITIAL, loaded: true, durationSecs: 90, sampleRate: 48000, isPlaying: true, positionSecs: 6 });
  assert.equal(shell.names().filter((n) => n === 'preview_play').length, 2);
});
