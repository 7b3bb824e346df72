import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../../src/stores/store.js';
import * as ed from '../../src/stores/editor.js';
import { previewState } from '../../src/stores/preview.js';
import { installShell, settle } from '../standin.js';

const { editorState } = ed;

const SONG = {
  song_id: 'abc',
  song_name: 'Opener',
  tempo: {
    ticks_per_beat: 960,
    entries: [{ bar: 1, beat: 1, bpm: 120 }, { bar: 9, beat: 1, bpm: 90 }],
    time_sigs: [{ bar: 1, numerator: 4, denominator: 4 }, { bar: 5, numerator: 3, denominator: 4 }],
  },
  regions: [{ name: 'Intro', start_bar: 1, start_beat: 1, end_bar: 5, end_beat: 1, color: '3b82f6' }],
  file_tracks: [{ file_path: 'a.wav', name: 'Drums', start_bar: 1, start_beat: 1, duration_secs: 20, trim_start_secs: 0, trim_end_secs: 20, color: '3b82f6' }],
  midi_tracks: [{ name: 'Keys', events: [{ bar: 2, beat: 1, channel: 1, event_type: 'pc', param1: 5, param2: 0 }] }],
  total_bars: 32,
};

beforeEach((t) => {
  editorState.set({ ...ed.EMPTY_EDITOR });
  t.mock.method(console, 'error', () => {});
});

async function loaded(handlers = {}) {
  const shell = installShell({ load_song_editor: () => SONG, preview_load: () => ({ duration_secs: 60, sample_rate: 44100 }), ...handlers });
  await ed.loadSongEditor('abc');
  await settle();
  return shell;
}

test('loading copies the lists, clears dirty and starts the preview', async () => {
  const shell = await loaded();
  const s = get(editorState);
  assert.equal(s.data.song_name, 'Opener');
  assert.deepEqual(s.tempoEntries, SONG.tempo.entries);
  assert.notEqual(s.tempoEntries[0], SONG.tempo.entries[0]);
  assert.notEqual(s.midiTracks[0].events[0], SONG.midi_tracks[0].events[0]);
  assert.equal(s.totalBars, 32);
  assert.equal(s.dirty, false);
  assert.deepEqual(shell.calls, [
    { cmd: 'load_song_editor', args: { id: 'abc' } },
    { cmd: 'preview_load', args: { songId: 'abc' } },
  ]);
  assert.equal(get(previewState).loaded, true);
});

test('the load waits for the preview and resolves its outcome; a refused preview leaves the song open', async () => {
  installShell({ load_song_editor: () => SONG, preview_load: () => ({ duration_secs: 60, sample_rate: 44100 }) });
  assert.deepEqual(await ed.loadSongEditor('abc'), { ok: true });
  assert.equal(get(previewState).loaded, true, 'loaded before the load resolves');
  installShell({ load_song_editor: () => SONG });
  assert.deepEqual(await ed.loadSongEditor('abc'), { ok: false, error: 'Preview unavailable: Command preview_load not found' });
  assert.equal(get(editorState).data.song_id, 'abc');
  assert.equal(get(previewState).loaded, false);
});

test('a refused load reaches the caller and changes nothing', async () => {
  installShell();
  await assert.rejects(ed.loadSongEditor('abc'), (e) => e === 'Command load_song_editor not found');
  assert.deepEqual(get(editorState), ed.EMPTY_EDITOR);
});

test('save sends the four parts in order with their keys, then clears dirty', async () => {
  const shell = await loaded({ save_tempo: () => null, save_regions: () => null, save_file_tracks: () => null, save_midi_tracks: () => null });
  ed.setTotalBars(40);
  const s = get(editorState);
  await ed.saveEditor();
  assert.deepEqual(shell.calls.slice(2), [
    { cmd: 'save_tempo', args: { id: 'abc', tempo: { ticks_per_beat: 960, entries: s.tempoEntries, time_sigs: s.timeSigEntries } } },
    { cmd: 'save_regions', args: { id: 'abc', regions: s.regions } },
    { cmd: 'save_file_tracks', args: { id: 'abc', fileTracks: s.audioClips } },
    { cmd: 'save_midi_tracks', args: { id: 'abc', midiTracks: s.midiTracks } },
  ]);
  assert.equal(get(editorState).dirty, false);
});

