// The waterfall of the Live counts panel: one row per channel and time from
// left to right on a linear axis whose right edge is the newest window, the
// colour the count rate on a logarithmic colour map from 1 to the top of
// the scale (rates span decades: a linear scale would leave every detector
// but the brightest black). The picture is painted from the line plot's
// rings, so both show the same windows and the same gaps: each pixel column
// shows the slot whose time covers it (a slot stands for the time since
// the slot before it), and time that no window covers — before the page's
// first frame, acquisition off, Pause, a window that never came, a restart
// — is hatched "no data" as wide as it lasted. The hatch colours lie on no
// colour map, and the lowest rate is a colour of the map: a page that has
// measured nothing never looks like 0 Hz. Around the picture: the channels'
// ranks on the left, times at even steps below (in the server's zone), the
// colour scale with its unit and the "no data" key on the right. The top
// of the scale follows the data (the next power of ten above the highest
// rate shown) unless the user set one.
import { el } from './ui.js';
import { formatTime } from './clock.js';
import { lowerBound } from './ring.js';

const HEIGHT = 200; // px, as the page lays the picture out
const MOST_TIME_LABELS = 6;
// "No data": stripes of two beige tones (the page's own), 2 of every 8 px.
// Neither is a colour of any map below (each map keeps red at 220 or
// blue above red wherever its colours are not grey).
export const NO_DATA = [[233, 228, 216], [201, 193, 174]];
const stripe = (x, y) => ((x + y) & 7) < 2;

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

// A colour as one pixel word of an ImageData seen as 32-bit words.
const word = ([r, g, b]) => new Uint32Array(new Uint8ClampedArray([r, g, b, 255]).buffer)[0];

const decadeAbove = (v) => 10 ** Math.max(1, Math.ceil(Math.log10(Math.max(v, 10))));

// The slot of ascending slot times `t` whose time covers `x` (s): the first
// slot at or after x, which stands for the time since the slot before it;
// the oldest slot stands for one window (`windowSec`). -1 where none does.
export function slotAt(t, x, windowSec) {
  const k = lowerBound(t, x);
  if (k >= t.length || (k === 0 && !(x > t[0] - windowSec))) return -1;
  return k;
}

// Label steps of a time axis, seconds.
const STEPS = [1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600, 43200, 86400, 172800, 432000, 864000, 1728000];

// Times (s) of the labels of an axis from `from` to `to`: at most `most`,
// one step apart, on whole multiples of the step in a zone `offsetSec`
// ahead of UTC (10:31:00, 10:31:05, ... on the zone's clock).
export function timeTicks(from, to, offsetSec, most = MOST_TIME_LABELS) {
  const span = to - from;
  if (!(span > 0)) return { step: 0, ticks: [] };
  const step = STEPS.find((s) => span / s < most) || Math.ceil(span / most / 86400) * 86400;
  const ticks = [];
  for (let k = Math.ceil((from + offsetSec) / step); k * step - offsetSec <= to; k++) ticks.push(k * step - offsetSec);
  return { step, ticks };
}

// How far the server's zone is ahead of UTC at Unix ms `ms`, in seconds.
function zoneOffsetSec(ms) {
  const m = /^(\d{4})\/(\d{2})\/(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(formatTime(ms, 'full'));
  if (!m) return 0;
  return Math.round((Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) - Math.floor(ms / 1000) * 1000) / 1000);
}

