// The Recording, Cooldown and System panels and the firmware-upgrade view
// against the real server with simulated boards. The server's PATH starts
// with a directory holding a fake "sysupgrade", so an upgrade started from
// the page runs the fake and never a real installer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, waitFor, BASE, shot } from './harness.mjs';

let server, browser;

before(async () => {
  const probe = new Server();
  const bin = path.join(probe.dir, 'bin');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'sysupgrade'), "#!/bin/sh\necho 'checking the image'\necho 'writing the image' >&2\nexit 0\n");
  chmodSync(path.join(bin, 'sysupgrade'), 0o755);
  server = new Server({ env: { PATH: `${bin}:${process.env.PATH}` } });
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const backend = async () => (await rpc('getBackend')).result;
const settings = async () => (await rpc('getSettings')).result;

// Clicks `selector` and returns the download's name and bytes.
async function downloadBy(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: dl.suggestedFilename(), body: readFileSync(await dl.path()) };
}

test('a recording started and stopped in the panel runs on the server and downloads as HDF5 and JSON', async () => {
  await rpc('setSettings', { channels: { 1: { biasI: 18e-6 } }, backend: { intTime: 100, isRunning: true } });
  const page = await openPage(browser, '#recording');
  assert.equal(await page.getAttribute('#recording-indicator', 'data-state'), 'off');
  await page.click('#recording-start');
  await waitFor('the server to record', async () => (await backend()).isRecording === true);
  await page.waitForSelector('#recording-state[data-recording="true"]');
  await page.waitForSelector('#recording-indicator[data-state="on"]');
  await shot(page, 'recording-running');
  await page.click('#recording-stop');
  await waitFor('the recording to stop', async () => (await backend()).isRecording === false);
  await page.waitForSelector('#recording-indicator[data-state="off"]');
  await rpc('setSettings', { backend: { isRunning: false } });

  // The format chosen is the interface's preference on the server.
  for (const [format, name, type, head] of [
    ['hdf5', 'RecordingData.h5', 'application/octet-stream', Buffer.from('\x89HDF\r\n\x1a\n', 'latin1')],
    ['json', 'RecordingData.json', 'application/json', null],
  ]) {
    await page.selectOption('#recording-format', format);
    await waitFor(`"${format}" stored as the download format`, async () => (await settings()).frontend.recordDownloadSettings.dataType === format);
    const got = await downloadBy(page, '#recording-download');
    assert.equal(got.name, name);
    const res = await fetch(`${BASE}/download/recording?filetype=${format}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), type);
    const body = Buffer.from(await res.arrayBuffer());
    if (head) assert.deepEqual(got.body.subarray(0, 8), head);
    else assert.ok(JSON.parse(got.body.toString()), 'the JSON download parses');
    assert.ok(body.length > 0 && got.body.length > 0);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('cooldown: offered from the System panel, refused without devices, polled at most once a second, devices saved', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123); // no WAN interface off the controller
  assert.equal(await page.isHidden('#tab-cooldown'), true, 'the cooldown is not offered by default');
  await page.check('#offer-cooldown');
  await waitFor('the offer stored', async () => (await settings()).frontend.autoCooldownEnabled === true);
  await page.waitForSelector('#tab-cooldown', { state: 'visible' });

  // The times the page asks for the status, taken in the page itself.
  await page.evaluate(() => {
    const send = window.fetch;
    window.__polls = [];
    window.fetch = (url, opts) => {
      if (opts && /"getAutoCoolStatus"/.test(opts.body)) window.__polls.push(performance.now());
      return send(url, opts);
    };
  });
  const polls = () => page.evaluate(() => window.__polls);
  await page.click('#tab-cooldown');
  await page.waitForSelector('#panel-cooldown.active');
  await page.click('#cooldown-start');
  await waitFor('the refusal beside the buttons', async () =>
    (await page.textContent('#cooldown-note')) === 'devices not configured \u2014 set compressor/main IP and type first');
  await waitFor('the status shown', async () => /Stand-by/.test(await page.textContent('#cooldown-status')));
  // Showing the panel again and pressing the buttons must not ask faster.
  for (let i = 0; i < 3; i++) {
    await page.click('#tabs button[data-panel="system"]');
    await page.click('#tab-cooldown');
    await page.click('#cooldown-stop');
  }
  const asked = await waitFor('five status requests', async () => { const p = await polls(); return p.length >= 5 && p; }, 8000);
  const gaps = asked.slice(1).map((t, i) => Math.round(t - asked[i]));
  assert.ok(gaps.every((g) => g >= 990 && g < 2000), `intervals between status requests (ms): ${gaps.join(', ')}`);

  // Device kinds and addresses reach the cooldown section of the settings.
  await page.selectOption('#cooldown-compressorType', 'CNA11');
  await page.selectOption('#cooldown-mainType', 'Edwards');
  await page.fill('#cooldown-compressorIp', '127.0.0.1');
  await page.press('#cooldown-compressorIp', 'Tab');
  await page.fill('#cooldown-mainIp', '127.0.0.2');
  await page.press('#cooldown-mainIp', 'Tab');
  await waitFor('the devices stored', async () => {
    const a = (await settings()).autocool;
    return a.compressorType === 'CNA11' && a.mainType === 'Edwards' && a.compressorIp === '127.0.0.1' && a.mainIp === '127.0.0.2';
  });
  await shot(page, 'panel-cooldown');
  page.allowCodes.add(-32603); // the refusal itself is answered with HTTP 400
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('System: camera map upload and download, settings export, log view filtered by level', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123);
  await page.click('#camera-map-download');
  await waitFor('the server\'s text for a missing map', async () => (await page.textContent('#camera-map-note')) === 'No camera map found');
  await page.setInputFiles('#camera-map-file', { name: 'map.json', mimeType: 'application/json', buffer: Buffer.from('{"1": 5, "10": 3, "2": 7}') });
  await waitFor('the upload confirmation', async () => (await page.textContent('#camera-map-note')) === 'camera map replaced');
  const map = await downloadBy(page, '#camera-map-download');
  assert.equal(map.name, 'cameraMap.json');
  assert.deepEqual(JSON.parse(map.body.toString()), { 1: 5, 10: 3, 2: 7 });
  assert.deepEqual([...map.body.toString().matchAll(/"(\d+)"/g)].map((m) => m[1]), ['1', '10', '2']);

  const cfg = await downloadBy(page, '#config-download');
  assert.equal(cfg.name, 'QuillonConfig.json');
  const doc = JSON.parse(cfg.body.toString());
  assert.deepEqual(doc.plotting.CameraPlot.map, { 1: 5, 10: 3, 2: 7 }, 'the export holds the uploaded map');
  assert.equal(Object.keys(doc.channels).length, 12);

  // The log: every level, then warnings and errors only (the sim run logs
  // at least one warning or error: the missing WAN interface, the refused map).
  await page.click('#log-show');
  await waitFor('log lines', async () => / INFO /.test(await page.textContent('#log-view')));
  await page.uncheck('#log-level-INFO');
  await page.click('#log-show');
  await waitFor('only warnings and errors', async () => {
    const lines = (await page.textContent('#log-view')).split('\n').filter(Boolean);
    return lines.length > 0 && lines.every((l) => / (WARN|ERROR) /.test(l));
  });
  await shot(page, 'panel-system-log');
  // The one failed resource is the download of the missing camera map.
  assert.deepEqual(page.errors, ['Failed to load resource: the server responded with a status of 400 (Bad Request)']);
  await page.context().close();
});

test('a firmware upgrade shows the installer\'s output from "/terminal_output"', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123);
  const image = Buffer.alloc(4096, 'a');
  image.write('OpenWrt', 0, 'latin1');
  image.write('hsqs', 1000, 'latin1');
  await page.setInputFiles('#upgrade-file', { name: 'openwrt.img.gz', mimeType: 'application/octet-stream', buffer: image });
  await waitFor('the installer\'s lines and the end', async () => (await page.textContent('#upgrade-output')) ===
    'checking the image\nwriting the image\nRebooting... May take a few minutes...\n', 15000);
  assert.equal(await page.textContent('#upgrade-note'), 'Firmware validated, starting upgrade...');
  await shot(page, 'panel-system-upgrade');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('plot and table preferences are stored with their keys and survive a reload', async () => {
  const page = await openPage(browser, '#live');
  await page.click('#live-options summary');
  assert.equal(await page.isChecked('#live-legend'), false);
  assert.equal(await page.isChecked('#live-ygrid'), true);
  await page.check('#live-legend');
  await page.uncheck('#live-ygrid');
  await page.check('#live-column-status');
  await page.uncheck('#live-mode-waterfall');
  await page.selectOption('#live-colormap', 'Cool&Warm');
  await waitFor('the preferences stored', async () => {
    const s = await settings();
    return s.plotting.legend_enabled === true && s.plotting.HomeCountsLine.y_grid === false && s.frontend.homepageTableColumns.status === true
      && s.frontend.defaultModeSettings.waterfall === false && s.plotting.HomeWaterfall.colormapStyle === 'Cool&Warm';
  });
  await page.reload();
  await page.waitForSelector('#connection[data-state="connected"]');
  await page.click('#live-options summary');
  await waitFor('the stored preferences shown again', async () => await page.isChecked('#live-legend')
    && !(await page.isChecked('#live-ygrid')) && await page.isChecked('#live-column-status')
    && !(await page.isChecked('#live-mode-waterfall')) && (await page.inputValue('#live-colormap')) === 'Cool&Warm');
  assert.equal(await page.isHidden('#live-waterfall'), true);

  // The camera view: the grid and map of the camera settings; the server's
  // bound on the grid is shown beside the fields.
  await rpc('setSettings', { plotting: { CameraPlot: { cols: 4, rows: 3, map: { 1: 3, 6: 5 } } } });
  await page.selectOption('#live-plot-mode', '2');
  await waitFor('camera mode stored', async () => (await settings()).frontend.mainPlotMode === 2);
  await page.waitForSelector('#live-camera canvas[data-grid="4x3"]', { state: 'visible' });
  assert.equal(await page.isHidden('#live-plot'), true);
  await shot(page, 'live-camera');
  await page.fill('#live-camera-cols', '13');
  await page.press('#live-camera-cols', 'Tab');
  await waitFor('the refusal beside the field', async () => (await page.textContent('#live-camera-cols-note')) === 'At most 12 camera columns.');
  assert.equal(await page.inputValue('#live-camera-cols'), '4', 'the field shows the value in force');
  assert.equal((await settings()).plotting.CameraPlot.cols, 4);
  await page.selectOption('#live-plot-mode', '0');
  await page.waitForSelector('#live-plot', { state: 'visible' });
  page.allowCodes.add(-32101); // the refusal itself is answered with HTTP 400
  await page.waitForSelector('#live-plot .u-legend');
  assert.deepEqual(await page.$$eval('#live-table thead th', (ths) => ths.map((th) => th.textContent)),
    ['Rank', 'Counts', 'Rate (Hz)', 'Status', 'Bias (µA)', 'Trigger (mV)']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
