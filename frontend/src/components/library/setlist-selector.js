// The setlist selector of the library sidebar: the current setlist's name opening a dropdown of
// every setlist (switch, delete) with forms to create, duplicate and rename setlists.
import { h } from '../../dom.js';
import { quoted } from '../../library/lists.js';
import {
  createSetlist, deleteSetlist, duplicateSetlist, libraryState, loadSetlist, refreshSetlists, renameSetlist,
} from '../../stores/index.js';
import { get } from '../../stores/store.js';
import { confirmDialog, namedBody } from './confirm-dialog.js';
import { checkMark, chevronIcon, keepFocus, okIcon, pressable, runSteps as runAll, trashIcon } from './sidebar-util.js';

export function SetlistSelector({ showSuccess }) {
  let open = false;
  let form = 'none'; // 'none' | 'new' | 'rename' | 'duplicate'
  let text = '';

  const name = h('span', { class: 'setlist-name' });
  const chevron = h('span', { class: 'chevron' }, chevronIcon());
  const toggle = h('button', { class: 'setlist-button', type: 'button', title: 'Switch setlist', 'aria-haspopup': 'listbox',
    'data-fkey': 'setlist-toggle', onclick: () => (open ? close() : openDropdown()) }, name, chevron);
  const dropdown = h('div', { class: 'setlist-dropdown', hidden: true });
  const backdrop = h('div', { class: 'dropdown-backdrop', hidden: true, onclick: () => close() });
  const el = h('div', { class: 'setlist-selector' },
    h('div', { class: 'sidebar-label', text: 'Setlist' }), toggle, backdrop, dropdown);
  el.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      close();
      toggle.focus();
    }
  });

  function openDropdown() {
    open = true;
    form = 'none';
    text = '';
    render();
  }
  function close() {
    open = false;
    form = 'none';
    text = '';
    render();
  }
  function closeForm() {
    form = 'none';
    text = '';
    render();
  }
  function openForm(kind) {
    const current = get(libraryState).setlist.name;
    form = kind;
    text = kind === 'new' ? '' : kind === 'duplicate' ? `${current} (copy)` : current;
    render();
    dropdown.querySelector('.inline-form input')?.focus();
  }

  async function switchTo(setlistName) {
    if (!(await runAll(() => loadSetlist(setlistName), () => refreshSetlists()))) return;
    close();
    showSuccess(`Switched to ${quoted(setlistName)}`);
  }

  async function confirmForm() {
    const value = text.trim();
    if (form === 'rename') {
      const current = get(libraryState).setlist.name;
      if (value === '' || value === current) return closeForm();
      if (!(await runAll(() => renameSetlist(current, value)))) return;
      close();
      showSuccess(`Renamed to ${quoted(value)}`);
      return;
    }
    if (value === '') return;
    if (form === 'new') {
      if (!(await runAll(() => createSetlist(value), () => loadSetlist(value), () => refreshSetlists()))) return;
      close();
      showSuccess(`Created ${quoted(value)}`);
    } else if (form === 'duplicate') {
      if (!(await runAll(() => duplicateSetlist(value), () => loadSetlist(value), () => refreshSetlists()))) return;
      close();
      showSuccess(`Duplicated as ${quoted(value)}`);
    }
  }

  async function askDelete(setlistName) {
    close();
    const ok = await confirmDialog({
      title: 'Delete Setlist',
      body: namedBody('Delete ', setlistName, '? The songs inside will not be affected.'),
      confirmLabel: 'Delete',
      variant: 'danger',
    });
    if (!ok) return;
    if (await runAll(() => deleteSetlist(setlistName))) showSuccess(`Deleted ${quoted(setlistName)}`);
  }

  function option(info, current) {
    const isCurrent = info.name === current;
    const del = h('button', { class: 'icon-btn danger', type: 'button', 'aria-label': `Delete setlist ${info.name}`,
      title: isCurrent ? 'Cannot delete active setlist' : 'Delete setlist', disabled: isCurrent,
      'data-fkey': `setlist-del:${info.name}`,
      onclick: (e) => {
        e.stopPropagation();
        askDelete(info.name);
      } }, trashIcon());
    del.addEventListener('keydown', (e) => e.stopPropagation());
    const row = h('div', { class: `setlist-option${isCurrent ? ' current' : ''}`, role: 'option', 'aria-selected': String(isCurrent),
      'data-fkey': `setlist:${info.name}` },
      isCurrent ? h('span', { class: 'check' }, checkMark()) : h('span', { class: 'check blank' }),
      h('span', { class: 'option-name', text: info.name, title: info.name }),
      h('span', { class: 'option-count', text: String(info.song_count) }),
      del);
    return pressable(row, () => switchTo(info.name));
  }

  function inlineForm() {
    const labels = {
      new: { placeholder: 'Setlist name...', confirm: 'Create' },
      duplicate: { placeholder: 'New name...', confirm: 'Duplicate' },
      rename: { placeholder: 'Setlist name...', confirm: 'Confirm rename' },
    }[form];
    const input = h('input', { type: 'text', value: text, 'data-fkey': `sl-form:${form}`, placeholder: labels.placeholder, 'aria-label': labels.placeholder });
    const ok = h('button', { class: 'icon-btn accent', type: 'button', title: labels.confirm, 'aria-label': labels.confirm,
      disabled: text.trim() === '', onclick: () => confirmForm() }, okIcon());
    input.addEventListener('input', () => {
      text = input.value;
      ok.disabled = text.trim() === '';
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeForm();
        toggle.focus();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        confirmForm();
      }
    });
    return h('div', { class: 'inline-form' }, input, ok);
  }

  function render() {
    const lib = get(libraryState);
    name.textContent = lib.setlist.name || 'Setlist';
    name.title = lib.setlist.name || 'Setlist';
    toggle.setAttribute('aria-expanded', String(open));
    chevron.classList.toggle('open', open);
    dropdown.hidden = !open;
    backdrop.hidden = !open;
    if (!open) {
      dropdown.replaceChildren();
      return;
    }
    keepFocus(dropdown, () => {
      const options = h('div', { class: 'setlist-options', role: 'listbox' },
        ...lib.setlistNames.map((info) => option(info, lib.setlist.name)));
      const footer = form === 'none'
        ? h('div', { class: 'setlist-actions' },
          h('button', { class: 'menu-item', type: 'button', text: 'New setlist', 'data-fkey': 'sl-new', onclick: () => openForm('new') }),
          h('button', { class: 'menu-item', type: 'button', text: 'Duplicate current', 'data-fkey': 'sl-dup', onclick: () => openForm('duplicate') }),
          h('button', { class: 'menu-item', type: 'button', text: 'Rename current', 'data-fkey': 'sl-ren', onclick: () => openForm('rename') }))
        : inlineForm();
      dropdown.replaceChildren(options, h('div', { class: 'divider' }), footer);
    });
  }

  const unsub = libraryState.subscribe(() => render());
  return { el, destroy: unsub };
}
