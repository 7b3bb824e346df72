// Browser test rig: Debian's Chromium driven by playwright-core against the static UI server,
// with a stand-in for the desktop shell's script bridge whose answers the test controls.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { serve } from '../../scripts/serve.mjs';
import { answer } from '../standin.js';

export const CHROMIUM = process.env.NUSK_CHROMIUM ?? '/usr/bin/chromium';
export const OUTPUT = process.env.NUSK_UI_OUTPUT ?? join(import.meta.dirname, '..', '..', 'test-output');

/** Starts the server and the browser; returns {newPage, close}. */
export async function startRig() {
  const server = await serve();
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
 * installed first: unlisted commands are refused as the real shell refuses them. Returns
 * {page, calls, names(), dispatch(msg), errors}.
 */
export async function openPage(rig, { shell = null, path = '/' } = {}) {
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
