// The stored library: songs, setlists and templates, and the operations on them. A failed
// operation leaves its text in `error` and reports the failure to its caller.
import { invoke } from '../bridge.js';
import { get, patch, writable } from './store.js';

export const emptySetlist = () => ({ name: '', song_ids: [], active_song_id: null });

export const libraryState = writable({
  songs: [],
  setlist: emptySetlist(),
  setlistNames: [],
  templates: [],
  loading: false,
  error: null,
  // The song list was read from the library at least once (an empty list is then really empty).
  read: false,
});

const OK = Object.freeze({ ok: true });

let failures = 0;
/**
 * How many pieces of library work have failed so far: every failed operation or refresh, and
 * work a view reports with noteLibraryFailure. The loading dialog compares the count across its
 * working time to tell a success from a failure.
 */
export const libraryFailureCount = () => failures;
/** Counts a failure of library work that the view ran itself (an editor load under `loading`). */
export function noteLibraryFailure() {
  failures += 1;
}

function failed(text, e) {
  const error = `${text}: ${e}`;
  noteLibraryFailure();
  patch(libraryState, { error });
  return { ok: false, error };
}

// Runs `body`; `loading` is raised for its duration when `loading` is set (a single flag: the
// first operation to end lowers it). Returns {ok: true, value} or {ok: false, error}.
async function run(text, body, { loading = true } = {}) {
  if (loading) patch(libraryState, { loading: true });
  try {
    return { ok: true, value: await body() };
  } catch (e) {
    return failed(text, e);
  } finally {
    if (loading) patch(libraryState, { loading: false });
  }
}

const plain = ({ ok, error }) => (ok ? OK : { ok, error });

export async function loadLibrary() {
  patch(libraryState, { error: null });
  return plain(
    await run('Failed to load data', async () => {
      const [songs, setlistNames, templates] = await Promise.all([
        invoke('list_songs'),
        invoke('list_setlists'),
        invoke('list_templates'),
      ]);
      patch(libraryState, { songs, setlistNames, templates, read: true });
      const setlist = await invoke('get_startup_setlist');
      if (setlist !== null && setlist !== undefined) patch(libraryState, { setlist });
    }),
  );
}

export async function refreshSongs() {
  return plain(
    await run('Failed to fetch songs', async () => patch(libraryState, { songs: await invoke('list_songs'), read: true }), {
      loading: false,
    }),
  );
}

export async function refreshSetlists() {
  return plain(
    await run(
      'Failed to fetch setlists',
      async () => patch(libraryState, { setlistNames: await invoke('list_setlists') }),
      { loading: false },
    ),
  );
}

/** Creates a song; hands back the command's result, or null on failure. */
export async function createSong(name, templateId) {
  const r = await run('Failed to create song', async () => {
    const created = await invoke('create_new_song', { name, templateId: templateId ?? null });
    await refreshSongs();
    return created;
  });
  return r.ok ? r.value : null;
}

export async function renameSong(id, newName) {
  return plain(
    await run('Failed to rename song', async () => {
      await invoke('rename_song', { id, newName });
      await refreshSongs();
    }),
  );
}

export async function deleteSong(id, deleteFiles) {
  return plain(
    await run('Failed to delete song', async () => {
      await invoke('delete_song', { id, deleteFiles });
      const { setlist } = get(libraryState);
      if (setlist.song_ids.includes(id)) {
        patch(libraryState, {
          setlist: {
            ...setlist,
            song_ids: setlist.song_ids.filter((s) => s !== id),
            active_song_id: setlist.active_song_id === id ? null : setlist.active_song_id,
          },
        });
      }
      await refreshSongs();
    }),
  );
}

/** Duplicates a song; hands back the command's result, or null on failure. */
export async function duplicateSong(id, newName) {
  const r = await run('Failed to duplicate song', async () => {
    const copy = await invoke('duplicate_song', { id, newName });
    await refreshSongs();
    return copy;
  });
  return r.ok ? r.value : null;
}

export async function loadSetlist(name) {
  return plain(
    await run('Failed to load setlist', async () => {
      patch(libraryState, { setlist: await invoke('load_setlist', { name }) });
      await Promise.all([refreshSongs(), refreshSetlists()]);
    }),
  );
}

async function setlistCommand(text, cmd, args) {
  return plain(
    await run(text, async () => {
      patch(libraryState, { setlist: await invoke(cmd, args) });
      await refreshSetlists();
    }),
  );
}

export const createSetlist = (name) => setlistCommand('Failed to create setlist', 'create_setlist', { name });
export const renameSetlist = (oldName, newName) =>
  setlistCommand('Failed to rename setlist', 'rename_setlist', { oldName, newName });
export const duplicateSetlist = (newName) =>
  setlistCommand('Failed to duplicate setlist', 'duplicate_setlist', {
    sourceName: get(libraryState).setlist.name,
    newName,
  });

export async function deleteSetlist(name) {
  return plain(
    await run('Failed to delete setlist', async () => {
      await invoke('delete_setlist', { name });
      if (get(libraryState).setlist.name === name) {
        const startup = await invoke('get_startup_setlist');
        patch(libraryState, { setlist: startup ?? emptySetlist() });
      }
      await refreshSetlists();
    }),
  );
}

export async function updateSetlist(setlist) {
  return plain(
    await run(
      'Failed to update setlist',
      async () => patch(libraryState, { setlist: await invoke('update_setlist', { setlist }) }),
      { loading: false },
    ),
  );
}
