import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../../src/stores/store.js';
import * as lib from '../../src/stores/library.js';
import { installShell, settle } from '../standin.js';

const { libraryState } = lib;
const INITIAL = { songs: [], setlist: lib.emptySetlist(), setlistNames: [], templates: [], loading: false, error: null, read: false };
const SONGS = [{ id: 's1', name: 'One' }, { id: 's2', name: 'Two' }];
const GIG = { name: 'Gig', song_ids: ['s1', 's2'], active_song_id: 's2' };

beforeEach(() => libraryState.set({ ...INITIAL, setlist: lib.emptySetlist() }));

function libraryShell(extra = {}) {
  return installShell({
    list_songs: () => SONGS,
    list_setlists: () => [{ name: 'Gig', song_count: 2 }],
    list_templates: () => [{ id: 't', name: 'Band', built_in: true, channel_count: 8, bus_count: 2 }],
    get_startup_setlist: () => GIG,
    ...extra,
  });
}

test('the desktop shell refuses every library command: each operation fails with its text', async () => {
  installShell();
  const cases = [
    [() => lib.loadLibrary(), 'Failed to load data: Command list_songs not found'],
    [() => lib.refreshSongs(), 'Failed to fetch songs: Command list_songs not found'],
    [() => lib.renameSong('s1', 'B'), 'Failed to rename song: Command rename_song not found'],
    [() => lib.deleteSong('s1', true), 'Failed to delete song: Command delete_song not found'],
    [() => lib.refreshSetlists(), 'Failed to fetch setlists: Command list_setlists not found'],
    [() => lib.loadSetlist('Gig'), 'Failed to load setlist: Command load_setlist not found'],
    [() => lib.createSetlist('New'), 'Failed to create setlist: Command create_setlist not found'],
    [() => lib.renameSetlist('Gig', 'Tour'), 'Failed to rename setlist: Command rename_setlist not found'],
    [() => lib.deleteSetlist('Gig'), 'Failed to delete setlist: Command delete_setlist not found'],
    [() => lib.duplicateSetlist('Copy'), 'Failed to duplicate setlist: Command duplicate_setlist not found'],
    [() => lib.updateSetlist(GIG), 'Failed to update setlist: Command update_setlist not found'],
  ];
  const failuresBefore = lib.libraryFailureCount();
  for (const [op, text] of cases) {
    assert.deepEqual(await op(), { ok: false, error: text });
    assert.equal(get(libraryState).error, text);
    assert.equal(get(libraryState).loading, false);
  }
  assert.equal(await lib.createSong('New', 't'), null);
  assert.equal(get(libraryState).error, 'Failed to create song: Command create_new_song not found');
  assert.equal(await lib.duplicateSong('s1', 'Copy'), null);
  assert.equal(get(libraryState).error, 'Failed to duplicate song: Command duplicate_song not found');
  assert.deepEqual({ ...get(libraryState), error: null }, INITIAL);
  assert.equal(lib.libraryFailureCount() - failuresBefore, cases.length + 2, 'every failure is counted');
});

test('loadLibrary lists in parallel, then takes the start-up setlist; it clears an old error', async () => {
  const shell = libraryShell();
  libraryState.update((s) => ({ ...s, error: 'old' }));
  const seen = [];
  const unsub = libraryState.subscribe((s) => seen.push(s.loading));
  const failuresBefore = lib.libraryFailureCount();
  assert.deepEqual(await lib.loadLibrary(), { ok: true });
  assert.equal(lib.libraryFailureCount(), failuresBefore, 'a success counts no failure');
  unsub();
  assert.deepEqual(shell.names(), ['list_songs', 'list_setlists', 'list_templates', 'get_startup_setlist']);
  assert.deepEqual(shell.calls.map((c) => c.args), [{}, {}, {}, {}]);
  const s = get(libraryState);
  assert.deepEqual(s.songs, SONGS);
  assert.deepEqual(s.setlist, GIG);
  assert.equal(s.templates[0].id, 't');
  assert.equal(s.error, null);
  assert.equal(s.read, true, 'the song list was read');
  assert.equal(seen.includes(true), true);
  assert.equal(s.loading, false);
});

test('a null start-up setlist keeps the empty one', async () => {
  libraryShell({ get_startup_setlist: () => null });
  await lib.loadLibrary();
  assert.deepEqual(get(libraryState).setlist, lib.emptySetlist());
});

test('song operations send their keys and refresh the songs', async () => {
  const shell = libraryShell({
    create_new_song: () => ({ id: 'n' }),
    rename_song: () => null,
    duplicate_song: () => ({ id: 'd' }),
  });
  assert.deepEqual(await lib.createSong('New'), { id: 'n' });
  assert.deepEqual(await lib.createSong('New', 't'), { id: 'n' });
  assert.deepEqual(await lib.renameSong('s1', 'Uno'), { ok: true });
  assert.deepEqual(await lib.duplicateSong('s1', 'Copy'), { id: 'd' });
  assert.deepEqual(shell.calls, [
    { cmd: 'create_new_song', args: { name: 'New', templateId: null } },
    { cmd: 'list_songs', args: {} },
    { cmd: 'create_new_song', args: { name: 'New', templateId: 't' } },
    { cmd: 'list_songs', args: {} },
    { cmd: 'rename_song', args: { id: 's1', newName: 'Uno' } },
    { cmd: 'list_songs', args: {} },
    { cmd: 'duplicate_song', args: { id: 's1', newName: 'Copy' } },
    { cmd: 'list_songs', args: {} },
  ]);
});

