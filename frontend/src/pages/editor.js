// The song editor page's main panel: the open song's editor, or what the page says while no
// song is open; the library's error under it.
import { h } from '../dom.js';
import { editorState, libraryState, loadLibrary } from '../stores.js';

export function EditorPage() {
  const message = h('div', { class: 'panel-message' });
  const banner = h('div', { class: 'error-banner', role: 'alert', hidden: true });
  const el = h('div', { class: 'editor-page' }, h('div', { class: 'editor-main' }, message), banner);
  let lib = null;
  let song = null;
  const render = () => {
    if (!lib || !song) return;
    message.hidden = song.data !== null;
    message.textContent = lib.loading ? 'Loading...' : 'Select a song from the sidebar to open the editor.';
    banner.hidden = lib.error === null;
    banner.textContent = lib.error ?? '';
  };
  libraryState.subscribe((l) => ((lib = l), render()));
  editorState.subscribe((e) => ((song = e), render()));
  loadLibrary();
  return el;
}

/** The error page: the status code as a heading and the message under it. */
export function ErrorPage(status, message) {
  return h('div', { class: 'error-page' }, h('h1', { text: String(status) }), h('p', { text: message }));
}
