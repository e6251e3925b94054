// What a physicist sees of live data and time: counts that stop are marked
// old, missing windows are gaps, every time is in the server's zone, the IV
// sweep's status and automatic download, the recording's plain warnings,
// cooldown readings that do not exist, the log viewer and the quick guide.
// The server's process runs in another zone (Asia/Kolkata, +05:30) than its
// settings (UTC) and the browser (America/New_York), so a time shown in the
// wrong zone is off by hours.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, waitFor, backend, BASE, ARTEFACTS, docImage, shot } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server({ env: { TZ: 'Asia/Kolkata' } });
  await server.start();
  browser = await launch();
  // 18 µA lies high on every simulated detector's count curve.
  const r = await rpc('setSettings', { channels: Object.fromEntries([1, 2, 3, 4, 5].map((c) => [c, { biasI: 18e-6 }])), backend: { intTime: 100, timezone: 'UTC' } });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const acquisition = (on) => rpc('setSettings', { backend: { isRunning: on } });
const framesShown = async (page) => Number(/^(\d+)/.exec(await page.textContent('#live-info'))?.[1] || 0);
// The hour ("HH") of a time "HH:MM:SS" in a text.
const hourOf = (text) => /\b(\d{2}):\d{2}:\d{2}\b/.exec(text)?.[1];
const utcHour = (ms = Date.now()) => new Date(ms).toISOString().slice(11, 13);

