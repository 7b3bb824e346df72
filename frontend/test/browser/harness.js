// Browser test rig: Debian's Chromium driven by playwright-core against the embedded UI table served
// over loopback by nusk-ui-serve (the app scheme's own lookup, fall-backs and content types), with a
// stand-in for the desktop shell's script bridge whose answers the test controls. When the tool is
// not built (NUSK_UI_SERVE unset), the small static server of scripts/serve.mjs stands in.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { serve } from '../../scripts/serve.mjs';
import { answer } from '../standin.js';

export const CHROMIUM = process.env.NUSK_CHROMIUM ?? '/usr/bin/chromium';
export const OUTPUT = process.env.NUSK_UI_OUTPUT ?? join(import.meta.dirname, '..', '..', 'test-output');
/** Path of the built nusk-ui-serve, passed by the ctest entry; unset outside the build tree. */
export const UI_SERVE = process.env.NUSK_UI_SERVE ?? '';

/** Starts nusk-ui-serve on an ephemeral loopback port; resolves with {url, close}. */
export function serveEmbedded(tool = UI_SERVE) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, ['0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const failed = (why) => reject(new Error(`nusk-ui-serve did not start: ${why}`));
    child.once('error', (e) => failed(e.message));
    process.once('exit', () => child.kill('SIGTERM'));  // never outlive the test process
    child.once('exit', (code) => failed(`exited with ${code}`));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(out);
      if (!m) return;
      child.stdout.removeAllListeners('data');
      child.removeAllListeners('exit');
      resolve({
        url: m[1],
        embedded: true,
        close: () => new Promise((r) => {
          if (child.exitCode !== null) return r();
          child.once('exit', () => r());
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

/** Starts the server and the browser; returns {newPage, close}. */
export async function startRig() {
  const server = UI_SERVE && existsSync(UI_SERVE) ? await serveEmbedded() : await serve();
  const profile = mkdtempSync(join(tmpdir(), 'nusk-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(OUTPUT, { recursive: true });
  return {
    url: server.url,
    /** True when the pages come from the embedded table (nusk-ui-serve). */
    embedded: server.embedded === true,
    context,
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the UI in a new page. With `shell` (a map of command -> fn(args)), a stand-in bridge is
 * installed first: unlisted commands are refused as the real shell refuses them. `init` (a
 * function) runs in the page before its own scripts. Returns {page, calls, names(),
 * dispatch(msg), errors}.
 */
export async function openPage(rig, { shell = null, path = '/', init = null } = {}) {
  const page = await rig.context.newPage();
  const calls = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (shell) {
    await page.exposeFunction('__standInPost', (text) => answer(shell, calls, text));
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { nusk: { postMessage: (text) => window.__standInPost(text) } } };
    });
  }
  if (init) await page.addInitScript(init);
  await page.goto(rig.url + path);
  await page.waitForSelector('.app-header, .error-page');
  return {
    page,
    calls,
    errors,
    names: () => calls.map((c) => c.cmd),
    /** Sends a native -> page message the way the shell does. */
    dispatch: (msg) => page.evaluate((text) => window.__nuskBridge.dispatch(text), JSON.stringify(msg)),
    /** Waits until the drawer's slide and fade have ended. */
    drawerSettled: () => page.evaluate(() => Promise.all(
      [...document.querySelectorAll('.drawer-panel, .drawer-backdrop')].flatMap((e) => e.getAnimations()).map((a) => a.finished))),
    shot: (name) => page.screenshot({ path: join(OUTPUT, `${name}.png`) }),
  };
}

/** A promise with its resolve and reject exposed, for answers the test releases later. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