test('save stops at the first failure and leaves the song dirty', async () => {
  const shell = await loaded({ save_tempo: () => null });
  ed.setTotalBars(40);
  await assert.rejects(ed.saveEditor(), (e) => e === 'Command save_regions not found');
  assert.deepEqual(shell.names().slice(2), ['save_tempo', 'save_regions']);
  assert.equal(get(editorState).dirty, true);
});

test('an edit made while a save runs stays dirty', async () => {
  let release;
  await loaded({ save_tempo: () => new Promise((r) => (release = r)), save_regions: () => null, save_file_tracks: () => null, save_midi_tracks: () => null });
  const saving = ed.saveEditor();
  await settle();
  ed.addRegion({ name: 'Late', start_bar: 9, start_beat: 1, end_bar: 10, end_beat: 1, color: 'ef4444' });
  release(null);
  await saving;
  assert.equal(get(editorState).dirty, true);
});

test('with no song open, save and import call nothing', async () => {
  const shell = installShell();
  await ed.saveEditor();
  await ed.importAudio();
  assert.deepEqual(shell.calls, []);
});

test('queries walk the lists in order', async () => {
  assert.equal(ed.ticksPerBeat(), 480);
  assert.equal(ed.numeratorAtBar(3), 4);
  assert.equal(ed.bpmAtBar(3), 120);
  await loaded();
  assert.equal(ed.ticksPerBeat(), 960);
  const cases = [[1, 4, 120], [4, 4, 120], [5, 3, 120], [8, 3, 120], [9, 3, 90], [100, 3, 90]];
  for (const [bar, num, bpm] of cases) {
    assert.equal(ed.numeratorAtBar(bar), num, `numerator at ${bar}`);
    assert.equal(ed.bpmAtBar(bar), bpm, `bpm at ${bar}`);
  }
});

test('adds keep their lists ordered; updates replace in place; removes drop', async () => {
  await loaded();
  ed.addTempoEntry({ bar: 5, beat: 3, bpm: 100 });
  ed.addTempoEntry({ bar: 5, beat: 2, bpm: 110 });
  assert.deepEqual(get(editorState).tempoEntries.map((e) => e.bpm), [120, 110, 100, 90]);
  ed.addTimeSig({ bar: 2, numerator: 7, denominator: 8 });
  assert.deepEqual(get(editorState).timeSigEntries.map((e) => e.bar), [1, 2, 5]);
  ed.updateTempoEntry(0, { bar: 20, beat: 1, bpm: 60 });
  assert.deepEqual(get(editorState).tempoEntries.map((e) => e.bpm), [60, 110, 100, 90], 'no re-sort after update');
  ed.addRegion({ name: 'B', start_bar: 1, start_beat: 0.5, end_bar: 2, end_beat: 1, color: 'x' });
  assert.deepEqual(get(editorState).regions.map((r) => r.name), ['B', 'Intro']);
  ed.removeRegion(0);
  ed.removeRegion(0);
  assert.deepEqual(get(editorState).regions, []);
  ed.addMidiEvent(0, { bar: 1, beat: 2, channel: 1, event_type: 'cc', param1: 7, param2: 100 });
  assert.deepEqual(get(editorState).midiTracks[0].events.map((e) => e.bar), [1, 2]);
  ed.updateMidiEvent(0, 1, { bar: 3, beat: 1, channel: 1, event_type: 'pc', param1: 9, param2: 0 });
  ed.removeMidiEvent(0, 0);
  assert.deepEqual(get(editorState).midiTracks[0].events.map((e) => e.param1), [9]);
  assert.equal(get(editorState).dirty, true);
});

