// The library sidebar: setlist selector, new-song form with its template menu, the notices, the
// two song lists (or the empty library's text) and the loading dialog.
import { h } from '../../dom.js';
import { quoted, setlistSongs, templateGroups, unusedSongs } from '../../library/lists.js';
import { get } from '../../stores/store.js';
import { createSong, libraryState } from '../../stores/index.js';
import { LoadingDialog } from './loading-dialog.js';
import { SetlistSelector } from './setlist-selector.js';
import { plusIcon } from './sidebar-util.js';
import { SongLists } from './song-lists.js';

export const NOTICE_MS = 3000;

export function Sidebar({ setTimer = globalThis.setTimeout } = {}) {
  let templateId = '';

  const success = h('div', { class: 'notice-success', role: 'status', hidden: true });
  const error = h('div', { class: 'notice-error', role: 'alert', hidden: true });
  /** Shows `text` for 3 s, in the warning colour when `warning`; every call starts its own timer. */
  function showNotice(text, warning = false) {
    success.textContent = text;
    success.classList.toggle('warning', warning);
    success.hidden = false;
    setTimer(() => {
      success.textContent = '';
      success.hidden = true;
    }, NOTICE_MS);
  }
  const showSuccess = (text) => showNotice(text);
  const showWarning = (text) => showNotice(text, true);

  // The loading dialog hears a change of `loading` before the lists redraw for it, so it opens
  // while the focus is still on the control that started the work, and gives it back there.
  const loadingDialog = LoadingDialog();
  const selector = SetlistSelector({ showSuccess });
  const lists = SongLists({ showSuccess, showWarning });

  const nameField = h('input', { type: 'text', class: 'new-song-name', placeholder: 'New song...', 'aria-label': 'New song name' });
  const create = h('button', { class: 'icon-btn accent create-song', type: 'submit', title: 'Create song', 'aria-label': 'Create song' }, plusIcon());
  const templateSelect = h('select', { class: 'template-select', 'aria-label': 'Template' });
  const templateHint = h('div', { class: 'template-hint' });
  const templateBox = h('div', { class: 'template-box', hidden: true }, templateSelect, templateHint);
  const form = h('form', { class: 'new-song' }, h('div', { class: 'new-song-row' }, nameField, create), templateBox);
  const empty = h('div', { class: 'library-empty', hidden: true },
    h('p', { text: 'No songs yet.' }), h('p', { class: 'hint', text: 'Create one using the form above.' }));

  const el = h('aside', { class: 'sidebar', 'aria-label': 'Library' },
    selector.el, form, success, error, empty, lists.el);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = nameField.value.trim();
    if (name === '' || get(libraryState).loading) return;
    const created = await createSong(name, templateId === '' ? null : templateId);
    if (created === null) return;
    nameField.value = '';
    renderForm();
    showSuccess(`${quoted(name)} created`);
  });
  nameField.addEventListener('input', () => renderForm());
  templateSelect.addEventListener('change', () => {
    templateId = templateSelect.value;
    renderForm();
  });

  function renderTemplates(templates) {
    const { builtIn, own } = templateGroups(templates);
    const opt = (t) => h('option', { value: t.id, text: t.name });
    templateSelect.replaceChildren(
      h('option', { value: '', text: 'Blank (no template)' }),
      builtIn.length ? h('optgroup', { label: 'Built-in' }, ...builtIn.map(opt)) : '',
      own.length ? h('optgroup', { label: 'My Templates' }, ...own.map(opt)) : '');
    if (!templates.some((t) => t.id === templateId)) templateId = '';
    templateSelect.value = templateId;
  }

  function renderForm() {
    const lib = get(libraryState);
    const blank = nameField.value.trim() === '';
    create.disabled = lib.loading || blank;
    templateBox.hidden = blank || lib.templates.length === 0;
    const chosen = lib.templates.find((t) => t.id === templateId);
    templateHint.hidden = !chosen;
    templateHint.textContent = chosen ? `${chosen.channel_count} ch × ${chosen.bus_count} bus` : '';
  }

  let lastTemplates = null;
  const unsub = libraryState.subscribe((lib) => {
    if (lib.templates !== lastTemplates) {
      lastTemplates = lib.templates;
      renderTemplates(lib.templates);
    }
    renderForm();
    error.hidden = lib.error === null;
    error.textContent = lib.error ?? '';
    // An empty library says so only once it was read; a library that could not be read shows
    // its failure text alone.
    const none = setlistSongs(lib.songs, lib.setlist).length === 0 && unusedSongs(lib.songs, lib.setlist).length === 0;
    const unknown = none && !lib.read;
    empty.hidden = unknown || !(none && !lib.loading);
    lists.el.hidden = unknown || !empty.hidden;
  });

  return {
    el,
    destroy: () => {
      unsub();
      selector.destroy();
      lists.destroy();
      loadingDialog.destroy();
    },
  };
}
