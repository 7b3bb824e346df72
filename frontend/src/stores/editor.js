// The song open in the editor: its tempo map, time signatures, regions, audio clips and MIDI
// tracks, edited in memory and saved with four commands.
import { invoke } from '../bridge.js';
import { AUDIO_CLIP_COLORS, MIDI_TRACK_COLORS } from '../editor/colors.js';
import { splitClip } from '../editor/split.js';
import { get, writable } from './store.js';
import { previewLoad } from './preview.js';

export const EMPTY_EDITOR = Object.freeze({
  data: null,
  tempoEntries: [],
  timeSigEntries: [],
  regions: [],
  audioClips: [],
  midiTracks: [],
  totalBars: 64,
  dirty: false,
});

export const editorState = writable({ ...EMPTY_EDITOR });

// Counts edits so a save that overlaps an edit does not mark that edit as saved.
let editCount = 0;

const byBarBeat = (a, b) => a.bar - b.bar || a.beat - b.beat;
const byBar = (a, b) => a.bar - b.bar;
const byStart = (a, b) => a.start_bar - b.start_bar || a.start_beat - b.start_beat;

function edit(fn) {
  editorState.update((s) => {
    const changes = fn(s);
    if (!changes) return s;
    editCount++;
    return { ...s, ...changes, dirty: true };
  });
}

const inRange = (list, i) => Number.isInteger(i) && i >= 0 && i < list.length;
const added = (list, item, order) => [...list, item].sort(order);
const replaced = (list, i, item) => list.map((x, j) => (j === i ? item : x));
const removed = (list, i) => list.filter((_, j) => j !== i);

/**
 * Opens the song `id` in the editor, then loads its preview and waits for it. A refused load
 * throws and changes nothing; the preview's outcome is what it resolves to ({ok} or {ok, error}):
 * the song is open either way.
 */
export async function loadSongEditor(id) {
  const data = await invoke('load_song_editor', { id });
  const tempo = data.tempo ?? {};
  editorState.set({
    data,
    tempoEntries: (tempo.entries ?? []).map((e) => ({ ...e })),
    timeSigEntries: (tempo.time_sigs ?? []).map((e) => ({ ...e })),
    regions: (data.regions ?? []).map((r) => ({ ...r })),
    audioClips: (data.file_tracks ?? []).map((c) => ({ ...c })),
    midiTracks: (data.midi_tracks ?? []).map((t) => ({ ...t, events: (t.events ?? []).map((e) => ({ ...e })) })),
    totalBars: data.total_bars,
    dirty: false,
  });
  return previewLoad(id);
}

/** Saves the open song with four commands in turn; the first failure stops and is thrown. */
export async function saveEditor() {
  const s = get(editorState);
  if (s.data === null) return;
  const startedAt = editCount;
  const id = s.data.song_id;
  await invoke('save_tempo', {
    id,
    tempo: { ticks_per_beat: ticksPerBeat(), entries: s.tempoEntries, time_sigs: s.timeSigEntries },
  });
  await invoke('save_regions', { id, regions: s.regions });
  await invoke('save_file_tracks', { id, fileTracks: s.audioClips });
  await invoke('save_midi_tracks', { id, midiTracks: s.midiTracks });
  if (editCount === startedAt) editorState.update((v) => ({ ...v, dirty: false }));
}

export async function importAudio() {
  const s = get(editorState);
  if (s.data === null) return;
  const path = await invoke('plugin:dialog|open', {
    options: { title: 'Import Audio File', filters: [{ name: 'Audio', extensions: ['wav', 'mp3'] }], multiple: false },
  });
  if (!path) return;
  const a = await invoke('import_audio_file', { sourcePath: path, sessionId: s.data.song_id });
  addAudioClip({
    file_path: a.file_path,
    name: a.name,
    start_bar: 1,
    start_beat: 1,
    duration_secs: a.duration_secs,
    trim_start_secs: 0,
    trim_end_secs: a.duration_secs,
    color: AUDIO_CLIP_COLORS[get(editorState).audioClips.length % 10],
    is_stereo: a.is_stereo,
    sample_rate: a.sample_rate,
    peaks_l: a.peaks_l,
    peaks_r: a.peaks_r,
    samples_per_peak: a.samples_per_peak,
  });
}

