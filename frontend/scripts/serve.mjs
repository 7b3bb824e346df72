// A small static server of the UI files for tests and for trying the pages in a browser:
// index.html, splashscreen.html, src/ and fonts/, with the app's fallback of unknown paths to index.html.
// Run: node scripts/serve.mjs [port]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};
const SERVED = ['index.html', 'splashscreen.html', `src${sep}`, `fonts${sep}`];

async function lookup(path) {
  let rel = normalize(decodeURIComponent(path)).replace(/^[/\\]+/, '');
  if (rel === '' || rel === '.') rel = 'index.html';
  if (SERVED.some((p) => rel === p || rel.startsWith(p))) {
    try {
      return { rel, body: await readFile(join(ROOT, rel)) };
    } catch {
      // fall through to the entry page
    }
  }
  if (extname(rel) === '') return { rel: 'index.html', body: await readFile(join(ROOT, 'index.html')) };
  return null;
}

/** Starts the server on a loopback port (0: any free one); resolves with {url, close}. */
export function serve(port = 0) {
  const server = createServer(async (req, res) => {
    let found = null;
    try {
      found = await lookup(new URL(req.url, 'http://x').pathname);
    } catch {
      found = null;
    }
    if (!found) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('Not Found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(found.rel)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(found.body);
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await serve(Number(process.argv[2] ?? 5174));
  console.log(`Serving the UI at ${url}/`);
}
