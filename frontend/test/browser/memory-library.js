// A stand-in shell that answers the library, editor and preview commands from a small library
// held in memory, so the browser tests can drive the sidebar and the editor end to end.

const song = (id, name, files, midi, updated = '2026-03-04T18:05:00Z') =>
  ({ id, name, updated_at: updated, file_track_count: files, midi_track_count: midi });

/** Peaks of a test tone: `blocks` min/max pairs of a swelling sine. */
export function tonePeaks(blocks, phase = 0) {
  const peaks = [];
  for (let i = 0; i < blocks; i++) {
    const v = Math.abs(Math.sin(i / 7 + phase)) * (0.3 + 0.7 * (i / blocks));
    peaks.push(-v, v * 0.9);
  }
  return peaks;
}

export function editorSong(id, name) {
  return {
    song_id: id,
    song_name: name,
    tempo: {
      ticks_per_beat: 480,
      entries: [{ bar: 1, beat: 1, bpm: 120 }, { bar: 9, beat: 1, bpm: 96.5 }],
      time_sigs: [{ bar: 1, numerator: 4, denominator: 4 }, { bar: 13, numerator: 3, denominator: 4 }],
    },
    regions: [
      { name: 'Intro', start_bar: 1, start_beat: 1, end_bar: 5, end_beat: 1, color: 'FF0000' },
      { name: 'Verse', start_bar: 5, start_beat: 1, end_bar: 9, end_beat: 1, color: '00AAFF' },
    ],
    file_tracks: [
      { file_path: '/songs/a/drums.wav', name: 'Drums', start_bar: 1, start_beat: 1, duration_secs: 16, trim_start_secs: 0,
        trim_end_secs: 16, color: '3b82f6', is_stereo: true, sample_rate: 48000, peaks_l: tonePeaks(1500), peaks_r: tonePeaks(1500, 1),
        samples_per_peak: 512 },
      { file_path: '/songs/a/keys.wav', name: 'Keys', start_bar: 3, start_beat: 1, duration_secs: 8, trim_start_secs: 0,
        trim_end_secs: 8, color: 'zz', is_stereo: false, sample_rate: 44100, peaks_l: tonePeaks(700, 2), peaks_r: [],
        samples_per_peak: 512 },
    ],
    midi_tracks: [
      { name: 'Lights', file_path: '', output_port_name: 'Port A', midi_channel: 2, channel_mode: 'remap', color: '7c4dff',
        events: [
          { bar: 1, beat: 1, channel: 2, event_type: 'pc', param1: 5, param2: 0 },
          { bar: 1, beat: 1, channel: 2, event_type: 'cc', param1: 7, param2: 100 },
          { bar: 4, beat: 1, channel: 2, event_type: 'pc', param1: 9, param2: 0 },
        ] },
    ],
    total_bars: 32,
  };
}

/** Handlers over a fresh library; `state` is returned too so tests can look inside. */
export function memoryLibrary() {
  const state = {
    songs: [song('s1', 'Opener', 2, 1), song('s2', 'Ballad', 1, 0), song('s3', 'Encore', 0, 0, null), song('s4', 'Jam', 3, 2)],
    setlists: new Map([
      ['Tour', { name: 'Tour', song_ids: ['s1', 's2', 'ghost', 's3'], active_song_id: null }],
      ['Rehearsal', { name: 'Rehearsal', song_ids: ['s4'], active_song_id: 's4' }],
    ]),
    current: 'Tour',
    templates: [
      { id: 't1', name: 'Band', built_in: true, channel_count: 16, bus_count: 4 },
      { id: 't2', name: 'My rig', built_in: false, channel_count: 8, bus_count: 2 },
    ],
    saved: {},
    nextId: 5,
  };
  const copy = (v) => structuredClone(v);
  const setlistOf = (name) => {
    const s = state.setlists.get(name);
    if (!s) throw `Setlist "${name}" not found`;
    return s;
  };
  const handlers = {
    'plugin:event|listen': () => 1,
    'plugin:updater|check': () => null,
    list_songs: () => copy(state.songs),
    list_setlists: () => [...state.setlists.values()].map((s) => ({ name: s.name, song_count: s.song_ids.length })),
    list_templates: () => copy(state.templates),
    get_startup_setlist: () => (state.setlists.has(state.current) ? copy(setlistOf(state.current)) : null),
    load_setlist: ({ name }) => ((state.current = name), copy(setlistOf(name))),
    create_setlist: ({ name }) => {
      if (state.setlists.has(name)) throw `Setlist "${name}" already exists`;
      state.setlists.set(name, { name, song_ids: [], active_song_id: null });
      return copy(setlistOf(name));
    },
    rename_setlist: ({ oldName, newName }) => {
      const s = setlistOf(oldName);
      state.setlists.delete(oldName);
      s.name = newName;
      state.setlists.set(newName, s);
      if (state.current === oldName) state.current = newName;
      return copy(s);
    },
    duplicate_setlist: ({ sourceName, newName }) => {
      state.setlists.set(newName, { ...copy(setlistOf(sourceName)), name: newName });
      return copy(setlistOf(newName));
    },
    delete_setlist: ({ name }) => {
      setlistOf(name);
      state.setlists.delete(name);
      if (state.current === name) state.current = [...state.setlists.keys()][0] ?? '';
      return null;
    },
    update_setlist: ({ setlist }) => {
      setlistOf(setlist.name);
      state.setlists.set(setlist.name, copy(setlist));
      return copy(setlist);
    },
    create_new_song: ({ name, templateId }) => {
      const s = song(`s${state.nextId++}`, name, 0, 0);
      s.template = templateId;
      state.songs.push(s);
      return copy(s);
    },
    rename_song: ({ id, newName }) => {
      const s = state.songs.find((x) => x.id === id);
      if (!s) throw `Song ${id} not found`;
      s.name = newName;
      return null;
    },
    duplicate_song: ({ id, newName }) => {
      const s = { ...state.songs.find((x) => x.id === id), id: `s${state.nextId++}`, name: newName };
      state.songs.push(s);
      return copy(s);
    },
    delete_song: ({ id, deleteFiles }) => {
      state.songs = state.songs.filter((x) => x.id !== id);
      for (const s of state.setlists.values()) s.song_ids = s.song_ids.filter((x) => x !== id);
      state.deletedFiles = deleteFiles;
      return null;
    },
    load_song_editor: ({ id }) => {
      const s = state.songs.find((x) => x.id === id);
      if (!s) throw `Song ${id} not found`;
      return state.saved[id] ? copy(state.saved[id]) : editorSong(id, s.name);
    },
    save_tempo: () => null,
    save_regions: () => null,
    save_file_tracks: () => null,
    save_midi_tracks: () => null,
    preview_load: () => ({ duration_secs: 64, sample_rate: 48000 }),
    preview_seek: () => null,
    preview_stop: () => null,
  };
  return { state, handlers };
}
