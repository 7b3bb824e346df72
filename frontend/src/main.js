// Starts the UI: one route, "/", the song editor page inside the root layout. Any other path
// shows the error page; so does an error while building the page.
import { mountLayout } from './components/layout.js';
import { EditorPage, ErrorPage } from './pages/editor.js';

const root = document.getElementById('app');
try {
  const path = location.pathname.replace(/\/index\.html$/, '/');
  mountLayout(root, path === '/' ? EditorPage() : ErrorPage(404, 'Not Found'));
} catch (e) {
  console.error(e);
  root.replaceChildren(ErrorPage(500, e?.message ?? String(e)));
}
