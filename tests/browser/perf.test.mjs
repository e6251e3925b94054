// Load of the Live counts panel: 96 simulated channels at the shortest
// integration time (one frame every 10 ms) for 60 s. The page's JS heap must
// not grow after the first 10 s by more than 10 %, while the plot's buffer
// (1000 points per channel) is overwritten whole at least once: a page
// older than its buffers is the page users keep open. The 95th percentile of the
// intervals between animation frames (target: under 50 ms) is a time on a
// shared machine: it is reported, with a warning above the target, and does
// not fail the run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, apiAvailable, waitFor, ARTEFACTS, waterfallRepainted } from './harness.mjs';

const RACKS = 8;
const CAPACITY = 1000; // points per channel the panel keeps
const DURATION_S = Number(process.env.QUILLON_PERF_SECONDS || 60);
let server, browser;

before(async () => {
  server = new Server({ racks: RACKS });
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('96 channels at 10 ms integration for 60 s: bounded heap, smooth frames', async (t) => {
  if (!(await apiAvailable())) return t.skip('the server answers no JSON-RPC requests yet');
  const channels = {};
  for (let r = 1; r <= RACKS * 12; r++) channels[r] = { biasI: 18e-6 };
  const set = await rpc('setSettings', { channels, backend: { intTime: 10, isRunning: true } });
  assert.equal(set.error, undefined, JSON.stringify(set.error));
  const page = await openPage(browser, '#live');
  await page.waitForSelector(`#live-table tr[data-rank="${RACKS * 12}"]`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // The retained heap: the smallest of three readings after a collection
  // (frames in flight come and go; what stays is what the page keeps).
  const heap = async () => {
    let least = Infinity;
    for (let i = 0; i < 3; i++) {
      await cdp.send('HeapProfiler.collectGarbage');
      const m = await cdp.send('Performance.getMetrics');
      least = Math.min(least, m.metrics.find((x) => x.name === 'JSHeapUsedSize').value);
      await sleep(300);
    }
    return least;
  };
  const frames = async () => Number(/^(\d+)/.exec(await page.textContent('#live-info'))?.[1] || 0);
  // Points written to the plot's buffer so far.
  const slots = async () => Number(await page.getAttribute('#live-plot', 'data-slots'));
  await waitFor('frames of all 96 channels', async () => (await frames()) > 100, 15000);

  // Intervals between animation frames, kept in a preallocated array.
  await page.evaluate(() => {
    const iv = new Float64Array(20000);
    let n = 0, last = 0;
    const loop = (now) => { if (last && n < iv.length) iv[n++] = now - last; last = now; requestAnimationFrame(loop); };
    requestAnimationFrame(loop);
    window.__rafIntervals = () => Array.from(iv.subarray(0, n));
    window.__rafReset = () => { n = 0; };
  });
  await sleep(10000);
  await page.evaluate(() => window.__rafReset());
  const heap10 = await heap();
  const frames10 = await frames();
  const slots10 = await slots();
  // Main-thread time of the page (seconds of tasks, script, layout, style).
  const busy = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics
    .filter((m) => /^(TaskDuration|ScriptDuration|LayoutDuration|RecalcStyleDuration)$/.test(m.name)).map((m) => [m.name, m.value]));
  const busy10 = await busy();
  const wall10 = Date.now();
  const samples = [];
  for (let s = 10; s < DURATION_S; s += 10) {
    await sleep(10000);
    samples.push(await heap());
  }
  // A last reading above the bound is read again 5 s on, so that it too is
  // judged by the reading after it (see the check below).
  if (samples[samples.length - 1] > heap10 * 1.1) {
    await sleep(5000);
    samples.push(await heap());
  }
  const framesEnd = await frames();
  const slotsEnd = await slots();
  const busyEnd = await busy();
  const wall = (Date.now() - wall10) / 1000;
  const share = (k) => +((100 * (busyEnd[k] - busy10[k])) / wall).toFixed(1);
  const intervals = (await page.evaluate(() => window.__rafIntervals())).sort((a, b) => a - b);
  const p95 = intervals[Math.floor(intervals.length * 0.95)];
  const p50 = intervals[Math.floor(intervals.length * 0.5)];
  const heapEnd = samples[samples.length - 1];
  const rate = (framesEnd - frames10) / wall;
  const figures = {
    channels: RACKS * 12, seconds: DURATION_S, countsFramesPerSecond: Number(rate.toFixed(1)),
    bufferPointsAt10s: slots10, bufferPointsMeasured: slotsEnd - slots10, bufferWrapsMeasured: +((slotsEnd - slots10) / CAPACITY).toFixed(1),
    heapAt10sMB: +(heap10 / 1e6).toFixed(2), heapSamplesMB: samples.map((h) => +(h / 1e6).toFixed(2)),
    heapGrowthPercent: +((heapEnd / heap10 - 1) * 100).toFixed(1),
    animationFrames: intervals.length, p50IntervalMs: +p50.toFixed(1), p95IntervalMs: +p95.toFixed(1),
    maxIntervalMs: +intervals[intervals.length - 1].toFixed(1),
    mainThreadBusyPercent: share('TaskDuration'), scriptPercent: share('ScriptDuration'),
    layoutPercent: share('LayoutDuration'), stylePercent: share('RecalcStyleDuration'),
  };
  writeFileSync(path.join(ARTEFACTS, 'perf.json'), JSON.stringify(figures, null, 2));
  t.diagnostic(JSON.stringify(figures));
  await page.screenshot({ path: path.join(ARTEFACTS, 'perf-live-counts.png') });
  assert.ok(framesEnd > frames10, 'counts frames kept arriving');
  assert.ok(slotsEnd - slots10 >= CAPACITY, `the buffer was overwritten whole while measured: ${slots10} then ${slotsEnd} points`);
  // Bounded: the heap at the end within 10 % of the one at 10 s, and no
  // reading on the way half as large again. Readings in between may rise by
  // a tenth or more for tens of seconds while a loaded machine stalls the
  // page (seen on 2 cores: 4.04, then 4.13, 4.15, 4.48, 4.53, 4.28 MB) and
  // fall back; a heap that grows shows at the end, the reading taken again
  // included.
  const ballooned = samples.some((h) => h > heap10 * 1.5);
  assert.ok(!ballooned && heapEnd <= heap10 * 1.1, `heap after 10 s ${heap10}, later ${samples.join(', ')}`);
  if (p95 >= 50) t.diagnostic(`WARNING: 95th percentile of animation-frame intervals ${p95} ms is not under 50 ms`);
  assert.equal(await waterfallRepainted(page), 0, 'pixels of the waterfall painted bit by bit that differ from it painted whole');
  assert.deepEqual(page.errors, []);
  await rpc('setSettings', { backend: { isRunning: false } });
  await page.context().close();
});
