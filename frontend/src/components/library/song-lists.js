// The library sidebar's two song lists: the current setlist's songs in order, with their action
// bars and overflow menus, and the Unused Songs list of songs in no place of the setlist.
import { h } from '../../dom.js';
import { movedSong, quoted, setlistSongs, songDetails, unusedSongs, withSong, withoutSong } from '../../library/lists.js';
import { get, patch } from '../../stores/store.js';
import {
  deleteSong, duplicateSong, editorState, libraryState, loadSongEditor, noteLibraryFailure, refreshSongs, renameSong, saveEditor,
  updateSetlist,
} from '../../stores/index.js';
import { confirmDialog, namedBody } from './confirm-dialog.js';
import {
  cancelIcon, chevronIcon, downIcon, keepFocus, moreIcon, okIcon, pressable, runSteps, upIcon,
} from './sidebar-util.js';

/**
 * Loads a song into the editor and makes it the setlist's active song; `loading` throughout. The
 * song counts as loaded when the editor has it; a preview that could not load says so in place of
 * the "Loaded" notice.
 */
async function loadSong(song, showSuccess, showWarning) {
  patch(libraryState, { loading: true });
  try {
    let preview = null;
    const ok = await runSteps(
      async () => {
        preview = await loadSongEditor(song.id);
      },
      () => updateSetlist({ ...get(libraryState).setlist, active_song_id: song.id }),
    );
    if (ok && preview.ok) showSuccess(`Loaded ${quoted(song.name)}`);
    else if (ok) showWarning(preview.error);
    else noteLibraryFailure();
  } finally {
    patch(libraryState, { loading: false });
  }
}

const stopKeys = (el) => {
  el.addEventListener('keydown', (e) => e.stopPropagation());
  el.addEventListener('click', (e) => e.stopPropagation());
  return el;
};

