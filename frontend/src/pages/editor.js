// The song editor page: the library sidebar and the main panel, which shows the open song's
// editor, or what the page says while no song is open; the library's error under it.
import { h } from '../dom.js';
import { Sidebar } from '../components/library/sidebar.js';
import { SongEditor } from '../components/editor/song-editor.js';
import { editorState, libraryState, loadLibrary } from '../stores/index.js';

export function EditorPage() {
  const sidebar = Sidebar();
  const message = h('div', { class: 'panel-message' });
  const slot = h('div', { class: 'editor-slot', hidden: true });
  const banner = h('div', { class: 'error-banner', role: 'alert', hidden: true });
  const main = h('div', { class: 'editor-main' }, slot, message);
  const el = h('div', { class: 'editor-page' }, sidebar.el, h('div', { class: 'main-panel' }, main, banner));
  let editor = null;
  const render = (lib, song) => {
    const open = song.data !== null;
    if (open && !editor) {
      editor = SongEditor();
      slot.append(editor.el);
    }
    slot.hidden = !open;
    message.hidden = open;
    message.textContent = lib.loading ? 'Loading...' : 'Select a song from the sidebar to open the editor.';
    banner.hidden = lib.error === null;
    banner.textContent = lib.error ?? '';
  };
  let lib = null;
  let song = null;
  libraryState.subscribe((l) => ((lib = l), song && render(lib, song)));
  editorState.subscribe((e) => ((song = e), lib && render(lib, song)));
  loadLibrary();
  return el;
}

/** The error page: the status code as a heading and the message under it. */
export function ErrorPage(status, message) {
  return h('div', { class: 'error-page' }, h('h1', { text: String(status) }), h('p', { text: message }));
}
