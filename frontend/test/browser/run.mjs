// Runs the browser tests (every *.test.js here, or the files named on the command line, one after
// another); exits 77 (skipped) when no Chromium is installed.
import { existsSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM } from './harness.js';

if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} not found: browser tests skipped`);
  process.exit(77);
}
const dir = dirname(fileURLToPath(import.meta.url));
const named = process.argv.slice(2);
const files = (named.length ? named : readdirSync(dir).filter((f) => f.endsWith('.test.js'))).map((f) => join(dir, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(r.status ?? 1);
