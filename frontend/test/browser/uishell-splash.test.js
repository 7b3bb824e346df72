// The splash page in Chromium, from the same table the app scheme serves: its texts, the edition
// word from the address, setStatus (markup stays text) and its font.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { OUTPUT, startRig } from './harness.js';

let rig;
before(async () => (rig = await startRig()));
after(async () => rig?.close());

async function openSplash(query = '') {
  const page = await rig.context.newPage();
  await page.setViewportSize({ width: 400, height: 300 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const response = await page.goto(`${rig.url}/splashscreen.html${query}`);
  await page.waitForSelector('#status', { state: 'attached' });
  return { page, errors, response };
}

const texts = (page) => page.evaluate(() => ({
  title: document.title,
  main: document.querySelector('.title-main').textContent,
  suffix: document.querySelector('.title-suffix').textContent,
  status: document.getElementById('status').textContent,
}));

test('splash: texts, edition word and the served types', async () => {
  for (const [query, suffix] of [['', 'KIVO'], ['?app=', 'KIVO'], ['?app=dravel', 'DRAVEL']]) {
    const { page, errors, response } = await openSplash(query);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html');
    assert.deepEqual(await texts(page), { title: 'NUSK - Kivo', main: 'NUSK', suffix, status: 'Loading' }, query);
    assert.deepEqual(errors, []);
    await page.close();
  }
  if (rig.embedded) {
    // The table's own content type for WOFF2, sniffed from the bytes.
    const font = await fetch(`${rig.url}/fonts/inter-latin-600-normal.woff2`);
    assert.equal(font.status, 200);
    assert.equal(font.headers.get('content-type'), 'application/font-woff');
  }
});

test('splash: setStatus shows its argument as text, never as markup', async () => {
  const { page, errors } = await openSplash('?app=dravel');
  const cases = ['Initializing Audio Engine', '<b>not bold</b><img src=x onerror="window.__hit=1">', 'Loading Setlist', 'Starting Server'];
  for (const text of cases) {
    // The shell calls it with a JSON string literal.
    await page.evaluate(`setStatus(${JSON.stringify(text)})`);
    assert.equal(await page.textContent('#status'), text);
    assert.equal(await page.locator('#status *').count(), 0);
  }
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  // The title renders in Inter from the app's own fonts.
  assert.equal(await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check("600 28px 'Inter'");
  }), true);
  await page.evaluate('setStatus("Starting Server")');
  await page.screenshot({ path: join(OUTPUT, 'splashscreen.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
