// The waterfall of the Live counts panel: one row per channel, one column
// per counts frame, the colour the count rate on a logarithmic colour map
// from 1 to the plotting section's "ymax" (rates span decades: a linear scale
// up to the default of 10^9 would leave every detector black). Columns wait in a fixed buffer until the
// next redraw, which shifts the picture left and paints only the new ones.

const MAX_PENDING = 512; // columns kept between two redraws
const COLUMNS = 600; // frames shown; the page stretches the picture to its width

// The colour maps by the names the plotting section uses; each gives the
// colour of a value 0..1 as [r, g, b].
const MAPS = {
  Heat: (v) => [Math.min(255, 3 * 255 * v), Math.max(0, Math.min(255, 3 * 255 * v - 255)), Math.max(0, 3 * 255 * v - 510)],
  Grey: (v) => [255 * v, 255 * v, 255 * v],
  Cold: (v) => [0, 255 * v * v, 80 + 175 * v],
  'Cool&Warm': (v) => (v < 0.5 ? [60 + 2 * v * 160, 80 + 2 * v * 140, 190 + v * 60] : [220, 220 - (v - 0.5) * 2 * 180, 220 - (v - 0.5) * 2 * 190]),
};
export const COLOUR_MAPS = Object.keys(MAPS);

function table(name) {
  const f = MAPS[name] || MAPS.Heat;
  const lut = new Uint8ClampedArray(256 * 4);
  for (let i = 0; i < 256; i++) {
    const [r, g, b] = f(i / 255);
    lut.set([r, g, b, 255], 4 * i);
  }
  return lut;
}

export class Waterfall {
  constructor(box) {
    this.box = box;
    this.canvas = document.createElement('canvas');
    this.ctx = this.canvas.getContext('2d');
    box.append(this.canvas);
    this.rows = 0;
    this.pending = null;
    this.count = 0;
    this.configure(1e9, 'Heat');
  }

  // A new set of channels: the picture starts afresh.
  reset(channels) {
    this.rows = channels;
    this.rowPx = Math.max(2, Math.floor(240 / Math.max(1, channels)));
    this.canvas.width = COLUMNS;
    this.canvas.height = Math.max(1, channels * this.rowPx);
    this.pending = new Float32Array(MAX_PENDING * channels);
    this.count = 0;
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  configure(ymax, style) {
    this.ymax = ymax > 0 ? ymax : 1e9;
    this.scale = 255 / Math.log1p(this.ymax);
    this.lut = table(style);
  }

  // One column: the latest value of every channel (`value(i)`).
  push(value) {
    if (!this.rows) return;
    if (this.count === MAX_PENDING) {
      this.pending.copyWithin(0, this.rows);
      this.count--;
    }
    const base = this.count * this.rows;
    for (let i = 0; i < this.rows; i++) this.pending[base + i] = value(i);
    this.count++;
  }

  draw() {
    const n = Math.min(this.count, this.canvas.width);
    if (!n || !this.rows) return;
    const { ctx, canvas, rows, rowPx } = this;
    ctx.drawImage(canvas, -n, 0);
    const img = ctx.createImageData(n, canvas.height);
    const from = this.count - n;
    for (let c = 0; c < n; c++) {
      for (let r = 0; r < rows; r++) {
        const v = this.pending[(from + c) * rows + r];
        const k = v > 0 ? Math.min(255, Math.floor(this.scale * Math.log1p(v))) : 0;
        for (let y = r * rowPx; y < (r + 1) * rowPx; y++) {
          const o = 4 * (y * n + c);
          img.data[o] = this.lut[4 * k];
          img.data[o + 1] = this.lut[4 * k + 1];
          img.data[o + 2] = this.lut[4 * k + 2];
          img.data[o + 3] = 255;
        }
      }
    }
    ctx.putImageData(img, canvas.width - n, 0);
    this.count = 0;
  }
}

// The colour of a rate on a waterfall's colour map and scale, as [r, g, b].
export function colourOf(w, v) {
  const k = v > 0 ? Math.min(255, Math.floor(w.scale * Math.log1p(v))) : 0;
  return [w.lut[4 * k], w.lut[4 * k + 1], w.lut[4 * k + 2]];
}
