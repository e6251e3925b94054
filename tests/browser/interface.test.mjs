// The interface against the real server with simulated boards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, apiAvailable, hasMethod, channels, backend, waitFor, BASE, shot } from './harness.mjs';

let server, browser, api;

before(async () => {
  server = new Server();
  await server.start();
  // The simulated rack reports first after up to 5 s; only then can the
  // server's sync command reach it, and until then its channel units' counts
  // are out of step and mostly discarded. The tests time what follows.
  await waitFor('the simulated rack in step', () => {
    try { return readFileSync(path.join(server.dir, 'log', 'server.log'), 'utf8').includes(' INFO Sync...'); } catch { return false; }
  }, 30000, 100);
  browser = await launch();
  api = await apiAvailable();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});


test('the page loads without a console error and shows every panel', async () => {
  const page = await openPage(browser);
  if (api) await page.waitForSelector('#channel-table tbody tr[data-rank="3"]');
  for (const name of ['channels', 'live', 'iv', 'temperatures', 'recording', 'system']) {
    await page.click(`#tabs button[data-panel="${name}"]`);
    await page.waitForSelector(`#panel-${name}.active`);
    await shot(page, `panel-${name}`);
  }
  // Off the controller there is no WAN interface to read: the System panel
  // shows the server's -32123 beside the network settings.
  page.allowCodes.add(-32123);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a bias typed into the table reaches the server and a second page', async (t) => {
  if (!api) return t.skip('the server answers no JSON-RPC requests yet');
  const page = await openPage(browser);
  const other = await openPage(browser);
  const cell = page.locator('#channel-table input[data-rank="3"][data-field="bias"]');
  await cell.fill('10');
  await cell.press('Enter');
  await waitFor('getChannels to show 10 µA on channel 3', async () => {
    const ch = await channels();
    return Math.abs(ch['3'].biasI * 1e6 - 10) < 1e-3;
  });
  const otherCell = other.locator('#channel-table input[data-rank="3"][data-field="bias"]');
  await waitFor('the second page to show the new bias', async () => (await otherCell.inputValue()) === '10');
  // A value outside the channel's range: the server's refusal appears beside the field.
  await cell.fill('1000');
  await cell.press('Enter');
  const msg = page.locator('#channel-table tr[data-rank="3"] td[data-col="bias"] .note.error');
  await waitFor('the refusal beside the field, in the page\'s words', async () => /^Bias current must be from 0 to 143\.06152 µA/.test(await msg.textContent()));
  assert.equal(await cell.inputValue(), '10', 'the field shows the value in force again');
  await shot(page, 'channels-refusal');
  page.allowCodes.add(-32101); // the refusal itself is answered with HTTP 400
  other.allowCodes.add(-32101);
  assert.deepEqual(page.errors, []);
  await page.context().close();
  await other.context().close();
});

test('with acquisition on the live plot and table show counts of biased channels within 3 s', async (t) => {
  if (!api) return t.skip('the server answers no JSON-RPC requests yet');
  // 18 µA (1.26 V over the default 69.9 kΩ) lies below every simulated detector's
  // switching point and high on its count curve.
  await rpc('setSettings', { channels: { 3: { biasI: 18e-6 }, 5: { biasI: 18e-6 } } });
  const page = await openPage(browser, '#live');
  await page.waitForSelector('#acquisition');
  await page.fill('#int-time', '100');
  await page.press('#int-time', 'Enter');
  await waitFor('the integration time in force', async () => (await backend()).intTime === 100);
  const started = Date.now();
  await page.click('#acquisition');
  await waitFor('non-zero counts of channels 3 and 5 in the table and on the plot', async () => {
    const counts = await page.$$eval('#live-table tr[data-rank="3"] td:nth-child(2), #live-table tr[data-rank="5"] td:nth-child(2)', (tds) => tds.map((td) => Number(td.textContent)));
    if (!(counts.length === 2 && counts.every((c) => c > 0))) return false;
    // The plot has drawn the series: the canvas holds pixels of the series colours.
    const painted = await page.evaluate(() => {
      const c = document.querySelector('#live-plot canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && !(d[i] === d[i + 1] && d[i + 1] === d[i + 2])) n++;
      return n;
    });
    if (painted <= 300) return false;
    // The waterfall has painted windows of the biased channels: pixels
    // neither of the lowest rate (black) nor of the "no data" key.
    return page.evaluate(() => {
      const pixels = (sel) => { const c = document.querySelector(sel); return c.getContext('2d').getImageData(0, 0, c.width, c.height).data; };
      const key = pixels('#live-waterfall .wf-nodata-swatch');
      const noData = new Set();
      for (let i = 0; i < key.length; i += 4) noData.add(`${key[i]},${key[i + 1]},${key[i + 2]}`);
      const d = pixels('#live-waterfall canvas.picture');
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 0 && !noData.has(`${d[i]},${d[i + 1]},${d[i + 2]}`)) return true;
      return false;
    });
  }, 3000).catch(async (e) => { await shot(page, 'live-counts-failed'); throw e; });
  const elapsed = Date.now() - started;
  await shot(page, 'live-counts');
  await page.click('#acquisition');
  await waitFor('acquisition off', async () => (await backend()).isRunning === false);
  assert.deepEqual(page.errors, []);
  t.diagnostic(`counts shown ${elapsed} ms after the switch`);
  await page.context().close();
});

