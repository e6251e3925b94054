// Decoders of the binary "/counts" frames (little-endian).
// Counts frame: u8 0, i64 time (Unix ms), u32 integration size (10 ms
// sequences), then 9 bytes per item: u8 status, u32 rank, u32 counts.
// IV frame: u8 1, then 21 bytes per point: u8 sweep id, u32 rank,
// u32 counts, f32 monitor voltage (V), f32 bias current (A), u32 sequences
// per step.

export const COUNTS = 0;
export const IV = 1;

// Calls onItem(status, rank, counts) for every item; returns
// {timeMs, intSize, n} or null when the frame is malformed.
export function decodeCounts(view, onItem) {
  if (view.byteLength < 13 || (view.byteLength - 13) % 9 !== 0) return null;
  const timeMs = Number(view.getBigInt64(1, true));
  const intSize = view.getUint32(9, true);
  const n = (view.byteLength - 13) / 9;
  for (let k = 0, o = 13; k < n; k++, o += 9) {
    onItem(view.getUint8(o), view.getUint32(o + 1, true), view.getUint32(o + 5, true));
  }
  return { timeMs, intSize, n };
}

// Returns the list of IV points or null when the frame is malformed.
export function decodeIv(view) {
  if ((view.byteLength - 1) % 21 !== 0) return null;
  const out = [];
  for (let o = 1; o + 21 <= view.byteLength; o += 21) {
    out.push({
      id: view.getUint8(o),
      rank: view.getUint32(o + 1, true),
      counts: view.getUint32(o + 5, true),
      monitorV: view.getFloat32(o + 9, true),
      biasI: view.getFloat32(o + 13, true),
      intSize: view.getUint32(o + 17, true),
    });
  }
  return out;
}
