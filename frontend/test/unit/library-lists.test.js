import { test } from 'node:test';
import assert from 'node:assert/strict';
import { movedSong, setlistSongs, songDetails, templateGroups, unusedSongs, withSong, withoutSong } from '../../src/library/lists.js';

const songs = [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }];
const setlist = { name: 'S', song_ids: ['c', 'x', 'a'], active_song_id: 'a' };

test('setlist songs in setlist order without unknown ids; unused songs in library order', () => {
  assert.deepEqual(setlistSongs(songs, setlist).map((s) => s.id), ['c', 'a']);
  assert.deepEqual(unusedSongs(songs, setlist).map((s) => s.id), ['b']);
});

test('templates split by built_in', () => {
  const g = templateGroups([{ id: 1, built_in: true }, { id: 2, built_in: false }, { id: 3 }]);
  assert.deepEqual([g.builtIn.map((t) => t.id), g.own.map((t) => t.id)], [[1], [2, 3]]);
});

test('details line: counts, and the update time only when present and readable', () => {
  const s = { file_track_count: 2, midi_track_count: 1 };
  assert.equal(songDetails(s), '2 files / 1 midi');
  assert.equal(songDetails({ ...s, updated_at: 'not a date' }), '2 files / 1 midi');
  assert.match(songDetails({ ...s, updated_at: '2026-03-04T18:05:00Z' }, 'en-US'), /^2 files \/ 1 midi · Mar 4, \d\d:\d\d (AM|PM)$/);
});

test('moving, removing and adding songs', () => {
  assert.deepEqual(movedSong(setlist, 0, 1), { name: 'S', song_ids: ['x', 'c', 'a'], active_song_id: 'a' });
  assert.equal(movedSong(setlist, 0, -1), null);
  assert.equal(movedSong(setlist, 2, 1), null);
  assert.deepEqual(withoutSong(setlist, 'a'), { name: 'S', song_ids: ['c', 'x'], active_song_id: null });
  assert.deepEqual(withoutSong(setlist, 'c').active_song_id, 'a');
  assert.equal(withSong(setlist, 'a'), null);
  assert.deepEqual(withSong(setlist, 'b').song_ids, ['c', 'x', 'a', 'b']);
});
