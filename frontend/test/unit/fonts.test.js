import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { FONT_FILES } from '../../scripts/copy-fonts.mjs';

const here = (p) => new URL(`../../${p}`, import.meta.url);
const pkg = 'node_modules/@fontsource/inter/';

test('the committed fonts and licence are the pinned package files', (t) => {
  assert.deepEqual(FONT_FILES, [400, 500, 600, 700].map((w) => `inter-latin-${w}-normal.woff2`));
  for (const f of FONT_FILES) assert.equal(readFileSync(here(`fonts/${f}`)).subarray(0, 4).toString('latin1'), 'wOF2', f);
  if (!existsSync(here(pkg))) return t.skip('package not installed');
  assert.equal(JSON.parse(readFileSync(here(`${pkg}package.json`))).version, '5.3.0');
  for (const f of FONT_FILES) assert.ok(readFileSync(here(`fonts/${f}`)).equals(readFileSync(here(`${pkg}files/${f}`))), f);
  assert.ok(readFileSync(here('fonts/LICENSE')).equals(readFileSync(here(`${pkg}LICENSE`))));
});
