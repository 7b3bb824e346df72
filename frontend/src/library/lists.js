// What the library sidebar derives from the library: its lists, the details line of a song and
// the setlists built by the song actions. Pure: every function returns new values.

/** The setlist's songs in "song_ids" order; ids that `songs` does not know are left out. */
export function setlistSongs(songs, setlist) {
  const byId = new Map(songs.map((s) => [s.id, s]));
  return setlist.song_ids.map((id) => byId.get(id)).filter((s) => s !== undefined);
}

/** The songs in no place of the setlist, in the order of `songs`. */
export function unusedSongs(songs, setlist) {
  const used = new Set(setlist.song_ids);
  return songs.filter((s) => !used.has(s.id));
}

/** Templates split into the built-in ones and the user's own. */
export function templateGroups(templates) {
  return {
    builtIn: templates.filter((t) => t.built_in === true),
    own: templates.filter((t) => t.built_in !== true),
  };
}

const STAMP = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };

/** "{files} files / {midi} midi", with " · " and the update time when the song has one. */
export function songDetails(song, locale = undefined) {
  const counts = `${song.file_track_count} files / ${song.midi_track_count} midi`;
  if (!song.updated_at) return counts;
  const when = new Date(song.updated_at);
  if (Number.isNaN(when.getTime())) return counts;
  return `${counts} · ${when.toLocaleString(locale, STAMP)}`;
}

/** The setlist with the song at `index` swapped with its neighbour `delta` (-1 or +1) away. */
export function movedSong(setlist, index, delta) {
  const j = index + delta;
  if (index < 0 || j < 0 || index >= setlist.song_ids.length || j >= setlist.song_ids.length) return null;
  const ids = [...setlist.song_ids];
  [ids[index], ids[j]] = [ids[j], ids[index]];
  return { name: setlist.name, song_ids: ids, active_song_id: setlist.active_song_id };
}

/** The setlist without `id`; its active song is cleared when it was that id. */
export function withoutSong(setlist, id) {
  return {
    ...setlist,
    song_ids: setlist.song_ids.filter((s) => s !== id),
    active_song_id: setlist.active_song_id === id ? null : setlist.active_song_id,
  };
}

/** The setlist with `id` appended, or null when it is already there. */
export function withSong(setlist, id) {
  if (setlist.song_ids.includes(id)) return null;
  return { ...setlist, song_ids: [...setlist.song_ids, id] };
}

/** A name in double quotes, as the notices show it. */
export const quoted = (name) => `"${name}"`;
