// Thinning of the live plot's series when more points are kept than the
// plot can draw: the kept points are cut into buckets of consecutive
// points, and each bucket is drawn as two points, its least and its
// greatest value in the order they came, at the bucket's first and last
// time. Peaks stay visible, and a redraw costs the same however many
// points are kept.
//
// A missing window is a single NaN between two values, far narrower than a
// bucket once the rings hold many points. A bucket that holds one is
// therefore drawn as the values on one side of the break (the side with
// more of them, their greatest) and NaN: the line stops at the gap and
// starts again after it, never runs across it, and a value is never shown
// at a time on the other side of the gap from when it was measured.

// The first and last time of each of `buckets` buckets of t[from ..
// from + len) into out[0 .. 2 * buckets).
export function bucketTimes(t, from, len, buckets, out) {
  const per = len / buckets;
  for (let b = 0; b < buckets; b++) {
    const i0 = from + Math.floor(b * per), i1 = from + Math.floor((b + 1) * per);
    out[2 * b] = t[i0];
    out[2 * b + 1] = t[i1 - 1];
  }
}

// The two points of each bucket of v[from .. from + len) into
// out[0 .. 2 * buckets), bucketed like bucketTimes().
export function bucketValues(v, from, len, buckets, out) {
  const per = len / buckets;
  for (let b = 0; b < buckets; b++) {
    const i0 = from + Math.floor(b * per), i1 = from + Math.floor((b + 1) * per);
    // lo, hi: the extremes before the first NaN (of all values when there
    // is none); after, nAfter: the greatest value after the last NaN.
    let lo = NaN, hi = NaN, loAt = 0, hiAt = 0, nBefore = 0, broken = false, after = NaN, nAfter = 0;
    for (let j = i0; j < i1; j++) {
      const y = v[j];
      if (y !== y) { broken = true; after = NaN; nAfter = 0; continue; }
      if (broken) { if (!(y <= after)) after = y; nAfter++; continue; }
      nBefore++;
      if (!(y >= lo)) { lo = y; loAt = j; } // also when lo is still NaN
      if (!(y <= hi)) { hi = y; hiAt = j; }
    }
    if (!broken) {
      out[2 * b] = loAt <= hiAt ? lo : hi;
      out[2 * b + 1] = loAt <= hiAt ? hi : lo;
    } else if (nBefore >= nAfter) {
      out[2 * b] = hi; // NaN when the bucket holds no value at all
      out[2 * b + 1] = NaN;
    } else {
      out[2 * b] = NaN;
      out[2 * b + 1] = after;
    }
  }
}