// Queries.

function lastAtBar(list, bar, start, field) {
  let value = start;
  for (const e of list) {
    if (e.bar > bar) break;
    value = e[field];
  }
  return value;
}

export const numeratorAtBar = (bar) => lastAtBar(get(editorState).timeSigEntries, bar, 4, 'numerator');
export const bpmAtBar = (bar) => lastAtBar(get(editorState).tempoEntries, bar, 120, 'bpm');
export const ticksPerBeat = () => get(editorState).data?.tempo?.ticks_per_beat ?? 480;
export const nextMidiTrackColor = () => MIDI_TRACK_COLORS[get(editorState).midiTracks.length % 10];

// Edits.

export const addTempoEntry = (entry) => edit((s) => ({ tempoEntries: added(s.tempoEntries, entry, byBarBeat) }));
export const updateTempoEntry = (i, entry) =>
  edit((s) => inRange(s.tempoEntries, i) && { tempoEntries: replaced(s.tempoEntries, i, entry) });
export const removeTempoEntry = (i) =>
  edit((s) => s.tempoEntries.length > 1 && inRange(s.tempoEntries, i) && { tempoEntries: removed(s.tempoEntries, i) });

export const addTimeSig = (entry) => edit((s) => ({ timeSigEntries: added(s.timeSigEntries, entry, byBar) }));
export const updateTimeSig = (i, entry) =>
  edit((s) => inRange(s.timeSigEntries, i) && { timeSigEntries: replaced(s.timeSigEntries, i, entry) });
export const removeTimeSig = (i) =>
  edit((s) => s.timeSigEntries.length > 1 && inRange(s.timeSigEntries, i) && { timeSigEntries: removed(s.timeSigEntries, i) });

export const addRegion = (region) => edit((s) => ({ regions: added(s.regions, region, byStart) }));
export const updateRegion = (i, region) => edit((s) => inRange(s.regions, i) && { regions: replaced(s.regions, i, region) });
export const removeRegion = (i) => edit((s) => inRange(s.regions, i) && { regions: removed(s.regions, i) });

export const addAudioClip = (clip) => edit((s) => ({ audioClips: added(s.audioClips, clip, byStart) }));
export const updateAudioClip = (i, clip) =>
  edit((s) => inRange(s.audioClips, i) && { audioClips: replaced(s.audioClips, i, clip) });
export const removeAudioClip = (i) => edit((s) => inRange(s.audioClips, i) && { audioClips: removed(s.audioClips, i) });

/** Splits the clip at `index` at `fileSeconds` into the file: see editor/split.js. */
export function splitAudioClip(index, fileSeconds) {
  const clip = get(editorState).audioClips[index];
  if (!clip) return;
  const parts = splitClip(clip, fileSeconds, bpmAtBar(clip.start_bar), numeratorAtBar(clip.start_bar));
  if (!parts) return;
  edit((s) => ({ audioClips: [...replaced(s.audioClips, index, parts[0]), parts[1]].sort(byStart) }));
}

export const addMidiTrack = (track) => edit((s) => ({ midiTracks: [...s.midiTracks, track] }));
export const updateMidiTrack = (i, track) =>
  edit((s) => inRange(s.midiTracks, i) && { midiTracks: replaced(s.midiTracks, i, track) });
export const removeMidiTrack = (i) => edit((s) => inRange(s.midiTracks, i) && { midiTracks: removed(s.midiTracks, i) });

function editEvents(trackIndex, fn) {
  edit((s) => {
    if (!inRange(s.midiTracks, trackIndex)) return false;
    const track = s.midiTracks[trackIndex];
    const events = fn(track.events);
    return events && { midiTracks: replaced(s.midiTracks, trackIndex, { ...track, events }) };
  });
}

export const addMidiEvent = (ti, event) => editEvents(ti, (ev) => added(ev, event, byBarBeat));
export const updateMidiEvent = (ti, ei, event) => editEvents(ti, (ev) => inRange(ev, ei) && replaced(ev, ei, event));
export const removeMidiEvent = (ti, ei) => editEvents(ti, (ev) => inRange(ev, ei) && removed(ev, ei));

export const setTotalBars = (count) => edit(() => ({ totalBars: Math.max(8, count) }));
