// The waterfall of the Live counts panel: one row per channel, one column
// per counts frame, the colour the count rate on a logarithmic colour map
// from 1 to the top of the scale (rates span decades: a linear scale would
// leave every detector but the brightest black). Around the picture: the
// channels' ranks on the left, a time axis below (in the server's zone) and
// the colour scale with its unit on the right. The top of the scale follows
// the data (the next power of ten above the highest rate shown) unless the
// user set one. A missing window is a grey column, never a stretched one.
// Columns wait in a fixed buffer until the next redraw, which shifts the
// picture left and paints only the new ones; the whole picture is painted
// again only when the scale changes.
import { el } from './ui.js';
import { formatTime } from './clock.js';

const COLUMNS = 600; // frames shown; the page stretches the picture to its width
const GAP = [200, 200, 200]; // colour of a missing window
const TIME_TICKS = 5;

// The colour maps by the names the plotting section uses; each gives the
// colour of a value 0..1 as [r, g, b].
const MAPS = {
  Heat: (v) => [Math.min(255, 3 * 255 * v), Math.max(0, Math.min(255, 3 * 255 * v - 255)), Math.max(0, 3 * 255 * v - 510)],
  Grey: (v) => [255 * v, 255 * v, 255 * v],
  Cold: (v) => [0, 255 * v * v, 80 + 175 * v],
  'Cool&Warm': (v) => (v < 0.5 ? [60 + 2 * v * 160, 80 + 2 * v * 140, 190 + v * 60] : [220, 220 - (v - 0.5) * 2 * 180, 220 - (v - 0.5) * 2 * 190]),
};
export const COLOUR_MAPS = Object.keys(MAPS);
// The top of the scale the server holds when nobody has chosen one.
export const DEFAULT_TOP = 1e9;

function table(name) {
  const f = MAPS[name] || MAPS.Heat;
  const lut = new Uint8ClampedArray(256 * 4);
  for (let i = 0; i < 256; i++) {
    const [r, g, b] = f(i / 255);
    lut.set([r, g, b, 255], 4 * i);
  }
  return lut;
}

const decadeAbove = (v) => 10 ** Math.max(1, Math.ceil(Math.log10(Math.max(v, 10))));

export class Waterfall {
  constructor(box) {
    this.box = box;
    this.canvas = el('canvas', { class: 'picture' });
    this.ctx = this.canvas.getContext('2d');
    this.rowLabels = el('div', { class: 'wf-rows' });
    this.timeLabels = el('div', { class: 'wf-times' });
    this.scaleCanvas = el('canvas', { class: 'wf-scale-bar', width: 12, height: 256 });
    this.scaleLabels = el('div', { class: 'wf-scale-labels' });
    this.unitLabel = el('div', { class: 'wf-unit' });
    this.readout = el('div', { class: 'readout muted', id: 'live-waterfall-readout', text: '\u00a0' });
    box.append(el('div', { class: 'wf-grid' }, this.rowLabels, this.canvas,
      el('div', { class: 'wf-scale' }, this.scaleCanvas, this.scaleLabels), el('div'), this.timeLabels, this.unitLabel), this.readout);
    this.canvas.addEventListener('mousemove', (ev) => this.hover(ev));
    this.canvas.addEventListener('mouseleave', () => { this.readout.textContent = '\u00a0'; });
    this.rows = 0;
    this.count = 0;
    this.times = new Float64Array(COLUMNS); // end time (s) of each shown column, ring
    this.head = 0;
    this.filled = 0;
    this.unit = 'Hz';
    this.configure(DEFAULT_TOP, 'Heat');
  }