export class Waterfall {
  constructor(box) {
    this.box = box;
    box.waterfall = this;
    this.canvas = el('canvas', { class: 'picture', width: 1, height: HEIGHT });
    this.ctx = this.canvas.getContext('2d');
    this.rowLabels = el('div', { class: 'wf-rows' });
    this.timeLabels = el('div', { class: 'wf-times' });
    this.scaleCanvas = el('canvas', { class: 'wf-scale-bar', width: 12, height: 256 });
    this.scaleLabels = el('div', { class: 'wf-scale-labels' });
    this.unitLabel = el('div', { class: 'wf-unit' });
    this.noDataKey = el('canvas', { class: 'wf-nodata-swatch', width: 12, height: 12 });
    this.readout = el('div', { class: 'readout muted', id: 'live-waterfall-readout', text: '\u00a0' });
    box.append(el('div', { class: 'wf-grid' }, this.rowLabels, this.canvas,
      el('div', { class: 'wf-scale' }, this.scaleCanvas, this.scaleLabels), el('div'), this.timeLabels,
      el('div', { class: 'wf-key' }, this.unitLabel, el('div', { class: 'wf-nodata' }, this.noDataKey, 'no data'))), this.readout);
    this.canvas.addEventListener('mousemove', (ev) => this.hover(ev));
    this.canvas.addEventListener('mouseleave', () => { this.readout.textContent = '\u00a0'; });
    this.noData = NO_DATA.map(word);
    const key = this.noDataKey.getContext('2d');
    key.fillStyle = noDataPattern(key);
    key.fillRect(0, 0, 12, 12);
    this.rows = 0;
    this.ranks = [];
    this.rings = null;
    this.windowSec = 1;
    this.from = 0; // times (s) of the picture's left and right edges,
    this.to = 0; // while it shows any window (`shown`)
    // The right edge is `base` + `toPx` pixels of `perPx` s: a column's time
    // is reckoned from its whole number of pixels on that grid, so that it
    // stays the same to the last bit however far the picture has moved.
    this.base = 0;
    this.toPx = 0;
    this.perPx = 0;
    this.shown = false;
    this.origin = 0;
    this.valid = false; // whether the picture shows what `from`, `to` and the rings say
    this.unit = 'Hz';
    this.configure(DEFAULT_TOP, 'Heat');
    // The picture has one canvas pixel per screen pixel of its width, so
    // that a column is a time step and the hatch stays sharp.
    new ResizeObserver(() => {
      const w = Math.round(this.canvas.clientWidth);
      if (w > 0 && w !== this.canvas.width) { this.canvas.width = w; this.repaint(); }
    }).observe(this.canvas);
  }

  // A new set of channels: nothing of them is known yet.
  reset(ranks) {
    this.ranks = ranks.slice();
    this.rows = ranks.length;
    this.rings = null;
    // Ranks on the left, as many as fit without overlapping (12 px apart).
    const every = Math.max(1, Math.ceil(12 / (HEIGHT / Math.max(1, this.rows))));
    this.rowLabels.replaceChildren(...this.ranks.map((r, i) => (i % every ? null : el('span', {
      text: String(r), style: `top: ${((i + 0.5) / Math.max(1, this.rows)) * 100}%`,
    }))).filter(Boolean));
    this.timeLabels.replaceChildren();
    this.repaint();
  }

  // `ymax`: the user's top of the scale; the server's default means "follow
  // the data". `unit`: what the colour means ("Hz" or "counts per window").
  configure(ymax, style, unit = this.unit) {
    this.fixedTop = ymax > 0 && ymax !== DEFAULT_TOP ? ymax : 0;
    this.lut = table(style);
    this.lut32 = new Uint32Array(this.lut.buffer);
    this.unit = unit;
    this.setTop(this.fixedTop || this.autoTop || 10);
    this.repaint();
  }

  setTop(top) {
    this.ymax = top;
    this.scale = 255 / Math.log1p(top);
    this.drawScale();
  }

  // The picture of what `rings` hold, the newest slot at the right edge and
  // as much time as the rings hold windows of `windowSec`.
  draw(rings, windowSec) {
    const w = windowSec > 0 ? windowSec : 1;
    if (rings !== this.rings || w !== this.windowSec) this.valid = false;
    this.rings = rings;
    this.windowSec = w;
    this.paint();
  }

  repaint() {
    this.valid = false;
    this.paint();
  }

