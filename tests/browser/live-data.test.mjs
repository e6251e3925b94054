// The Live counts panel's data, without a browser: the rings that hold the
// windows and their gaps, the thinning of the line plot once the rings hold
// more points than it draws, and where the waterfall places windows and
// time labels. The pages that show them are tested in live-plots.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ChannelRings } from '../../web/static/assets/ring.js';
import { bucketTimes, bucketValues } from '../../web/static/assets/decimate.js';
import { slotAt, timeTicks } from '../../web/static/assets/waterfall.js';

const CAPACITY = 1000; // as the panel keeps
const BUCKETS = 400; // as the panel draws for up to 15 channels
const RANKS = Array.from({ length: 12 }, (_, i) => i + 1);

// The panel's handling of one frame: every channel in `ranks` closed a
// window of `w` s at `t`.
function frame(rings, t, w, ranks = RANKS) {
  for (const r of ranks) rings.checkGap(r, t, w);
  rings.beginFrame(t, w);
  for (const r of ranks) rings.set(r, 1000 + r, 10, 0, t);
}

// The line plot's points of channel index `i` as the panel gives them to
// the plot once the rings hold more than it draws.
function thinned(rings, i) {
  const t = rings.time.view();
  const x = new Float64Array(2 * BUCKETS), y = new Float32Array(2 * BUCKETS);
  bucketTimes(t, 0, t.length, BUCKETS, x);
  bucketValues(rings.values[i].view(), 0, t.length, BUCKETS, y);
  return { x, y };
}

test('decimation keeps each bucket\'s extremes in order and a missing value as a break', () => {
  const cases = [
    // [values, buckets, points]
    [[1, 5, 2, 3, 0, 4], 2, [1, 5, 0, 4]],
    [[5, 1, 2, 9], 1, [1, 9]],
    [[9, 1, 2, 5], 1, [9, 1]],
    [[1, 2, NaN, 3], 1, [2, NaN]], // more values before the break: their greatest, then the break
    [[1, NaN, 3, 4], 1, [NaN, 4]], // more after it: the break, then their greatest
    [[1, NaN, 3], 1, [1, NaN]],
    [[NaN, 3, 4], 1, [NaN, 4]],
    [[4, 3, NaN], 1, [4, NaN]],
    [[NaN, NaN], 1, [NaN, NaN]],
    [[1, 2, 3, NaN, 5, 6], 2, [1, 3, NaN, 6]],
  ];
  for (const [values, buckets, want] of cases) {
    const out = new Float32Array(2 * buckets);
    bucketValues(Float32Array.from(values), 0, values.length, buckets, out);
    assert.deepEqual(Array.from(out), want, JSON.stringify(values));
  }
});

// A page far older than its rings (three times their capacity of windows),
// then a stop; at the shortest, a medium and a long integration time, with
// every channel stopping or only half of them (a board that missed
// windows while the others went on).
const STOPS = [
  { w: 0.01, stop: 4, missing: RANKS },
  { w: 0.1, stop: 60, missing: RANKS },
  { w: 1, stop: 20, missing: RANKS },
  { w: 0.01, stop: 0.5, missing: RANKS.slice(0, 6) },
];

test('a stop after the rings have wrapped three times is a gap in the thinned line and in the waterfall\'s placement', () => {
  for (const { w, stop, missing } of STOPS) {
    const name = `${w} s windows, ${stop} s stop of ${missing.length} channels`;
    const rings = new ChannelRings(RANKS, CAPACITY);
    let t = 1_700_000_000;
    for (let k = 0; k < 3 * CAPACITY; k++) frame(rings, (t += w), w);
    const before = t; // the last window before the stop
    const others = RANKS.filter((r) => !missing.includes(r));
    for (let k = 0; k < Math.round(stop / w); k++) { t += w; if (others.length) frame(rings, t, w, others); }
    const after = (t += w); // the first window after it
    for (let k = 0; k < 200; k++) frame(rings, k ? (t += w) : t, w);

    const times = rings.time.view();
    assert.ok(times.every((x, k) => !k || x > times[k - 1]), `${name}: slot times ascend`);
    for (const r of RANKS) {
      const i = r - 1;
      const v = rings.values[i].view();
      const gapped = missing.includes(r);
      // The waterfall: every time inside the stop falls on no window of a
      // channel that missed it; the first window after it covers its own
      // time; the oldest slot one window.
      for (const x of [before + w / 4, (before + after) / 2, after - w - w / 4]) {
        const k = slotAt(times, x, w);
        assert.equal(gapped ? Number.isNaN(v[k]) : v[k] === 1000 + r, true, `${name}: ch ${r} at ${x - before} s after the stop began`);
      }
      assert.equal(times[slotAt(times, after - w / 2, w)], after, `${name}: ch ${r}: the first window after the stop`);
      assert.equal(slotAt(times, times[0] - 1.5 * w, w), -1, `${name}: nothing before the oldest slot`);
      assert.equal(slotAt(times, times[times.length - 1] + w / 2, w), -1, `${name}: nothing after the newest`);
      // The line: points in time order; for a channel that stopped, no
      // value drawn at a time inside the stop and a break between the last
      // value before it and the first after (none for the others).
      const { x, y } = thinned(rings, i);
      assert.ok(x.every((xx, k) => !k || xx >= x[k - 1]), `${name}: ch ${r}: times ascend`);
      const inside = Array.from(x).findIndex((xx, k) => xx > before + w / 2 && xx < after - w / 2 && Number.isFinite(y[k]));
      if (gapped) assert.equal(inside, -1, `${name}: ch ${r}: a value at ${x[inside] - before} s into the stop`);
      const lastBefore = Array.from(x).findLastIndex((xx, k) => xx <= before && Number.isFinite(y[k]));
      const firstAfter = Array.from(x).findIndex((xx, k) => xx >= after && Number.isFinite(y[k]));
      assert.ok(lastBefore >= 0 && firstAfter > lastBefore, `${name}: ch ${r}: values on both sides`);
      const broken = y.subarray(lastBefore + 1, firstAfter).some(Number.isNaN);
      assert.equal(broken, gapped, `${name}: ch ${r}: ${gapped ? 'no break' : 'a break'} between ${x[lastBefore] - before} and ${x[firstAfter] - before} s`);
    }
  }
});

test('waterfall time labels are one step apart on the server\'s clock', () => {
  const t0 = 1_700_000_003.37; // not on a whole second
  // [span (s), zone's offset (s)]: 10 s at 10 ms windows up to 1000 windows of 1000 s.
  const cases = [[10, 0], [100, 19800], [1000, 20700], [3600, -12600], [1e6, 19800]];
  for (const [span, offset] of cases) {
    const { step, ticks } = timeTicks(t0, t0 + span, offset);
    const name = `${span} s in a zone ${offset} s ahead`;
    assert.ok(ticks.length >= 3 && ticks.length <= 6, `${name}: ${ticks.length} labels`);
    assert.ok(ticks.every((x) => x >= t0 && x <= t0 + span), `${name}: within the axis`);
    assert.ok(ticks.every((x, k) => !k || Math.abs(x - ticks[k - 1] - step) < 1e-6), `${name}: one step apart`);
    assert.ok(ticks.every((x) => Number.isInteger(Math.round((x + offset) * 1e6) / 1e6 / step)), `${name}: on the zone's multiples of ${step} s`);
  }
  assert.deepEqual(timeTicks(5, 5, 0).ticks, [], 'an empty axis has no labels');
});