test('an IV sweep on channel 1 draws a curve', async (t) => {
  if (!(await hasMethod('ivStatus'))) return t.skip('the server has no IV methods yet');
  const page = await openPage(browser, '#iv');
  await page.fill('#iv-ranks', '1');
  await page.fill('#iv-start', '0');
  await page.fill('#iv-stop', '25');
  await page.fill('#iv-step', '1');
  await page.fill('#iv-int', '50');
  await page.click('#iv-start-btn');
  await waitFor('IV points on the plot', async () => Number(await page.getAttribute('#iv-status', 'data-points')) >= 5, 15000);
  await shot(page, 'iv-sweep');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a calibration upload and a settings download work', async (t) => {
  const probe = await fetch(`${BASE}/download/config`);
  if (!(probe.headers.get('content-type') || '').includes('json')) return t.skip('the server has no download routes yet');
  const page = await openPage(browser, '#temperatures');
  await page.setInputFiles('#calibration-file', { name: 'table.txt', mimeType: 'text/plain', buffer: Buffer.from('300 0.5\n4 1.6\n') });
  await waitFor('the upload confirmation', async () => /replaced by table\.txt/.test(await page.textContent('#panel-temperatures')));
  const names = await rpc('getCalibrationFileNames');
  assert.equal(names.result.sensor1, 'table.txt');
  // The System panel asks for the network settings, which only a controller
  // has: the server's -32123 is expected here.
  page.allowCodes.add(-32123);
  await page.click('#tabs button[data-panel="system"]');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#config-download')]);
  assert.equal(dl.suggestedFilename(), 'QuillonConfig.json');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the manual is reachable from the interface and every link resolves', async () => {
  const entry = await (await fetch(`${BASE}/`)).text();
  const page = await openPage(browser);
  assert.equal(await page.getAttribute('#manual-link', 'href'), '/docs/');
  const seen = new Map();
  const queue = ['/docs/', '/quickguide.md', '/license/'];
  const anchors = [];
  while (queue.length) {
    const p = queue.shift();
    if (seen.has(p)) continue;
    const res = await fetch(BASE + p);
    const body = await res.text();
    assert.equal(res.status, 200, `${p} answers 200`);
    assert.ok(p === '/' || body !== entry, `${p} is a page of its own, not the interface's fallback`);
    seen.set(p, body);
    if (!p.endsWith('.html') && !p.endsWith('/')) continue;
    for (const m of body.matchAll(/(?:href|src)="([^"]+)"/g)) {
      const u = new URL(m[1], BASE + p);
      if (u.origin !== BASE) continue;
      if (u.hash) anchors.push([u.pathname, u.hash.slice(1), p]);
      if (!seen.has(u.pathname)) queue.push(u.pathname);
    }
  }
  for (const [p, id, from] of anchors) {
    assert.ok(seen.get(p).includes(`id="${id}"`), `anchor #${id} of ${p} (linked from ${from}) exists`);
  }
  assert.ok(seen.size >= 10, `manual pages found: ${[...seen.keys()].join(' ')}`);
  await page.context().close();
});

test('the connection indicator turns "disconnected" when the server stops and back when it returns', async () => {
  const page = await openPage(browser);
  await server.stop();
  await page.waitForSelector('#connection[data-state="disconnected"]', { timeout: 15000 });
  await server.start();
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 20000 });
  await page.context().close();
});
