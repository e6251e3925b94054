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
// slot per counts frame. A channel missing from a frame gets NaN (a gap).
export class ChannelRings {
  constructor(ranks, capacity) {
    this.capacity = capacity;
    this.ranks = ranks.slice();
    this.index = new Map(ranks.map((r, i) => [r, i]));
    this.time = new Ring(capacity);
    this.values = ranks.map(() => new Ring(capacity, Float32Array));
    this.lastCounts = new Float64Array(ranks.length).fill(NaN);
    this.lastStatus = new Uint8Array(ranks.length);
    this.seen = new Uint8Array(ranks.length);
  }
  beginFrame(timeSec) {
    this.time.push(timeSec);
    this.seen.fill(0);
  }
  set(rank, rate, counts, status) {
    const i = this.index.get(rank);
    if (i === undefined) return;
    if (this.seen[i]) this.values[i].setLast(rate);
    else this.values[i].push(rate);
    this.lastCounts[i] = counts;
    this.lastStatus[i] = status;
    this.seen[i] = 1;
  }
  endFrame() {
    for (let i = 0; i < this.seen.length; i++) if (!this.seen[i]) this.values[i].push(NaN);
  }
  clear() {
    this.time.clear();
    for (const v of this.values) v.clear();
  }
}
