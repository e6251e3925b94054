// The smoke test in Firefox: Debian's firefox-esr driven over WebDriver BiDi.
// The page loads without a console error and the live counts show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Server, launchFirefox, openPage, rpc, waitFor, ARTEFACTS, FIREFOX } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server();
  await server.start();
  browser = await launchFirefox();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('Firefox: the page loads without a console error and live counts show', async (t) => {
  if (!browser) return t.skip(`no Firefox at ${FIREFOX}`);
  t.diagnostic(`Firefox ${browser.version()}`);
  await rpc('setSettings', { channels: { 3: { biasI: 18e-6 } }, backend: { intTime: 100 } });
  const page = await openPage(browser, '#live');
  await page.waitForSelector('#live-table tr[data-rank="3"]');
  await page.click('#acquisition');
  await waitFor('non-zero counts of channel 3', async () =>
    Number(await page.textContent('#live-table tr[data-rank="3"] td:nth-child(2)')) > 0, 5000);
  await page.screenshot({ path: path.join(ARTEFACTS, 'firefox-live-counts.png') });
  for (const name of ['channels', 'iv', 'temperatures', 'recording']) {
    await page.click(`#tabs button[data-panel="${name}"]`);
    await page.waitForSelector(`#panel-${name}.active`);
  }
  await rpc('setSettings', { backend: { isRunning: false } });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
