// Fixed-size ring buffers for the live plot. Every value is written twice,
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

// One time ring and one value ring per channel, all advanced together: one
// slot per window end time. Channels whose windows close at different times
// arrive in different frames, so a new slot starts with every channel's last
// rate (a rate holds until the channel's next window closes); a frame with
// the same time as the newest slot fills that slot. A window that never came
// (acquisition off, a board resynchronised, the server restarted, frames
// lost) leaves a slot of NaN for every channel: the plot draws a gap there,
// never a line across it.
export class ChannelRings {
  constructor(ranks, capacity) {
    this.capacity = capacity;
    this.ranks = ranks.slice();
    this.index = new Map(ranks.map((r, i) => [r, i]));
    this.time = new Ring(capacity);
    this.values = ranks.map(() => new Ring(capacity, Float32Array));
    this.lastCounts = new Float64Array(ranks.length).fill(NaN);
    this.lastStatus = new Uint8Array(ranks.length);
    this.gaps = 0; // gap slots written so far
  }
  // A frame older than the newest slot (channels whose sequence counters are
  // not yet in step with each other) fills the newest slot too, so the time
  // axis only ever grows. `windowSec` is the frame's integration time: a
  // frame more than one and a half windows after the newest slot follows a
  // missing window. Returns whether a gap was opened.
  beginFrame(timeSec, windowSec) {
    const n = this.time.length;
    if (n && timeSec <= this.time.last()) return false;
    const gap = n > 0 && windowSec > 0 && timeSec - this.time.last() > 1.5 * windowSec;
    if (gap) {
      // The gap's slot lies where the first missing window ended.
      this.time.push(Math.min(this.time.last() + windowSec, timeSec - windowSec / 2));
      for (const v of this.values) v.push(NaN);
      this.gaps++;
    }
    this.time.push(timeSec);
    for (const v of this.values) v.push(v.last());
    return gap;
  }
  set(rank, rate, counts, status) {
    const i = this.index.get(rank);
    if (i === undefined) return;
    this.values[i].setLast(rate);
    this.lastCounts[i] = counts;
    this.lastStatus[i] = status;
  }
  clear() {
    this.time.clear();
    for (const v of this.values) v.clear();
  }
}
