// Fixed-size ring buffers for the plots of live data. Every value is written twice,
// at i and at i + capacity, so the newest `length` values are always one
// contiguous sub-array: the plot gets views, never copies, and nothing is
// allocated per frame.

export class Ring {
  constructor(capacity, ArrayType = Float64Array) {
    this.capacity = capacity;
    this.buf = new ArrayType(capacity * 2);
    this.head = 0; // next write position in [0, capacity)
    this.length = 0;
  }
  push(v) {
    this.buf[this.head] = v;
    this.buf[this.head + this.capacity] = v;
    this.head = (this.head + 1) % this.capacity;
    if (this.length < this.capacity) this.length++;
  }
  // The newest values, oldest first, as a view.
  view() {
    const start = (this.head - this.length + this.capacity) % this.capacity;
    return this.buf.subarray(start, start + this.length);
  }
  setLast(v) {
    if (!this.length) return this.push(v);
    const i = (this.head - 1 + this.capacity) % this.capacity;
    this.buf[i] = v;
    this.buf[i + this.capacity] = v;
  }
  last() {
    return this.length ? this.buf[(this.head - 1 + this.capacity) % this.capacity] : NaN;
  }
  clear() { this.head = 0; this.length = 0; }
}

// The first index of the ascending array `t` whose value is not below `x`.
export function lowerBound(t, x) {
  let lo = 0, hi = t.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (t[mid] < x) lo = mid + 1; else hi = mid; }
  return lo;
}

// One time ring and one value ring per channel, all advanced together: one
// slot per window end time. Channels whose windows close at different times
// arrive in different frames, so a new slot starts with every channel's last
// rate (a rate holds until the channel's next window closes); a frame with
// the same time as the newest slot fills that slot. A window of a channel
// that never came (acquisition off, a board resynchronised, the server
// restarted, frames lost) is NaN for that channel: the plot draws a gap
// there, never a line across it. Channels that are not yet in step close
// their windows seconds apart, so each channel is checked against its own
// previous window.
export class ChannelRings {
  constructor(ranks, capacity) {
    this.capacity = capacity;
    this.ranks = ranks.slice();
    this.index = new Map(ranks.map((r, i) => [r, i]));
    this.time = new Ring(capacity);
    this.values = ranks.map(() => new Ring(capacity, Float32Array));
    this.lastCounts = new Float64Array(ranks.length).fill(NaN);
    this.lastStatus = new Uint8Array(ranks.length);
    this.lastWindow = new Float64Array(ranks.length).fill(NaN); // end time of each channel's last window
    this.lastSlot = new Float64Array(ranks.length).fill(-1); // slot number of each channel's last value
    this.gapped = new Uint8Array(ranks.length); // channels with a missing window in this frame
    this.skip = new Uint8Array(ranks.length); // channels whose value this frame is not plotted
    this.slots = 0; // slots written so far
    this.gaps = 0; // missing windows seen so far
    // The oldest slot (by number, counted like `slots`) written since the
    // last takeChanged(): a picture drawn from the rings redraws from there.
    this.changed = Infinity;
  }
  takeChanged() {
    const c = this.changed;
    this.changed = Infinity;
    return c;
  }
  // Before a frame's values: whether channel `rank`, whose window ended at
  // `timeSec`, missed a window since its last one. Its held values since then become NaN; if
  // none is held, the frame gets a slot of its own for the gap.
  checkGap(rank, timeSec, windowSec) {
    const i = this.index.get(rank);
    if (i === undefined) return false;
    // A channel's windows follow each other one window apart; more than one
    // and a half windows later is a missing window, and a time that goes
    // back (a board's counters restarted) a break in the line as well.
    const step = timeSec - this.lastWindow[i];
    if (!(step > 1.5 * windowSec || step < -0.5 * windowSec)) return false;
    this.gaps++;
    const held = Math.min(this.slots - 1 - this.lastSlot[i], this.time.length);
    if (held > 0) {
      this.changed = Math.min(this.changed, this.slots - held);
      const v = this.values[i];
      for (let k = 1; k <= held; k++) {
        const j = (v.head - k + 2 * this.capacity) % this.capacity;
        v.buf[j] = NaN;
        v.buf[j + this.capacity] = NaN;
      }
    } else {
      this.gapped[i] = 1;
    }
    return true;
  }
  // A frame older than the newest slot (channels whose sequence counters are
  // not yet in step with each other) fills the newest slot too, so the time
  // axis only ever grows. A gap that checkGap() could not mark in held
  // values gets a slot between the newest and this frame, dated where this
  // frame's window began: each slot stands for the time since the slot
  // before it (the waterfall draws it so), so the gap's slot covers just
  // the missing time and the frame's own slot just its window. In a frame
  // that fills the newest slot, the gapped channel's value is left out of
  // the plot (NaN there) so that its next value starts a new line.
  //
  // A frame dated well before the newest slot means the time base changed:
  // boards that were out of step (their windows dated seconds apart) were
  // synchronised. What is held cannot share an axis with what follows, so
  // the rings start afresh; the answer says so.
  beginFrame(timeSec, windowSec = 0) {
    let restarted = false;
    if (this.time.length && timeSec < this.time.last() - Math.max(3 * windowSec, 1)) {
      this.clear();
      restarted = true;
    }
    const n = this.time.length;
    if (n && timeSec <= this.time.last()) {
      this.values.forEach((v, i) => { if (this.gapped[i]) v.setLast(NaN); });
      this.changed = Math.min(this.changed, this.slots - 1);
      this.skip.set(this.gapped);
      this.gapped.fill(0);
      return restarted;
    }
    this.skip.fill(0);
    if (n && this.gapped.includes(1)) {
      const mid = (this.time.last() + timeSec) / 2, start = timeSec - windowSec;
      this.push(windowSec > 0 && start > mid ? start : mid);
      this.values.forEach((v, i) => { if (this.gapped[i]) v.setLast(NaN); });
    }
    this.gapped.fill(0);
    this.push(timeSec);
    return restarted;
  }
  push(timeSec) {
    this.time.push(timeSec);
    for (const v of this.values) v.push(v.last());
    this.slots++;
    this.changed = Math.min(this.changed, this.slots - 1);
  }
  set(rank, rate, counts, status, timeSec) {
    const i = this.index.get(rank);
    if (i === undefined) return;
    if (!this.skip[i]) this.values[i].setLast(rate);
    this.changed = Math.min(this.changed, this.slots - 1);
    this.lastCounts[i] = counts;
    this.lastStatus[i] = status;
    this.lastWindow[i] = timeSec;
    this.lastSlot[i] = this.slots - 1;
  }
  clear() {
    this.time.clear();
    for (const v of this.values) v.clear();
    this.changed = -Infinity;
  }
}
