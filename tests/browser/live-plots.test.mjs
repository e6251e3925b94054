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
import { Server, launch, openPage, rpc, waitFor, backend, BASE, ARTEFACTS, docImage, shot, waterfallRepainted } from './harness.mjs';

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

// The colours of the waterfall's "no data" key and of its colour bar (every
// rate the map gives), as "r,g,b".
const waterfallKey = (page) => page.evaluate(() => {
  const colours = (sel) => {
    const c = document.querySelector(sel);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const set = new Set();
    for (let i = 0; i < d.length; i += 4) set.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
    return [...set];
  };
  const bar = document.querySelector('#live-waterfall .wf-scale-bar');
  const low = bar.getContext('2d').getImageData(0, bar.height - 1, 1, 1).data;
  return { noData: colours('#live-waterfall .wf-nodata-swatch'), rates: colours('#live-waterfall .wf-scale-bar'), lowest: `${low[0]},${low[1]},${low[2]}` };
});

test('a fresh waterfall is "no data" everywhere, in a key no colour map shares, not the colour of the lowest rate', async () => {
  await acquisition(false);
  const page = await openPage(browser, '#live');
  await waitFor('the waterfall laid out', () => page.$eval('#live-waterfall canvas.picture', (c) => c.width > 100));
  assert.match(await page.textContent('#live-waterfall .wf-nodata'), /^no data$/);
  for (const map of ['Heat', 'Grey', 'Cold', 'Cool&Warm']) {
    await rpc('setSettings', { plotting: { HomeWaterfall: { colormapStyle: map } } });
    await waitFor(`the ${map} map`, async () => (await page.inputValue('#live-colormap')) === map);
    const key = await waterfallKey(page);
    assert.equal(key.noData.length, 2, `${map}: the key is a hatch of two colours`);
    assert.deepEqual(key.noData.filter((c) => key.rates.includes(c)), [], `${map}: no rate has a colour of the key`);
    const picture = await page.evaluate(() => {
      const c = document.querySelector('#live-waterfall canvas.picture');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const set = new Set();
      for (let i = 0; i < d.length; i += 4) set.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
      return [...set];
    });
    assert.deepEqual(picture.sort(), key.noData.sort(), `${map}: nothing measured yet is all "no data", never ${key.lowest}`);
    if (map === 'Heat') await shot(page, 'live-waterfall-fresh');
  }
  await rpc('setSettings', { plotting: { HomeWaterfall: { colormapStyle: 'Heat' } } });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The waterfall paints only what changed since its last paint and moves the
// rest by whole pixels. Whatever the picture's width and however long the
// page has run, that must be what painting it whole shows: a column that
// took another slot than a whole repaint gives it shows a window at the
// wrong time. Frames of 10 ms at today's times for 200 s, painted after 1
// to 4 frames as animation frames take them, every tenth paint compared
// with a whole repaint.
test('the waterfall painted frame by frame is what it shows painted whole, at any width and for as long as it runs', async () => {
  const page = await openPage(browser, '#live');
  const differing = await page.evaluate(async () => {
    const { Waterfall } = await import('/assets/waterfall.js');
    const { ChannelRings } = await import('/assets/ring.js');
    const ranks = Array.from({ length: 12 }, (_, i) => i + 1);
    const t0 = Date.now();
    const out = {};
    for (const width of [1100, 1259, 1280]) {
      const box = document.createElement('div');
      document.body.append(box);
      const wf = new Waterfall(box);
      wf.canvas.width = width;
      wf.reset(ranks);
      const rings = new ChannelRings(ranks, 1000);
      let bad = 0, paints = 0, seed = 1;
      // Animation frames come at uneven times: 1 to 4 frames between paints.
      let next = 0;
      for (let k = 0; k < 20000; k++) {
        const t = (t0 + 10 * k) / 1000;
        rings.beginFrame(t, 0.01);
        // Each window's rate decades away from the one before it: a column
        // that takes a neighbouring slot has another colour.
        ranks.forEach((r, i) => rings.set(r, 10 ** (1 + ((k + i) % 8)), 10, 0, t));
        if (k < next) continue;
        seed = (seed * 1103515245 + 12345) % 2147483648;
        next = k + 1 + (seed >> 16) % 4;
        wf.draw(rings, 0.01);
        if (++paints % 10) continue;
        // Compared with a whole repaint, after which the picture goes on
        // from what it painted bit by bit, as a page that is never
        // repainted whole does.
        const bit = wf.pixels.slice();
        wf.repaint();
        for (let i = 0; i < bit.length; i++) if (bit[i] !== wf.pixels[i]) { bad++; break; }
        wf.pixels.set(bit);
      }
      out[width] = `${bad} of ${Math.floor(paints / 10)} compared paints differ`;
      box.remove();
    }
    return out;
  });
  for (const [width, text] of Object.entries(differing)) assert.match(text, /^0 of [1-9]\d+ /, `${width} px wide: ${text}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// What the page has drawn of a stop of acquisition from `a` (the last window
// before it, s) to `b` (the first after it) with windows of `w` s: the line
// plot (its series' path gaps, its pixels, the points it was given) and the
// waterfall (its pixels against the "no data" key). Read in one go, between
// two redraws.
const drawnStop = (page, a, b, w) => page.evaluate(([a, b, w]) => {
  const u = document.querySelector('#live-plot').plot;
  const out = { plot: {}, waterfall: {} };
  // The line plot: x in canvas pixels; 3 px from the ends of the stop the
  // lines that end there are behind.
  const pa = u.valToPos(a, 'x', true), pb = u.valToPos(b, 'x', true);
  out.plot.drawnTo = u.data[0][u.data[0].length - 1];
  out.plot.inView = u.scales.x.min < a && b < u.scales.x.max;
  out.plot.ungapped = [];
  for (let s = 1; s < u.series.length; s++) {
    const gaps = (u.series[s]._paths && u.series[s]._paths.gaps) || [];
    if (!gaps.some(([g0, g1]) => g0 <= pa + 3 && g1 >= pb - 3)) out.plot.ungapped.push(u.series[s].label);
  }
  const x0 = Math.ceil(pa + 3), x1 = Math.floor(pb - 3);
  const px = u.ctx.getImageData(x0, Math.round(u.bbox.top), Math.max(1, x1 - x0), Math.round(u.bbox.height)).data;
  out.plot.linePixels = 0; // series colours are saturated, grid lines grey
  for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 40) out.plot.linePixels++;
  out.plot.valuesInside = [];
  for (let s = 1; s < u.series.length; s++) u.data[s].forEach((y, i) => {
    const x = u.data[0][i];
    if (Number.isFinite(y) && x > a + w / 2 && x < b - w / 2) out.plot.valuesInside.push([u.series[s].label, x - a]);
  });
  // The waterfall: time s at column X(s).
  const box = document.querySelector('#live-waterfall');
  const c = box.querySelector('canvas.picture');
  const from = Number(box.dataset.from), to = Number(box.dataset.to);
  const W = c.width, H = c.height;
  const X = (t) => ((t - from) / (to - from)) * W;
  const d = c.getContext('2d').getImageData(0, 0, W, H).data;
  const key = document.querySelector('#live-waterfall .wf-nodata-swatch');
  const k = key.getContext('2d').getImageData(0, 0, key.width, key.height).data;
  const noData = new Set();
  for (let i = 0; i < k.length; i += 4) noData.add(`${k[i]},${k[i + 1]},${k[i + 2]}`);
  const isNoData = (x, y) => { const o = 4 * (y * W + x); return noData.has(`${d[o]},${d[o + 1]},${d[o + 2]}`); };
  // Every pixel of every row between the last window before the stop and
  // the first window after it is "no data".
  const g0 = Math.ceil(X(a) + 1), g1 = Math.floor(X(b - w) - 1);
  out.waterfall.gapColumns = [g0, g1];
  out.waterfall.ratePixelsInside = 0;
  for (let x = g0; x <= g1; x++) for (let y = 0; y < H; y++) if (!isNoData(x, y)) out.waterfall.ratePixelsInside++;
  // The "no data" run of the top row around the stop, against the time it lasted.
  const y = 0;
  let r0 = Math.round((g0 + g1) / 2), r1 = r0;
  while (r0 > 0 && isNoData(r0 - 1, y)) r0--;
  while (r1 < W - 1 && isNoData(r1 + 1, y)) r1++;
  out.waterfall.runPx = r1 - r0 + 1;
  out.waterfall.stopPx = X(b - w) - X(a);
  out.waterfall.ratesBeside = !isNoData(Math.floor(X(a - w / 2)), y) && !isNoData(Math.floor(X(b - w / 2)), y);
  out.waterfall.width = W;
  return out;
}, [a, b, w]);

// A stop of acquisition seen on a fresh page, and on a page that has
// received three times the frames its plot buffer (1000 points) holds.
const STOPS = [
  { name: 'a fresh page at 100 ms', intTime: 100, framesBefore: 5, stopMs: 1000 },
  { name: 'a page past three buffers at 10 ms', intTime: 10, framesBefore: 3000, stopMs: 4000 },
];

for (const { name, intTime, framesBefore, stopMs } of STOPS) {
  test(`a stop of acquisition is a gap in the line plot and the waterfall as drawn, never a line: ${name}`, async () => {
    const w = intTime / 1000;
    await rpc('setSettings', { backend: { intTime } });
    await acquisition(true);
    const page = await openPage(browser, '#live');
    // The times of the counts frames the page receives, from its own
    // stream (a socket of the test's own could lose frames the page has, or
    // the other way round, on a loaded machine). Once the boards are in step
    // every frame carries all 12 channels (before, each channel's windows
    // close at their own times, seconds apart).
    await page.evaluate(async () => {
      const { on } = await import('/assets/streams.js');
      window.__inStep = false;
      window.__times = [];
      on('frame', (v) => {
        if (v.getUint8(0) !== 0) return;
        if ((v.byteLength - 13) / 9 === 12) window.__inStep = true;
        window.__times.push(Number(v.getBigInt64(1, true)) / 1000);
      });
    });
    await waitFor('the boards in step', () => page.evaluate(() => window.__inStep), 30000);
    await waitFor(`${framesBefore} frames on the plot`, async () => (await framesShown(page)) > framesBefore, 20000 + framesBefore * 20);
    await acquisition(false);
    await page.waitForSelector('#live-stale[data-state="off"]', { state: 'visible' });
    // Off long enough that windows are missing whatever the moment the
    // request reaches the boards' sequence.
    await new Promise((r) => setTimeout(r, stopMs));
    await acquisition(true);
    await waitFor('a missing window seen', async () => Number(await page.getAttribute('#live-plot', 'data-gaps')) >= 1);
    // The stop: the longest silence between two frames.
    let a = 0, b = 0, seen = {};
    await waitFor('frames after the stop', async () => {
      const times = await page.evaluate(() => window.__times);
      let most = 0, back = 0;
      for (let i = 1; i < times.length; i++) {
        const step = times[i] - times[i - 1];
        if (step > most) { most = step; a = times[i - 1]; b = times[i]; }
        if (step < back) back = step;
      }
      seen = { frames: times.length, longestSilence: most, furthestBack: back, afterIt: times[times.length - 1] - b };
      return most >= stopMs / 2000 && times[times.length - 1] > b + 10 * w;
    }, 20000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen)}`));
    // Looked at once the plot has drawn past the stop, before the time
    // window moves it out of sight.
    let drawn, first;
    await waitFor('the stop drawn as a gap', async () => {
      drawn = await drawnStop(page, a, b, w);
      if (!(drawn.plot.drawnTo > b)) return false;
      first = first || drawn;
      assert.ok(drawn.plot.inView, `the stop went out of view before it was drawn as a gap; first seen: ${JSON.stringify(first)}`);
      return !drawn.plot.ungapped.length && !drawn.plot.linePixels && !drawn.plot.valuesInside.length
        && !drawn.waterfall.ratePixelsInside && drawn.waterfall.ratesBeside && Math.abs(drawn.waterfall.runPx - drawn.waterfall.stopPx) <= 2;
    }, 5000).catch((e) => assert.fail(`${e.message}: stop ${(b - a).toFixed(2)} s, ${JSON.stringify(drawn)}`));
    await shot(page, `live-gap-${intTime}ms`);
    assert.equal(await waterfallRepainted(page), 0, 'pixels of the waterfall painted bit by bit that differ from it painted whole');

    // The waterfall's time labels: one step apart, at even distances.
    const labels = await page.$$eval('#live-waterfall .wf-times span', (ss) => ss.map((s) => [parseFloat(s.style.left), Number(s.dataset.time), s.textContent]));
    const step = Number(await page.getAttribute('#live-waterfall .wf-times', 'data-step'));
    assert.ok(labels.length >= 3, JSON.stringify(labels));
    for (let i = 2; i < labels.length; i++) {
      assert.ok(Math.abs((labels[i][0] - labels[i - 1][0]) - (labels[1][0] - labels[0][0])) < 0.01, `evenly spaced: ${JSON.stringify(labels)}`);
    }
    assert.ok(labels.every(([, t], i) => !i || Math.abs(t - labels[i - 1][1] - step) < 1e-6), `one step (${step} s) apart: ${JSON.stringify(labels)}`);
    assert.ok(labels.every(([, t, text]) => /^\d{2}:\d{2}:\d{2}$/.test(text) && hourOf(text) === utcHour(t * 1000)), `times with seconds in the server's zone: ${JSON.stringify(labels)}`);
    // Rank labels and a colour scale whose top follows the data.
    const top = Number(await page.getAttribute('#live-waterfall', 'data-top'));
    assert.ok(top >= 10 && top < 1e9, `the top of the colour scale follows the data: ${top}`);
    assert.match(await page.textContent('#live-waterfall .wf-unit'), /^Hz, top .* \(follows the data\)$/);
    assert.ok((await page.$$('#live-waterfall .wf-rows span')).length >= 1, 'channel labels');
    // The read-out names channel, value with unit and time with seconds of
    // the window under the pointer, and says where there is no data.
    const pic = await (await page.$('#live-waterfall canvas.picture')).boundingBox();
    let move = 0;
    await waitFor('the waterfall read-out of a window', async () => {
      await page.mouse.move(pic.x + pic.width - 2 - (move++ % 4), pic.y + 2);
      return /^ch 1: [\d.e+]+ Hz at \d{2}:\d{2}:\d{2}$/.test(await page.textContent('#live-waterfall-readout'));
    });
    await waitFor('the waterfall read-out in the stop', async () => {
      const { from, to } = await page.$eval('#live-waterfall', (e) => ({ from: Number(e.dataset.from), to: Number(e.dataset.to) }));
      await page.mouse.move(pic.x + (((a + b) / 2 - from) / (to - from)) * pic.width, pic.y + 2);
      return /^ch 1: no data at \d{2}:\d{2}:\d{2}$/.test(await page.textContent('#live-waterfall-readout'));
    });
    await acquisition(false);
    await rpc('setSettings', { backend: { intTime: 100 } });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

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