test('a failed refresh inside an operation sets its own text and the operation succeeds', async () => {
  installShell({ create_new_song: () => ({ id: 'n' }) });
  assert.deepEqual(await lib.createSong('New'), { id: 'n' });
  assert.equal(get(libraryState).error, 'Failed to fetch songs: Command list_songs not found');
});

test('deleting a song drops it from the current setlist and clears it as the active song', async () => {
  const shell = libraryShell({ delete_song: () => null });
  libraryState.update((s) => ({ ...s, setlist: GIG }));
  await lib.deleteSong('s2', true);
  assert.deepEqual(get(libraryState).setlist, { name: 'Gig', song_ids: ['s1'], active_song_id: null });
  await lib.deleteSong('zz', false);
  assert.deepEqual(get(libraryState).setlist, { name: 'Gig', song_ids: ['s1'], active_song_id: null });
  assert.deepEqual(shell.calls[0], { cmd: 'delete_song', args: { id: 's2', deleteFiles: true } });
  assert.deepEqual(shell.calls[2], { cmd: 'delete_song', args: { id: 'zz', deleteFiles: false } });
});

test('setlist operations take the returned setlist and refresh the names', async () => {
  const tour = { name: 'Tour', song_ids: [], active_song_id: null };
  const shell = libraryShell({
    load_setlist: () => GIG,
    create_setlist: () => tour,
    rename_setlist: () => ({ ...tour, name: 'Tour 2' }),
    duplicate_setlist: ({ newName }) => ({ ...tour, name: newName }),
    update_setlist: ({ setlist }) => setlist,
  });
  await lib.loadSetlist('Gig');
  assert.deepEqual(get(libraryState).setlist, GIG);
  assert.deepEqual(shell.names(), ['load_setlist', 'list_songs', 'list_setlists']);
  await lib.createSetlist('Tour');
  await lib.renameSetlist('Tour', 'Tour 2');
  await lib.duplicateSetlist('Tour 3');
  assert.equal(get(libraryState).setlist.name, 'Tour 3');
  const changed = { ...GIG, active_song_id: 's1' };
  await lib.updateSetlist(changed);
  assert.deepEqual(get(libraryState).setlist, changed);
  assert.deepEqual(shell.calls.slice(3).map((c) => [c.cmd, c.args]), [
    ['create_setlist', { name: 'Tour' }],
    ['list_setlists', {}],
    ['rename_setlist', { oldName: 'Tour', newName: 'Tour 2' }],
    ['list_setlists', {}],
    ['duplicate_setlist', { sourceName: 'Tour 2', newName: 'Tour 3' }],
    ['list_setlists', {}],
    ['update_setlist', { setlist: changed }],
  ]);
});

test('deleting the current setlist falls back to the start-up setlist, or the empty one', async () => {
  const other = { name: 'Other', song_ids: ['s1'], active_song_id: 's1' };
  let startup = other;
  const shell = libraryShell({ delete_setlist: () => null, get_startup_setlist: () => startup });
  libraryState.update((s) => ({ ...s, setlist: GIG }));
  await lib.deleteSetlist('Unrelated');
  assert.deepEqual(get(libraryState).setlist, GIG);
  await lib.deleteSetlist('Gig');
  assert.deepEqual(get(libraryState).setlist, other);
  startup = null;
  await lib.deleteSetlist('Other');
  assert.deepEqual(get(libraryState).setlist, lib.emptySetlist());
  assert.deepEqual(shell.names(), [
    'delete_setlist', 'list_setlists',
    'delete_setlist', 'get_startup_setlist', 'list_setlists',
    'delete_setlist', 'get_startup_setlist', 'list_setlists',
  ]);
});

test('loading is one flag: the first operation to end lowers it; refreshes and updates leave it alone', async () => {
  let finishRename;
  libraryShell({ rename_song: () => new Promise((r) => (finishRename = r)), create_setlist: () => GIG });
  const rename = lib.renameSong('s1', 'x');
  await settle();
  assert.equal(get(libraryState).loading, true);
  await lib.createSetlist('Gig');
  assert.equal(get(libraryState).loading, false);
  finishRename(null);
  await rename;
  const seen = [];
  const unsub = libraryState.subscribe((s) => seen.push(s.loading));
  await lib.refreshSongs();
  await lib.refreshSetlists();
  unsub();
  assert.deepEqual([...new Set(seen)], [false]);
});
