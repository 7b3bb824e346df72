// The update flow in Chromium with a stand-in updater: every state's texts, the progress channel,
// and the start-up badge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, startRig } from './harness.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

const UPDATE = { rid: 4, version: '0.71.0', body: 'Faster start-up.\nFixed the click track after a seek.', currentVersion: '0.70.0' };
const MB = 1024 * 1024;

const body = (page) => page.locator('.update-body').innerText();
const buttons = (page) => page.$$eval('.update-body button', (bs) => bs.map((b) => b.textContent));

/**
 * Opens the page with a shell whose updater answers the start-up check with `startup` and every
 * check made by the section from the list `checks` (values or deferreds) in turn.
 */
async function openUpdates({ startup = UPDATE, checks = [], extra = {} } = {}) {
  let n = 0;
  const p = await openPage(rig, {
    shell: {
      'plugin:event|listen': () => 1,
      'plugin:updater|check': () => {
        const i = n++;
        if (i === 0) return startup;
        const c = checks[i - 1];
        if (c instanceof Error) throw c.message;
        return c?.promise ?? c;
      },
      ...extra,
    },
  });
  return p;
}

test('an offered update sets the badge; the Update button opens the section, which checks', async () => {
  const check = deferred();
  const p = await openUpdates({ checks: [check] });
  const { page } = p;
  await page.waitForSelector('.abtn.update:not([hidden])');
  assert.equal(await page.getAttribute('.abtn.update', 'title'), 'Update available');
  assert.equal(await page.getAttribute('.abtn.update', 'aria-label'), 'Software update available');
  await p.shot('update-badge');
  await page.click('.abtn.update');
  await page.waitForSelector('.section-updates');
  assert.equal(await page.textContent('.nav-item.active'), 'Updates');
  assert.equal(await body(page), 'Checking for updates...');
  assert.equal(await page.isHidden('.badge-new'), true);
  await p.drawerSettled();
  await p.shot('update-checking');
  check.resolve(UPDATE);
  await page.waitForSelector('.badge-new:not([hidden])');
  assert.equal(await page.textContent('.section-title'), 'Software UpdateNew');
  assert.deepEqual(await page.$$eval('.update-body .row', (rs) => rs.map((r) => r.innerText.split('\n'))), [
    ['Current', '0.70.0'], ['Available', '0.71.0'],
  ]);
  assert.equal(await page.textContent('.release-notes'), UPDATE.body);
  assert.equal(await page.locator('.release-notes').evaluate((e) => getComputedStyle(e).maxHeight), '120px');
  assert.deepEqual(await buttons(page), ['Download & Install']);
  await p.shot('update-available');
  await page.close();
});

test('download with a known size shows megabytes and percent; Finished offers the restart', async () => {
  const install = deferred();
  let channel;
  const p = await openUpdates({
    checks: [UPDATE],
    extra: { 'plugin:updater|download_and_install': (args) => ((channel = args.onEvent.__channel), install.promise) },
  });
  const { page } = p;
  await page.click('.abtn.update');
  await page.click('text=Download & Install');
  await page.waitForSelector('.progress');
  assert.deepEqual(p.calls.find((c) => c.cmd === 'plugin:updater|download_and_install').args, { rid: 4, onEvent: { __channel: channel } });
  const send = (payload) => p.dispatch({ channel, payload });
  await send({ event: 'Started', data: { contentLength: 20 * MB } });
  assert.equal(await page.textContent('.progress-text'), '0.0 / 20.0 MB (0%)');
  await send({ event: 'Progress', data: { chunkLength: 5 * MB } });
  await send({ event: 'Progress', data: { chunkLength: 2.5 * MB } });
  assert.equal(await page.textContent('.progress-text'), '7.5 / 20.0 MB (38%)');
  assert.equal(await page.locator('.progress-fill').evaluate((e) => e.style.width), '38%');
  await p.drawerSettled();
  await p.shot('update-downloading');
  await send({ event: 'Finished' });
  await page.waitForSelector('text=Update installed. Restart to apply.');
  assert.deepEqual(await buttons(page), ['Restart Now']);
  await p.shot('update-ready');
  // The install step fails after the download: error with Retry.
  install.reject('The update package signature does not match');
  await page.waitForSelector('.update-status.error');
  assert.equal(await body(page), 'The update package signature does not match\nRetry');
  await p.shot('update-error');
  await page.close();
});

test('download without a size shows "Downloading..." with an empty bar until it finishes', async () => {
  const install = deferred();
  const restarted = deferred();
  let channel;
  const p = await openUpdates({
    checks: [UPDATE],
    extra: {
      'plugin:updater|download_and_install': (args) => ((channel = args.onEvent.__channel), install.promise),
      'plugin:process|restart': (args) => restarted.resolve(args),
    },
  });
  const { page } = p;
  await page.click('.abtn.update');
  await page.click('text=Download & Install');
  await page.waitForSelector('.progress');
  await p.dispatch({ channel, payload: { event: 'Started', data: {} } });
  await p.dispatch({ channel, payload: { event: 'Progress', data: { chunkLength: 4096 } } });
  assert.equal(await page.textContent('.progress-text'), 'Downloading...');
  assert.equal(await page.locator('.progress-fill').evaluate((e) => e.style.width), '0%');
  install.resolve(null);
  await page.waitForSelector('text=Restart Now');
  await page.click('text=Restart Now');
  assert.deepEqual(await restarted.promise, {});
  await page.close();
});

test('up to date, then a failing check, then Retry; a refused restart shows its text', async () => {
  const p = await openUpdates({
    startup: null,
    checks: [null, new Error('Updates are not configured'), UPDATE],
    extra: { 'plugin:updater|download_and_install': () => null },
  });
  const { page } = p;
  await page.click('.abtn.settings');
  await page.click('.nav-item[data-section="updates"]');
  await page.waitForSelector('.update-status.ok');
  assert.equal(await page.isHidden('.abtn.update'), true, 'no update: no badge');
  assert.equal(await body(page), "You're up to date (0.70.0)\nCheck again");
  await p.drawerSettled();
  await p.shot('update-up-to-date');
  await page.click('text=Check again');
  await page.waitForSelector('.update-status.error');
  assert.equal(await body(page), 'Updates are not configured\nRetry');
  await page.click('text=Retry');
  await page.waitForSelector('text=Download & Install');
  await page.click('text=Download & Install');
  await page.waitForSelector('text=Restart Now');
  await page.click('text=Restart Now');
  await page.waitForSelector('.update-status.error');
  assert.equal(await body(page), 'Command plugin:process|restart not allowed by ACL\nRetry');
  await page.close();
});

test('leaving the section discards it; coming back checks again', async () => {
  const first = deferred();
  const p = await openUpdates({ startup: null, checks: [first, null] });
  const { page } = p;
  await page.click('.abtn.settings');
  await page.click('.nav-item[data-section="updates"]');
  await page.waitForSelector('text=Checking for updates...');
  await page.click('.nav-item[data-section="about"]');
  first.resolve(UPDATE); // the discarded section ignores its late answer
  await page.click('.nav-item[data-section="updates"]');
  await page.waitForSelector('text=Check again');
  assert.equal(p.names().filter((n) => n === 'plugin:updater|check').length, 3);
  assert.equal(await page.isHidden('.abtn.update'), true, 'only the start-up check sets the badge');
  await page.close();
});