  // Only what changed is painted: as time passes the picture moves left by
  // whole pixels, and the columns of new or rewritten slots, and of slots
  // that left the rings, are painted again. A new scale, colour map, size or
  // time base paints it all.
  paint() {
    const { canvas } = this;
    const W = canvas.width, H = canvas.height;
    if (!this.image || this.image.width !== W || this.image.height !== H) {
      this.image = this.ctx.createImageData(W, H);
      this.pixels = new Uint32Array(this.image.data.buffer);
      this.columnSlot = new Int32Array(W);
      this.valid = false;
    }
    const rings = this.rings && this.rows ? this.rings : null;
    const n = rings ? rings.time.length : 0;
    const changed = rings ? rings.takeChanged() : Infinity;
    this.dirtyFrom = W; // the leftmost column painted
    if (!n) {
      if (this.shown || !this.valid) {
        this.paintColumns(0, W, null, null);
        this.ctx.putImageData(this.image, 0, 0);
      }
      this.shown = false;
      this.valid = true;
      return;
    }
    const t = rings.time.view();
    const values = rings.values.map((v) => v.view());
    const span = rings.capacity * this.windowSec, perPx = span / W;
    const newest = t[n - 1];
    this.followData(values, lowerBound(t, newest - span), n);
    const oldestStart = t[0] - this.windowSec;
    // The right edge moves on by whole pixels, so that what is painted stays
    // where it is; it starts afresh on the newest slot when the scale or the
    // time base changed.
    // The pixel of the grid the newest slot falls in, reckoned from the
    // grid's base alone, so that painting again without a new slot finds
    // the same pixel and moves nothing.
    const atPx = this.shown && perPx === this.perPx ? Math.floor((newest - this.base) / perPx) : NaN;
    const onGrid = atPx >= this.toPx && atPx - this.toPx < W;
    const shift = onGrid ? atPx - this.toPx : 0;
    if (onGrid) {
      this.toPx = atPx;
    } else {
      this.base = newest;
      this.toPx = 0;
    }
    this.perPx = perPx;
    this.to = this.columnTime(W);
    this.from = this.to - span;
    // The hatch moves with the picture: column x is column origin + x of the grid.
    this.origin = this.toPx % 8;
    if (onGrid && this.valid) {
      // The picture is kept in `pixels` as well: moving it there is a
      // memory move per row, far cheaper than the canvas copying itself.
      if (shift > 0) for (let y = 0, o = 0; y < H; y++, o += W) this.pixels.copyWithin(o, o + Math.min(shift, W), o + W);
      // Columns whose slots left the rings (and those the oldest slot
      // left now covers), then those from the start of the oldest slot
      // written since the last paint.
      const px = (time) => (time - this.from) / perPx;
      if (oldestStart > this.oldestStart) this.paintColumns(px(this.oldestStart) - 1, px(t[0]) + 1, t, values);
      const k = changed - (rings.slots - n); // ring index of the oldest slot written
      let start = W - shift;
      if (k < n) start = Math.min(start, k <= 0 ? 0 : px(t[k - 1]) - 1);
      this.paintColumns(start, W, t, values);
      this.ctx.putImageData(this.image, 0, 0, shift > 0 ? 0 : this.dirtyFrom, 0, shift > 0 ? W : W - this.dirtyFrom, H);
    } else {
      this.paintColumns(0, W, t, values);
      this.ctx.putImageData(this.image, 0, 0);
    }
    this.oldestStart = oldestStart;
    this.shown = true;
    this.valid = true;
    this.box.dataset.from = String(this.from);
    this.box.dataset.to = String(this.to);
  }

  // Paints the columns a .. b (pixels, rounded outwards) of slot times `t`
  // and channel values `values` (null: nothing is known) into `pixels`.
  paintColumns(a, b, t, values) {
    const W = this.canvas.width, H = this.canvas.height;
    a = Math.max(0, Math.floor(a));
    b = Math.min(W, Math.ceil(b));
    if (!(a < b)) return;
    const { pixels, columnSlot, noData, lut32, scale, origin } = this;
    for (let x = a; x < b; x++) columnSlot[x] = t ? slotAt(t, this.columnTime(x + 0.5), this.windowSec) : -1;
    const bands = values ? this.rows : 1;
    for (let r = 0; r < bands; r++) {
      const y0 = Math.floor((r * H) / bands), y1 = Math.floor(((r + 1) * H) / bands);
      const v = values ? values[r] : null;
      for (let x = a; x < b; x++) {
        const k = columnSlot[x];
        const y = k >= 0 ? v[k] : NaN;
        if (y === y) {
          const c = lut32[y > 0 ? Math.min(255, Math.floor(scale * Math.log1p(y))) : 0];
          for (let yy = y0, o = y0 * W + x; yy < y1; yy++, o += W) pixels[o] = c;
        } else {
          for (let yy = y0, o = y0 * W + x; yy < y1; yy++, o += W) pixels[o] = noData[stripe(origin + x, yy) ? 1 : 0];
        }
      }
    }
    this.dirtyFrom = Math.min(this.dirtyFrom, a);
  }