export function SongLists({ showSuccess, showWarning }) {
  let expanded = null;
  let menuFor = null;
  let renaming = null;
  let renameText = '';
  let unusedOpen = false;
  let openSongId = null;

  const setlistList = h('div', { class: 'song-list', role: 'list' });
  const unused = h('div', { class: 'unused-songs' });
  const el = h('div', { class: 'song-lists' }, setlistList, unused);

  const onOutside = (e) => {
    if (menuFor !== null && !e.target.closest?.('.overflow-menu, .more-btn')) {
      menuFor = null;
      render();
    }
  };
  const onEscape = (e) => {
    if (e.key === 'Escape' && menuFor !== null) {
      menuFor = null;
      render();
    }
  };
  document.addEventListener('pointerdown', onOutside);
  document.addEventListener('keydown', onEscape, { capture: true });

  async function askLoad(song) {
    if (get(editorState).dirty) {
      const ok = await confirmDialog({
        title: 'Unsaved Changes',
        body: [h('p', { text: 'The current song has unsaved changes that will be lost.' }), namedBody('Load ', song.name, '?')],
        confirmLabel: 'Load',
        variant: 'accent',
      });
      if (!ok) return;
    }
    await loadSong(song, showSuccess, showWarning);
  }

  async function save(song) {
    if (await runSteps(() => saveEditor(), () => refreshSongs())) showSuccess(`${quoted(song.name)} saved`);
  }

  async function move(index, delta) {
    const next = movedSong(get(libraryState).setlist, index, delta);
    if (next) await updateSetlist(next);
  }

  async function confirmRename(song) {
    const value = renameText.trim();
    if (value === '') return;
    if (await runSteps(() => renameSong(song.id, value))) {
      renaming = null;
      render();
    }
  }

  async function duplicate(song) {
    const newName = `${song.name} (copy)`;
    if (await runSteps(() => duplicateSong(song.id, newName))) showSuccess(`Duplicated as ${quoted(newName)}`);
  }

  async function askDelete(song) {
    const box = h('input', { type: 'checkbox' });
    const ok = await confirmDialog({
      title: 'Delete Song',
      body: [namedBody('Delete ', song.name, '?'), h('label', { class: 'check-row' }, box, 'Also delete files on disk')],
      confirmLabel: 'Delete',
      variant: 'danger',
    });
    if (!ok) return;
    if (await runSteps(() => deleteSong(song.id, box.checked))) showSuccess(`${quoted(song.name)} deleted`);
  }

  function overflowMenu(song, lib) {
    const item = (label, fn, extra = {}) => h('button', { class: 'menu-item', type: 'button', role: 'menuitem', text: label,
      'data-fkey': `menu:${song.id}:${label}`, ...extra,
      onclick: (e) => {
        e.stopPropagation();
        menuFor = null;
        render();
        fn();
      } });
    const menu = h('div', { class: 'overflow-menu', role: 'menu' },
      item('Rename', () => {
        renaming = song.id;
        renameText = song.name;
        render();
        setlistList.querySelector('.rename-form input')?.focus();
      }),
      item('Duplicate', () => duplicate(song), { disabled: lib.loading }),
      item('Remove from setlist', () => updateSetlist(withoutSong(get(libraryState).setlist, song.id)), { class: 'menu-item danger' }));
    menu.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        menuFor = null;
        render();
      } else e.stopPropagation();
    });
    return menu;
  }

  function renameForm(song) {
    const input = h('input', { type: 'text', value: renameText, 'aria-label': 'Song name', 'data-fkey': `rename:${song.id}` });
    input.addEventListener('input', () => (renameText = input.value));
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        confirmRename(song);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        renaming = null;
        render();
      }
    });
    return stopKeys(h('div', { class: 'rename-form' }, input,
      h('button', { class: 'icon-btn accent', type: 'button', title: 'Confirm', 'aria-label': 'Confirm', onclick: () => confirmRename(song) }, okIcon()),
      h('button', { class: 'icon-btn', type: 'button', title: 'Cancel', 'aria-label': 'Cancel',
        onclick: () => ((renaming = null), render()) }, cancelIcon())));
  }

  function setlistRow(song, index, count, lib, ed) {
    const isOpen = ed.data?.song_id === song.id;
    const isExpanded = expanded === song.id;
    const head = h('div', { class: 'song-head', 'data-fkey': `row:${song.id}`, 'aria-expanded': String(isExpanded) },
      h('span', { class: 'song-pos', text: String(index + 1) }),
      renaming === song.id
        ? renameForm(song)
        : h('div', { class: 'song-text' },
          h('div', { class: 'song-title', text: song.name, title: song.name }),
          h('div', { class: 'song-details', text: songDetails(song) })),
      isOpen && ed.dirty ? h('span', { class: 'unsaved-dot', title: 'Unsaved changes' }) : null,
      h('span', { class: `chevron${isExpanded ? ' open' : ''}` }, chevronIcon()));
    pressable(head, () => {
      expanded = isExpanded ? null : song.id;
      menuFor = null;
      render();
    });
    const row = h('div', { class: `song-row${isOpen ? ' open' : ''}${isExpanded ? ' expanded' : ''}`, role: 'listitem' }, head);
    if (isExpanded) {
      const bar = h('div', { class: 'song-actions' },
        h('button', { class: 'sbtn', type: 'button', text: 'Load', 'aria-label': 'Load', 'data-fkey': `load:${song.id}`,
          disabled: lib.loading, onclick: () => askLoad(song) }),
        h('button', { class: 'sbtn save', type: 'button', text: 'Save', 'aria-label': 'Save', 'data-fkey': `save:${song.id}`,
          disabled: !(isOpen && ed.dirty), onclick: () => save(song) }),
        h('div', { class: 'song-tools' },
          h('button', { class: 'icon-btn', type: 'button', title: 'Move up', 'aria-label': 'Move up', 'data-fkey': `up:${song.id}`,
            disabled: index === 0, onclick: () => move(index, -1) }, upIcon()),
          h('button', { class: 'icon-btn', type: 'button', title: 'Move down', 'aria-label': 'Move down', 'data-fkey': `down:${song.id}`,
            disabled: index === count - 1, onclick: () => move(index, 1) }, downIcon()),
          h('button', { class: 'icon-btn more-btn', type: 'button', title: 'More actions', 'aria-label': 'More actions',
            'aria-haspopup': 'menu', 'aria-expanded': String(menuFor === song.id), 'data-fkey': `more:${song.id}`,
            onclick: () => {
              menuFor = menuFor === song.id ? null : song.id;
              render();
              setlistList.querySelector('.overflow-menu .menu-item')?.focus();
            } }, moreIcon())),
        menuFor === song.id ? overflowMenu(song, lib) : null);
      row.append(stopKeys(bar));
    }
    return row;
  }

  function unusedRow(song, lib) {
    return h('div', { class: 'unused-row', role: 'listitem' },
      h('div', { class: 'song-text' },
        h('div', { class: 'song-title', text: song.name, title: song.name }),
        h('div', { class: 'song-details', text: songDetails(song) })),
      h('div', { class: 'song-actions' },
        h('button', { class: 'sbtn', type: 'button', text: 'Add to setlist', 'data-fkey': `add:${song.id}`,
          onclick: async () => {
            const next = withSong(get(libraryState).setlist, song.id);
            if (next) await updateSetlist(next);
          } }),
        h('button', { class: 'sbtn', type: 'button', text: 'Load', 'data-fkey': `uload:${song.id}`, disabled: lib.loading,
          onclick: () => loadSong(song, showSuccess, showWarning) }),
        h('button', { class: 'sbtn danger', type: 'button', text: 'Delete', 'data-fkey': `del:${song.id}`,
          onclick: () => askDelete(song) })));
  }

  function render() {
    const lib = get(libraryState);
    const ed = get(editorState);
    keepFocus(el, () => {
      const inSetlist = setlistSongs(lib.songs, lib.setlist);
      setlistList.replaceChildren(...(inSetlist.length === 0
        ? [h('div', { class: 'list-empty', text: 'No songs yet' })]
        : inSetlist.map((song, i) => setlistRow(song, i, inSetlist.length, lib, ed))));
      const rest = unusedSongs(lib.songs, lib.setlist);
      if (rest.length === 0) {
        unused.replaceChildren();
        return;
      }
      const header = h('button', { class: 'unused-header', type: 'button', 'aria-expanded': String(unusedOpen), 'data-fkey': 'unused',
        onclick: () => ((unusedOpen = !unusedOpen), render()) },
        h('span', { text: 'Unused Songs' }), h('span', { class: 'count', text: String(rest.length) }),
        h('span', { class: `chevron${unusedOpen ? ' open' : ''}` }, chevronIcon()));
      unused.replaceChildren(header, unusedOpen ? h('div', { class: 'unused-list', role: 'list' }, ...rest.map((s) => unusedRow(s, lib))) : '');
    });
  }

  const unsubs = [
    libraryState.subscribe(() => render()),
    editorState.subscribe((ed) => {
      const id = ed.data?.song_id ?? null;
      if (id !== openSongId) {
        openSongId = id;
        if (id !== null) expanded = id;
      }
      render();
    }),
  ];
  return { el, destroy: () => (unsubs.forEach((u) => u()), document.removeEventListener('pointerdown', onOutside), document.removeEventListener('keydown', onEscape, { capture: true })) };
}