  // A new set of channels: the picture starts afresh.
  reset(ranks) {
    this.ranks = ranks.slice();
    this.rows = ranks.length;
    this.rowPx = Math.max(2, Math.floor(240 / Math.max(1, this.rows)));
    this.canvas.width = COLUMNS;
    this.canvas.height = Math.max(1, this.rows * this.rowPx);
    // Every shown column's values, a ring like `times`, for a full repaint.
    this.values = new Float32Array(COLUMNS * Math.max(1, this.rows)).fill(NaN);
    this.count = 0;
    this.head = 0;
    this.filled = 0;
    this.colMax = new Float32Array(COLUMNS);
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    // Ranks on the left, as many as fit without overlapping (12 px apart).
    const every = Math.max(1, Math.ceil(12 / (200 / Math.max(1, this.rows))));
    this.rowLabels.replaceChildren(...this.ranks.map((r, i) => (i % every ? null : el('span', {
      text: String(r), style: `top: ${((i + 0.5) / Math.max(1, this.rows)) * 100}%`,
    }))).filter(Boolean));
    this.timeLabels.replaceChildren();
  }

  // `ymax`: the user's top of the scale; the server's default means "follow
  // the data". `unit`: what the colour means ("Hz" or "counts per window").
  configure(ymax, style, unit = this.unit) {
    this.fixedTop = ymax > 0 && ymax !== DEFAULT_TOP ? ymax : 0;
    this.lut = table(style);
    this.unit = unit;
    this.setTop(this.fixedTop || this.autoTop || 10);
    this.repaint = true;
  }

  setTop(top) {
    this.ymax = top;
    this.scale = 255 / Math.log1p(top);
    this.drawScale();
  }

  // One column: the latest value of every channel (`value(i)`), or a gap
  // when `value` is null; `timeSec` is the window's end.
  push(value, timeSec) {
    if (!this.rows) return;
    const col = this.head;
    const base = col * this.rows;
    let max = 0;
    for (let i = 0; i < this.rows; i++) {
      const v = value ? value(i) : NaN;
      this.values[base + i] = v;
      if (v > max) max = v;
    }
    this.colMax[col] = max;
    this.times[col] = timeSec;
    this.head = (col + 1) % COLUMNS;
    if (this.filled < COLUMNS) this.filled++;
    if (this.count < COLUMNS) this.count++;
  }

  // The top the data asks for: the decade above the highest rate shown.
  followData() {
    if (this.fixedTop) return;
    let max = 0;
    for (let c = 0; c < this.filled; c++) if (this.colMax[c] > max) max = this.colMax[c];
    const top = decadeAbove(max);
    this.autoTop = top;
    if (top !== this.ymax) { this.setTop(top); this.repaint = true; }
  }

  draw() {
    if (!this.rows) return;
    this.followData();
    if (this.repaint) { this.repaint = false; this.count = this.filled; }
    const n = Math.min(this.count, COLUMNS);
    if (!n) return;
    const { ctx, canvas, rows, rowPx } = this;
    if (n < COLUMNS) ctx.drawImage(canvas, -n, 0);
    const img = ctx.createImageData(n, canvas.height);
    const first = (this.head - n + COLUMNS) % COLUMNS;
    for (let c = 0; c < n; c++) {
      const base = ((first + c) % COLUMNS) * rows;
      for (let r = 0; r < rows; r++) {
        const rgb = this.colourOf(this.values[base + r]);
        for (let y = r * rowPx; y < (r + 1) * rowPx; y++) {
          const o = 4 * (y * n + c);
          img.data[o] = rgb[0];
          img.data[o + 1] = rgb[1];
          img.data[o + 2] = rgb[2];
          img.data[o + 3] = 255;
        }
      }
    }
    // Every column shown is new (a first draw or a new scale): left of them is empty.
    if (n === this.filled && n < COLUMNS) { ctx.fillStyle = '#000'; ctx.fillRect(0, 0, canvas.width - n, canvas.height); }
    ctx.putImageData(img, canvas.width - n, 0);
    this.count = 0;
  }