test('edits that cannot apply change nothing and leave dirty alone', async () => {
  await loaded();
  const before = get(editorState);
  ed.removeTimeSig(5);
  ed.addMidiEvent(3, { bar: 1, beat: 1 });
  ed.updateMidiEvent(3, 0, {});
  ed.removeMidiEvent(0, 9);
  ed.updateRegion(4, {});
  assert.equal(get(editorState), before);
  editorState.update((s) => ({ ...s, tempoEntries: [s.tempoEntries[0]], timeSigEntries: [] }));
  const one = get(editorState);
  ed.removeTempoEntry(0);
  ed.removeTimeSig(0);
  assert.equal(get(editorState), one);
  assert.equal(one.dirty, false);
});

test('total bars never go below 8; MIDI track colours cycle the palette', async () => {
  ed.setTotalBars(3);
  assert.equal(get(editorState).totalBars, 8);
  ed.setTotalBars(120);
  assert.equal(get(editorState).totalBars, 120);
  assert.equal(ed.nextMidiTrackColor(), '7c4dff');
  for (let i = 0; i < 11; i++) ed.addMidiTrack({ name: `T${i}`, events: [] });
  assert.equal(ed.nextMidiTrackColor(), 'e040fb');
  assert.deepEqual(get(editorState).midiTracks.map((t) => t.name).slice(0, 2), ['T0', 'T1']);
});

test('split makes two parts and keeps clips ordered', async () => {
  await loaded();
  ed.addAudioClip({ file_path: 'b.wav', name: 'Bass', start_bar: 2, start_beat: 1, duration_secs: 10, trim_start_secs: 1, trim_end_secs: 9, color: 'ef4444' });
  // Bass starts at bar 2 (2 s at 120 bpm in 4/4); splitting 3 s into its file puts the second
  // part 2 s later, at 4 s: bar 3, beat 1.
  ed.splitAudioClip(1, 3);
  const clips = get(editorState).audioClips;
  assert.deepEqual(clips.map((c) => [c.name, c.start_bar, c.start_beat, c.trim_start_secs, c.trim_end_secs]), [
    ['Drums', 1, 1, 0, 20],
    ['Bass', 2, 1, 1, 3],
    ['Bass (2)', 3, 1, 3, 9],
  ]);
  const before = get(editorState);
  ed.splitAudioClip(1, 1);
  ed.splitAudioClip(1, 3);
  ed.splitAudioClip(7, 2);
  assert.equal(get(editorState), before, 'a split at the trim edges or of a missing clip does nothing');
});

test('import asks the file dialog, imports the file and adds a clip with the next colour', async () => {
  const imported = { file_path: 'audio/x.wav', name: 'x', duration_secs: 12.5, is_stereo: true, sample_rate: 48000, peaks_l: [-1, 1], peaks_r: [0, 0], samples_per_peak: 256 };
  const shell = await loaded({ 'plugin:dialog|open': () => '/home/u/x.wav', import_audio_file: () => imported });
  await ed.importAudio();
  assert.deepEqual(shell.calls.slice(2), [
    { cmd: 'plugin:dialog|open', args: { options: { title: 'Import Audio File', filters: [{ name: 'Audio', extensions: ['wav', 'mp3'] }], multiple: false } } },
    { cmd: 'import_audio_file', args: { sourcePath: '/home/u/x.wav', sessionId: 'abc' } },
  ]);
  const clip = get(editorState).audioClips[1];
  assert.deepEqual(clip, { ...imported, start_bar: 1, start_beat: 1, trim_start_secs: 0, trim_end_secs: 12.5, color: 'ef4444' });
});

test('a cancelled dialog adds nothing; the shell refusing the dialog reaches the caller', async () => {
  let shell = await loaded({ 'plugin:dialog|open': () => null });
  await ed.importAudio();
  assert.deepEqual(shell.names().slice(2), ['plugin:dialog|open']);
  assert.equal(get(editorState).audioClips.length, 1);
  shell = await loaded();
  await assert.rejects(ed.importAudio(), (e) => e === 'Command plugin:dialog|open not allowed by ACL');
  assert.equal(get(editorState).audioClips.length, 1);
});
