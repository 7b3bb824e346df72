// Copies the four Latin Inter faces the UI uses, and their licence, from the pinned
// @fontsource/inter package into fonts/. The copies are committed so the embedded files
// need no node_modules; test/unit/fonts.test.js checks that they still match the package.
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const FONT_FILES = [400, 500, 600, 700].map((w) => `inter-latin-${w}-normal.woff2`);

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const pkg = join(root, 'node_modules', '@fontsource', 'inter');

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  mkdirSync(join(root, 'fonts'), { recursive: true });
  for (const f of FONT_FILES) copyFileSync(join(pkg, 'files', f), join(root, 'fonts', f));
  copyFileSync(join(pkg, 'LICENSE'), join(root, 'fonts', 'LICENSE'));
}