  colourOf(v) {
    if (v !== v) return GAP;
    const k = v > 0 ? Math.min(255, Math.floor(this.scale * Math.log1p(v))) : 0;
    const l = this.lut;
    this.rgb = this.rgb || [0, 0, 0];
    this.rgb[0] = l[4 * k]; this.rgb[1] = l[4 * k + 1]; this.rgb[2] = l[4 * k + 2];
    return this.rgb;
  }

  // The time axis under the picture: a few columns' end times (with
  // seconds, in the server's zone); called a few times a second at most.
  drawTimes() {
    if (!this.filled) return;
    const labels = [];
    for (let k = 0; k < TIME_TICKS; k++) {
      const fromRight = Math.round((k / (TIME_TICKS - 1)) * (COLUMNS - 1));
      if (fromRight >= this.filled) continue;
      const col = (this.head - 1 - fromRight + 2 * COLUMNS) % COLUMNS;
      // The newest label ends at the right edge rather than stick out of it.
      const pos = fromRight ? `left: ${100 - ((fromRight + 0.5) / COLUMNS) * 100}%` : 'right: 0; transform: none';
      labels.push(el('span', { text: formatTime(this.times[col] * 1000, 'time'), style: pos }));
    }
    this.timeLabels.replaceChildren(...labels);
  }

  // The read-out under the picture: channel, value with unit and time of
  // the cell under the pointer.
  hover(ev) {
    const r = this.canvas.getBoundingClientRect();
    const fromRight = COLUMNS - 1 - Math.floor(((ev.clientX - r.left) / r.width) * COLUMNS);
    const row = Math.floor(((ev.clientY - r.top) / r.height) * this.rows);
    if (!this.rows || fromRight < 0 || fromRight >= this.filled || row < 0 || row >= this.rows) { this.readout.textContent = '\u00a0'; return; }
    const col = (this.head - 1 - fromRight + 2 * COLUMNS) % COLUMNS;
    const v = this.values[col * this.rows + row];
    const at = formatTime(this.times[col] * 1000, 'time');
    this.readout.textContent = v === v ? `ch ${this.ranks[row]}: ${Number(v.toPrecision(5))} ${this.unit} at ${at}` : `ch ${this.ranks[row]}: no window at ${at}`;
  }

  // The colour bar with a label at each decade and the unit.
  drawScale() {
    if (!this.scaleCanvas || !this.lut) return;
    const c = this.scaleCanvas.getContext('2d');
    const img = c.createImageData(12, 256);
    for (let y = 0; y < 256; y++) {
      const k = 255 - y;
      for (let x = 0; x < 12; x++) img.data.set([this.lut[4 * k], this.lut[4 * k + 1], this.lut[4 * k + 2], 255], 4 * (y * 12 + x));
    }
    c.putImageData(img, 0, 0);
    const decades = Math.round(Math.log10(this.ymax));
    const step = Math.max(1, Math.ceil(decades / 5));
    const labels = [];
    for (let d = 0; d <= decades; d += step) {
      const v = 10 ** d;
      const frac = Math.log1p(v) / Math.log1p(this.ymax);
      labels.push(el('span', { text: v >= 1e4 ? `1e${d}` : String(v), style: `bottom: ${Math.min(100, frac * 100)}%` }));
    }
    this.scaleLabels.replaceChildren(...labels);
    this.unitLabel.textContent = `${this.unit}, top ${this.ymax >= 1e4 ? `1e${Math.round(Math.log10(this.ymax))}` : this.ymax}${this.fixedTop ? ' (set by hand)' : ' (follows the data)'}`;
    this.box.dataset.top = String(this.ymax);
  }
}

// The colour of a rate on a waterfall's colour map and scale, as [r, g, b].
export function colourOf(w, v) {
  const k = v > 0 ? Math.min(255, Math.floor(w.scale * Math.log1p(v))) : 0;
  return [w.lut[4 * k], w.lut[4 * k + 1], w.lut[4 * k + 2]];
}