test('counts that stop arriving are marked old within 3 s; the header shows acquisition and integration time', async () => {
  await acquisition(true);
  const page = await openPage(browser, '#live');
  await waitFor('counts in the table', async () => (await framesShown(page)) > 3);
  assert.match(await page.textContent('#acquisition-indicator'), /^ACQ on · 100 ms$/);
  assert.equal(await page.isHidden('#live-stale'), true, 'no notice while counts come');
  // The frames stop while acquisition stays on: the server is paused.
  server.proc.kill('SIGSTOP');
  const stopped = Date.now();
  try {
    await page.waitForSelector('#live-stale[data-state="stale"]', { state: 'visible', timeout: 3500 });
    const after = Date.now() - stopped;
    assert.ok(after <= 3000, `stale notice after ${after} ms`);
    assert.match(await page.textContent('#live-stale'), /No counts have arrived since \d{2}:\d{2}:\d{2} although acquisition is on: the numbers below are old\./);
    assert.equal(await page.getAttribute('#acquisition-indicator', 'data-state'), 'stale');
    assert.ok(await page.$eval('#live-table', (t) => t.parentElement.classList.contains('old')), 'the table is marked old');
    await shot(page, 'live-stale');
  } finally {
    server.proc.kill('SIGCONT');
  }
  await page.waitForSelector('#live-stale', { state: 'hidden', timeout: 10000 });
  assert.equal(await page.getAttribute('#acquisition-indicator', 'data-state'), 'on');
  await acquisition(false);
  await waitFor('the header to say acquisition is off', async () => (await page.textContent('#acquisition-indicator')) === 'ACQ off · 100 ms');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a stop and start of acquisition is a gap in the live plot and the waterfall, never a line', async () => {
  await acquisition(true);
  const page = await openPage(browser, '#live');
  // Once the boards are in step every frame carries all 12 channels (before,
  // each channel's windows close at their own times, seconds apart).
  await page.evaluate(() => {
    window.__inStep = false;
    const ws = new WebSocket(`ws://${location.host}/counts`);
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (e) => { if (new DataView(e.data).getUint8(0) === 0 && (e.data.byteLength - 13) / 9 === 12) { window.__inStep = true; ws.close(); } };
  });
  await waitFor('the boards in step', () => page.evaluate(() => window.__inStep), 30000);
  await waitFor('frames on the plot', async () => (await framesShown(page)) > 5);
  await acquisition(false);
  await page.waitForSelector('#live-stale[data-state="off"]', { state: 'visible' });
  // Off for ten windows, so that windows are missing whatever the moment
  // the request reaches the boards' sequence.
  await new Promise((r) => setTimeout(r, 1000));
  await acquisition(true);
  await waitFor('a missing window seen', async () => Number(await page.getAttribute('#live-plot', 'data-gaps')) >= 1);
  // The plotted data: every biased channel has a missing value between two
  // of its values, and uPlot was given it as a gap. Looked at as soon as the
  // values after the restart are drawn, before the time window moves on.
  let gaps;
  await waitFor('a gap between values on every biased channel', async () => {
    gaps = await page.evaluate(() => {
      const u = document.querySelector('#live-plot').plot;
      return [1, 2, 3, 4, 5].map((s) => {
        const ys = Array.from(u.data[s]);
        const at = ys.findIndex((y, i) => i > 0 && Number.isNaN(y) && Number.isFinite(ys[i - 1]) && ys.slice(i + 1).some(Number.isFinite));
        return { at, gaps: u.series[s]._paths && u.series[s]._paths.gaps ? u.series[s]._paths.gaps.length : 0 };
      });
    });
    return gaps.every((g) => g.at > 0 && g.gaps >= 1);
  }, 10000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(gaps)}`));
  // The waterfall has a grey column for the missing window, a time axis,
  // rank labels and a colour scale whose top follows the data.
  await waitFor('a time axis under the waterfall', async () => (await page.$$('#live-waterfall .wf-times span')).length >= 1);
  const top = Number(await page.getAttribute('#live-waterfall', 'data-top'));
  assert.ok(top >= 10 && top < 1e9, `the top of the colour scale follows the data: ${top}`);
  assert.match(await page.textContent('#live-waterfall .wf-unit'), /^Hz, top .* \(follows the data\)$/);
  assert.ok((await page.$$('#live-waterfall .wf-rows span')).length >= 1, 'channel labels');
  const grey = await page.evaluate(() => {
    const c = document.querySelector('#live-waterfall canvas.picture');
    const d = c.getContext('2d').getImageData(0, 0, c.width, 1).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 200 && d[i + 1] === 200 && d[i + 2] === 200) return true;
    return false;
  });
  assert.ok(grey, 'a grey column for the missing window');
  // Its read-out names channel, value with unit and time with seconds.
  const pic = await (await page.$('#live-waterfall canvas.picture')).boundingBox();
  // The read-out follows the pointer: it is moved over the newest columns
  // until one of them holds a window of channel 1 (not the grey gap, and not
  // a column still to be drawn).
  let move = 0;
  await waitFor('the waterfall read-out', async () => {
    await page.mouse.move(pic.x + pic.width - 2 - (move++ % 4), pic.y + 2);
    return /^ch 1: [\d.e+]+ Hz at \d{2}:\d{2}:\d{2}$/.test(await page.textContent('#live-waterfall-readout'));
  });
  await shot(page, 'live-gap');
  await acquisition(false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('one clock: browser in New York, server process in Kolkata, settings in UTC — header, plot read-out and log agree on the hour', async () => {
  await acquisition(true);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'America/New_York' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${BASE}/#live`);
  await page.waitForSelector('#connection[data-state="connected"]');
  assert.equal(await page.evaluate(() => new Date(Date.UTC(2026, 0, 1, 12)).getHours()), 7, 'the browser is in New York');
  const hour = utcHour();
  await waitFor('the clock in UTC, named once', async () => / UTC$/.test(await page.textContent('#clock')));
  assert.equal(hourOf(await page.textContent('#clock')), hour);
  assert.equal((await page.textContent('header')).match(/UTC/g).length, 1, 'the zone is named once in the header');
  // The cursor read-out names the channel, value, unit and time with seconds.
  await waitFor('frames on the plot', async () => (await framesShown(page)) > 10);
  const over = await page.$('#live-plot .u-over');
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
  await waitFor('the read-out', async () => /^ch \d+: [\d.e+]+ Hz at \d{2}:\d{2}:\d{2}$/.test(await page.textContent('#live-readout')));
  const readout = await page.textContent('#live-readout');
  assert.equal(hourOf(readout), hour, readout);
  // The axis labels are in UTC too.
  const ticks = await page.evaluate(() => document.querySelector('#live-plot').plot.axes[0]._values);
  assert.ok(ticks.some((t) => hourOf(t.length === 5 ? `${t}:00` : t) === hour), `x-axis ticks ${ticks.join(' ')}`);
  await shot(page, 'clock-live');
  // The log, whose process writes Kolkata wall clock, shown in UTC.
  await page.click('#tabs button[data-panel="system"]');
  await waitFor('log lines', async () => (await page.$$('#log-view .log-line')).length > 0);
  const first = await page.textContent('#log-view .log-line');
  assert.equal(hourOf(first), hour, first);
  assert.deepEqual(errors, []);
  await acquisition(false);
  await context.close();
});

