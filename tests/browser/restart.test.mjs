// What a restart of the server changes on an open page: notes about the
// server before go, the network interface a controller lacks is not asked
// for again, and the Recording panel says that the last recording's HDF5
// file is empty and offers its JSON copy, which holds the data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, backend, waitFor, watchRpc, shot, BASE } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server();
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const serverLog = () => readFileSync(path.join(server.dir, 'log', 'server.log'), 'utf8');
const starts = () => serverLog().split('\n').filter((l) => l.includes('Starting HTTP server')).length;

// Records for `seconds` with acquisition on at `intTime` ms; `stop` ends
// the recording, else it is left running.
async function record(intTime, seconds, stop) {
  await rpc('setSettings', { channels: { 1: { biasI: 18e-6 } }, backend: { intTime, isRunning: true } });
  assert.deepEqual((await rpc('setRecord', { value: true })).result, { value: true });
  const from = Date.now();
  await waitFor(`${seconds} s of recording`, async () => Date.now() - from >= seconds * 1000, seconds * 1000 + 1000, 100);
  if (stop) {
    assert.deepEqual((await rpc('setRecord', { value: false })).result, { value: false });
    await rpc('setSettings', { backend: { isRunning: false } });
  }
}

// The page sees the server go and come back.
async function restarted(page, before) {
  await waitFor('the server started again', async () => starts() > before, 30000, 100);
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 30000 });
}

test('after a restart: notes of the server before go, the network is not asked again, the recording is offered as its JSON copy', async () => {
  const page = await openPage(browser, '#channels', { width: 1440, height: 900 });
  page.allowCodes.add(-32123); // the controller's interface is missing off the controller: asked once
  page.allowCodes.add(-32101);
  const watch = await watchRpc(page);
  await page.click('#tabs button[data-panel="system"]');
  await waitFor('the network said to be missing', async () => (await page.textContent('#network-info')) === 'Not available on this controller.');
  // Visits of the panel do not ask again.
  for (let i = 0; i < 2; i++) {
    await page.click('#tabs button[data-panel="channels"]');
    await page.click('#tabs button[data-panel="system"]');
  }

  // A recording that ended with a stop: its HDF5 file holds the data, so
  // the panel has nothing to say.
  await record(100, 3, true);
  const heads = [];
  page.on('response', (res) => { if (res.request().method() === 'HEAD') heads.push(res.url()); });
  await page.click('#tabs button[data-panel="recording"]');
  await waitFor('the panel to look at both files', async () => heads.filter((u) => u.includes('/download/recording')).length >= 2);
  assert.equal(await page.isHidden('#recording-files'), true, 'nothing to say after a plain stop');

  // Restarts, each after a refusal beside a field: by the Restart button
  // some seconds after the recording stopped, and by an import of the
  // settings while a recording runs at 10 ms (long enough that the empty
  // HDF5 file is too small for its data).
  const config = Buffer.from(await (await fetch(`${BASE}/download/config`)).arrayBuffer());
  const cases = [
    // The HDF5 file made at the start must be seconds younger than the copy.
    ['the Restart button', '#restart-note', async () => { await page.click('#restart-server'); }, () => new Promise((r) => setTimeout(r, 2100))],
    ['an import of the settings', '#config-note', async () => {
      await page.setInputFiles('#config-file', { name: 'settings.json', mimeType: 'application/json', buffer: config });
    }, async () => record(10, 4, false)],
  ];
  for (const [how, noteSel, restart, prepare] of cases) {
    await prepare();
    await page.click('#tabs button[data-panel="live"]');
    await page.fill('#int-time', '5');
    await page.press('#int-time', 'Enter');
    await waitFor('the refusal beside the integration time', async () => /^Integration time must be/.test(await page.textContent('#int-time-note')));
    await page.click('#tabs button[data-panel="system"]');
    const before = starts();
    await restart();
    await waitFor(`the note of ${how}`, async () => (await page.textContent(noteSel)) !== '');
    await restarted(page, before);
    await waitFor(`the notes gone after the restart by ${how}`, async () =>
      (await page.textContent(noteSel)) === '' && (await page.textContent('#int-time-note')) === '', 3000);
    assert.equal(await page.textContent('#network-info'), 'Not available on this controller.');
    await page.click('#tabs button[data-panel="recording"]');
    await waitFor(`the JSON copy offered after the restart by ${how}`, async () => !(await page.isHidden('#recording-files')), 5000);
    assert.match(await page.textContent('#recording-files'), /^The HDF5 file of the last recording is empty: the server started again at \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d, .* The recording's data are in its JSON copy/);
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#recording-download-json')]);
    assert.equal(dl.suggestedFilename(), 'RecordingData.json');
    const copy = JSON.parse(readFileSync(await dl.path(), 'utf8'));
    assert.ok(copy['1'].data.length > 0, 'the copy holds the recorded points');
    await shot(page, `recording-after-restart-${noteSel.slice(1)}`);
    await page.click('#tabs button[data-panel="system"]');
  }
  assert.equal((await backend()).isRecording, false);
  const w = await watch();
  assert.equal(w.sent.filter((m) => m === 'getNetworkSettings').length, 1, 'the network settings asked for once');
  assert.equal(serverLog().split('\n').filter((l) => l.includes('Network Interface Not Found')).length, 1, 'one log line for the missing interface');
  // A new recording deletes the copy: the panel has nothing more to say.
  await rpc('setSettings', { backend: { isRunning: true } });
  await rpc('setRecord', { value: true });
  await page.click('#tabs button[data-panel="recording"]');
  await waitFor('the notice gone while recording', async () => page.isHidden('#recording-files'), 3000);
  await rpc('setRecord', { value: false });
  await rpc('setSettings', { backend: { isRunning: false } });
  // While the server restarts, connecting to it is refused.
  assert.deepEqual(page.errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);
  await page.context().close();
});