  // The time (s) at `x` pixels from the picture's left edge, from the
  // grid's whole pixels: the same bits for a column wherever it has moved.
  columnTime(x) {
    return this.base + (this.toPx - this.canvas.width + x) * this.perPx;
  }

  // The top the data asks for: the decade above the highest rate of the
  // slots first .. n shown; a new top paints the picture anew.
  followData(values, first, n) {
    if (this.fixedTop) return;
    let max = 0;
    for (const v of values) for (let k = first; k < n; k++) if (v[k] > max) max = v[k];
    const top = decadeAbove(max);
    this.autoTop = top;
    if (top !== this.ymax) { this.setTop(top); this.valid = false; }
  }

  // The time axis under the picture: labels at even steps of the server's
  // clock (with seconds while they are less than a minute apart); called a
  // few times a second at most.
  drawTimes() {
    if (!this.shown) { this.timeLabels.replaceChildren(); return; }
    const span = this.to - this.from;
    const { step, ticks } = timeTicks(this.from, this.to, zoneOffsetSec(this.to * 1000));
    const style = step < 60 ? 'time' : 'minute';
    this.timeLabels.dataset.step = String(step);
    // Labels too close to an edge to be read whole are left out; the rest
    // stay one step apart.
    this.timeLabels.replaceChildren(...ticks.map((tick) => {
      const at = (tick - this.from) / span;
      if (at < 0.04 || at > 0.96) return null;
      const text = step >= 86400 || span >= 86400 ? `${formatTime(tick * 1000, 'day')} ${formatTime(tick * 1000, 'minute')}` : formatTime(tick * 1000, style);
      return el('span', { text, style: `left: ${(at * 100).toFixed(3)}%`, 'data-time': String(tick) });
    }).filter(Boolean));
  }

  // The read-out under the picture: channel, value with unit and time of
  // the window under the pointer, or that there is no data at that time.
  hover(ev) {
    const r = this.canvas.getBoundingClientRect();
    const row = Math.floor(((ev.clientY - r.top) / r.height) * this.rows);
    const x = this.from + ((ev.clientX - r.left) / r.width) * (this.to - this.from);
    if (!this.shown || row < 0 || row >= this.rows) { this.readout.textContent = '\u00a0'; return; }
    const t = this.rings.time.view();
    const k = slotAt(t, x, this.windowSec);
    const v = k >= 0 ? this.rings.values[row].view()[k] : NaN;
    this.readout.textContent = v === v
      ? `ch ${this.ranks[row]}: ${Number(v.toPrecision(5))} ${this.unit} at ${formatTime(t[k] * 1000, 'time')}`
      : `ch ${this.ranks[row]}: no data at ${formatTime(x * 1000, 'time')}`;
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

// The "no data" hatch as a fill style of `ctx` (the key beside the
// picture, a camera tile without data).
export function noDataPattern(ctx) {
  const tile = document.createElement('canvas');
  tile.width = tile.height = 8;
  const t = tile.getContext('2d');
  const img = t.createImageData(8, 8);
  for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) img.data.set([...NO_DATA[stripe(x, y) ? 1 : 0], 255], 4 * (y * 8 + x));
  t.putImageData(img, 0, 0);
  return ctx.createPattern(tile, 'repeat');
}

// The colour of a rate on a waterfall's colour map and scale, as [r, g, b];
// null when there is no rate.
export function colourOf(w, v) {
  if (!(v === v)) return null;
  const k = v > 0 ? Math.min(255, Math.floor(w.scale * Math.log1p(v))) : 0;
  return [w.lut[4 * k], w.lut[4 * k + 1], w.lut[4 * k + 2]];
}