test('log viewer: loaded on opening, newest first by choice, warnings and errors marked', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123); // no WAN interface off the controller
  await waitFor('log lines without pressing anything', async () => (await page.$$('#log-view .log-line')).length > 1);
  const times = async () => (await page.$$eval('#log-view .log-line', (ls) => ls.map((l) => l.textContent.slice(0, 19))));
  const newest = await times();
  assert.deepEqual(newest, [...newest].sort().reverse(), 'newest first');
  await page.uncheck('#log-newest-first');
  await waitFor('file order', async () => (await page.getAttribute('#log-view', 'data-order')) === 'file');
  const file = await times();
  assert.deepEqual(file, [...file].sort(), 'oldest first');
  const marked = await page.$$eval('#log-view .log-line', (ls) => ls.map((l) => [l.dataset.level, l.classList.contains(`level-${l.dataset.level}`), getComputedStyle(l).backgroundColor]));
  const warn = marked.filter(([lvl]) => lvl === 'WARN' || lvl === 'ERROR');
  assert.ok(warn.length > 0, 'the sim run has logged a warning (no WAN interface)');
  assert.ok(warn.every(([, cls, bg]) => cls && bg !== 'rgba(0, 0, 0, 0)'), 'warnings and errors are marked');
  assert.ok(marked.filter(([lvl]) => lvl === 'INFO').every(([, , bg]) => bg === 'rgba(0, 0, 0, 0)'), 'info lines are not');
  await page.check('#log-newest-first');
  await shot(page, 'panel-system-log-marked');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('recording with acquisition off says plainly that nothing is recorded and offers to start it; running shows time and windows', async () => {
  await acquisition(false);
  const page = await openPage(browser, '#recording');
  await page.waitForSelector('#recording-acquisition-off', { state: 'visible' });
  assert.match(await page.textContent('#recording-acquisition-off'), /^Acquisition is off: a recording started now would store nothing/);
  await page.click('#recording-start');
  await waitFor('the recording running', async () => (await backend()).isRecording === true);
  await waitFor('the warning for a running recording', async () => /^Acquisition is off: nothing is being recorded\./.test(await page.textContent('#recording-acquisition-off')));
  await shot(page, 'recording-acquisition-off');
  await page.click('#recording-start-acquisition');
  await waitFor('acquisition on', async () => (await backend()).isRunning === true);
  await page.waitForSelector('#recording-acquisition-off', { state: 'hidden' });
  await waitFor('elapsed time and windows', async () => {
    const t = await page.textContent('#recording-progress');
    return /^Started at \d{2}:\d{2}:\d{2}: 00:0\d:\d{2} elapsed, [1-9]\d* count windows? since\.$/.test(t);
  });
  await shot(page, 'recording-progress');
  await page.click('#recording-stop');
  await waitFor('the recording stopped', async () => (await backend()).isRecording === false);
  await acquisition(false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('every action that restarts the server warns that the HDF5 file of the last recording is emptied and its JSON copy kept', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123);
  const asked = [];
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  for (const name of ['Restart the server', 'Apply and restart', 'Restore', 'Factory defaults']) await page.click(`button:text-is("${name}")`);
  await page.setInputFiles('#panel-system input[type=file][accept=".json"] >> nth=0', { name: 'cfg.json', mimeType: 'application/json', buffer: Buffer.from('{}') });
  await page.setInputFiles('#upgrade-file', { name: 'img.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
  await waitFor('six confirmations', async () => asked.length === 6);
  for (const m of asked) assert.match(m, /The HDF5 file of the last recording will be emptied when the server starts again; its JSON copy is kept\./, m);
  assert.ok(server.proc.exitCode === null, 'nothing was confirmed, the server runs on');
  await page.context().close();
});

test('cooldown without devices shows "—" and "not connected", never 0 hPa or 0 rps', async () => {
  await rpc('setSettings', { frontend: { autoCooldownEnabled: true } });
  const page = await openPage(browser, '#cooldown');
  await waitFor('the status', async () => /Stand-by/.test(await page.textContent('#cooldown-status')));
  const rows = Object.fromEntries(await page.$$eval('#cooldown-status tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
  assert.equal(rows['Pressure (hPa)'], 'not connected');
  assert.equal(rows['Turbo speed (rps)'], 'not connected');
  assert.equal(rows['Compressor'], 'not connected');
  assert.equal(rows['Temperature (K)'] === '\u2014' || Number(rows['Temperature (K)']) > 0, true, rows['Temperature (K)']);
  assert.notEqual(rows['Pressure (hPa)'], '0');
  await shot(page, 'cooldown-not-connected');
  await rpc('setSettings', { frontend: { autoCooldownEnabled: false } });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the quick guide opens from the header, rendered, while the file is served unchanged', async () => {
  const page = await openPage(browser);
  await page.click('#guide-link');
  await page.waitForSelector('dialog#guide[open] #guide-body h1');
  assert.equal(await page.textContent('#guide-body h1'), 'quillon quick guide: the first hour');
  assert.equal(await page.$$eval('#guide-body > ol > li', (l) => l.length), 10);
  assert.ok((await page.$$('#guide-body strong')).length >= 9 && (await page.$$('#guide-body pre code')).length === 1);
  assert.ok(!/(^|\n)#|\*\*/.test(await page.textContent('#guide-body')), 'no raw Markdown left');
  await shot(page, 'quick-guide');
  await page.click('#guide-close');
  const served = await (await fetch(`${BASE}/quickguide.md`)).text();
  assert.equal(served, readFileSync(new URL('../../web/static/quickguide.md', import.meta.url), 'utf8'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an IV sweep: the panel names the sweeping channel, "ivStatus" is true meanwhile, and the automatic download follows', async () => {
  await rpc('setSettings', { frontend: { ivDownloadSettings: { autoDownload: true, dataType: 'json' } } });
  const page = await openPage(browser, '#iv');
  assert.equal(await page.isChecked('#iv-legend'), true, 'the IV plots have their own legend switch');
  await page.fill('#iv-ranks', '2');
  await page.fill('#iv-start', '0');
  await page.fill('#iv-stop', '20');
  await page.fill('#iv-step', '1');
  await page.fill('#iv-int', '100');
  const download = page.waitForEvent('download', { timeout: 30000 });
  download.catch(() => {}); // awaited below once the sweep has run
  await page.click('#iv-start-btn');
  await page.waitForSelector('#iv-sweeping[data-ranks="2"]');
  assert.equal(await page.textContent('#iv-sweeping'), 'Sweeping: channel 2');
  await shot(page, 'iv-sweeping');
  await waitFor('"ivStatus" true during the sweep', async () => (await rpc('ivStatus')).result === true, 5000);
  await page.waitForSelector('#iv-status[data-running="true"]');
  const dl = await download;
  assert.equal(dl.suggestedFilename().endsWith('.json'), true, dl.suggestedFilename());
  await page.waitForSelector('#iv-status[data-running="false"]');
  // The legend switch hides both plots' legends.
  await page.uncheck('#iv-legend');
  await waitFor('no legend', async () => (await page.$$('#iv-counts .u-legend')).length === 0);
  await rpc('setSettings', { frontend: { ivDownloadSettings: { autoDownload: false } } });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('screenshots of the panels at 1440x900 and 1280x720, and the manual\'s images', async () => {
  await acquisition(true);
  await rpc('setSettings', { frontend: { autoCooldownEnabled: true } });
  for (const [w, h] of [[1440, 900], [1280, 720]]) {
    const context = await browser.newContext({ viewport: { width: w, height: h } });
    const page = await context.newPage();
    await page.goto(`${BASE}/#live`);
    await page.waitForSelector('#connection[data-state="connected"]');
    await waitFor('frames on the plot', async () => (await framesShown(page)) > 20);
    for (const name of ['live', 'iv', 'temperatures', 'recording', 'cooldown', 'system']) {
      await page.click(`#tabs button[data-panel="${name}"]`);
      await page.waitForSelector(`#panel-${name}.active`);
      if (name === 'system') {
        await waitFor('log lines', async () => (await page.$$('#log-view .log-line')).length > 0);
        await page.locator('#log-view').scrollIntoViewIfNeeded();
      }
      await page.screenshot({ path: path.join(ARTEFACTS, `${w}x${h}-${name}.png`) });
      if (w === 1440) await docImage(page, name === 'live' ? 'live-counts' : name);
    }
    if (w === 1440) {
      await page.click('#guide-link');
      await page.waitForSelector('dialog#guide[open] h1');
      await docImage(page, 'quick-guide');
    }
    await context.close();
  }
  await rpc('setSettings', { frontend: { autoCooldownEnabled: false } });
  await acquisition(false);
});
