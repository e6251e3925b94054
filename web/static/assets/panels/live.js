// Live counts: acquisition switch, integration time, a plot of the count
// rate of every channel against time and a table of the latest window.
// Frames are decoded into fixed-size rings as they arrive; the plot and the
// table are drawn at most once per animation frame.
//
// All the panel knows is in `view`, its elements in `dom`. A change of the
// settings goes through render(); new data marks the plot dirty through
// invalidate(), and draw() redraws it at most once per animation frame.
import { on } from '../streams.js';
import { setting, setSettings, channelRanks, followChannels } from '../state.js';
import { el, note, act, button, fmt, row, settingField } from '../ui.js';
import { field } from '../words.js';
import { COUNTS, decodeCounts } from '../frames.js';
import { ChannelRings, lowerBound } from '../ring.js';
import { bucketTimes, bucketValues } from '../decimate.js';
import { plotConf, plotFlag, yRange, plotOptions, flagBox, savePlotting } from '../plotprefs.js';
import { Waterfall, COLOUR_MAPS, DEFAULT_TOP } from '../waterfall.js';
import { nanGaps, seriesColour, timeScale, timeOptions, timeAxis, timeSeries, seriesValue, readout, atTime } from '../plotkit.js';
import { liveness } from '../liveness.js';
import { formatTime } from '../clock.js';
import { Camera } from '../camera.js';

const CAPACITY = 1000; // points per channel kept for the plot
// Points drawn per redraw, shared by the shown channels: each channel gets
// at least 50 and at most 400 time buckets (two points each).
// The plotting section's "high performance" flag halves both for slow
// machines.
const POINT_BUDGET = 12000;
const MIN_DRAW_MS = 50; // the plot is redrawn at most 20 times a second
const fast = () => plotFlag('high_performance_mode', false);
// Table columns besides the rank, each behind a flag of the interface's
// "homepageTableColumns" preference (counts brings the rate along).
const COLUMNS = [['counts', 'Counts'], ['rate', 'Rate (Hz)', 'counts'], ['status', 'Status'], ['biasI', 'Bias (µA)'], ['triggerV', 'Trigger (mV)']];
const TABLE_PERIOD_MS = 250;

const view = {
  shown: false,
  paused: false,
  rings: null, // ChannelRings of the channels in the settings
  ranksKey: '', // the ranks the rings were made for
  plotKey: '', // the plot options the plot was built with
  normalized: true, // the unit of the values in the rings: Hz, or counts per window
  show: { lineplot: true, waterfall: true, camera: false }, // the views shown
  plot: null,
  cursor: null,
  frames: 0, // counts frames received
  intSize: 0, // integration of the last frame (10 ms units)
  draw: { pending: false, dirty: false, last: 0, ms: 0 },
  table: { dirty: false, last: 0, timer: 0, cells: new Map() }, // rank → {column → td}
  yMin: Infinity, // range of the values drawn last
  yMax: 0,
  data: [], // what the plot was given last
  xBuf: null, // decimation buffers, allocated once per channel set
  yBufs: null,
};
const dom = {}; // the panel's elements, made once by mount()

function prefs() {
  const p = plotConf('HomeCountsLine');
  return { ylog: !!p.ylog, window: Number(p.time_window) || 0, xGrid: !!p.x_grid, yGrid: p.y_grid !== false, conf: p };
}

// Which plots the panel shows: the line plot, the waterfall or both.
// "mainPlotMode" 2 shows the camera view instead; 0 and 1 show the plots.
function modes() {
  const f = setting('frontend') || {};
  const d = f.defaultModeSettings || {};
  const cam = f.mainPlotMode === 2;
  return { lineplot: !cam && d.lineplot !== false, waterfall: !cam && d.waterfall !== false, camera: cam, plotMode: f.mainPlotMode || 0 };
}

function waterfallConf() {
  return setting('plotting', 'HomeWaterfall') || {};
}

// Counts per second (normalised by the integration time) or counts per window.
const normalized = () => plotFlag('normalized', true);

function columns() {
  const c = setting('frontend', 'homepageTableColumns') || {};
  const on = { counts: c.counts !== false, status: !!c.status, biasI: c.biasI !== false, triggerV: c.triggerV !== false };
  return COLUMNS.filter(([k, , dep]) => on[dep || k]);
}

function selection() {
  const s = setting('frontend', 'homepageSelection');
  return Array.isArray(s) ? new Set(s) : null; // null: every channel
}

function buildPlot() {
  const { rings } = view;
  const ranks = rings.ranks;
  const p = prefs();
  const sel = selection();
  if (view.plot) view.plot.destroy();
  const width = Math.max(320, dom.plotBox.clientWidth || 900);
  const unit = normalized() ? 'Hz' : 'counts per window';
  view.cursor = readout('live-readout', unit, atTime);
  view.plot = new uPlot({
    width, height: 360,
    ...timeOptions,
    legend: { show: plotFlag('legend_enabled', false) },
    cursor: { drag: { x: true, y: false } },
    hooks: view.cursor.hooks,
    scales: {
      x: timeScale,
      // The range comes from draw(): uPlot's own scan would take the NaN of
      // a channel without data yet for its minimum.
      y: p.ylog ? { distr: 3, range: yRange(p.conf, () => [Math.max(0.1, view.yMin), Math.max(1, view.yMax) * 2]) }
        : { range: yRange(p.conf, () => [0, Math.max(1, view.yMax) * 1.1]) },
    },
    axes: [timeAxis({ grid: { show: p.xGrid } }), { label: normalized() ? 'count rate (Hz)' : 'counts per window', grid: { show: p.yGrid }, size: 70 }],
    series: [timeSeries(), ...ranks.map((r, i) => ({
      label: `ch ${r}`, stroke: seriesColour(i, ranks.length), width: 1,
      show: !sel || sel.has(r), spanGaps: false, gaps: nanGaps, value: seriesValue,
    }))],
  }, [[], ...ranks.map(() => [])], dom.plotBox);
  dom.plotBox.plot = view.plot;
  dom.plotReadout.replaceChildren(view.cursor.box);
  invalidate();
}

function buildTable() {
  const { cells } = view.table;
  cells.clear();
  dom.tableBody.replaceChildren();
  const cols = columns();
  dom.tableHead.replaceChildren(el('tr', {}, el('th', { text: 'Rank' }), cols.map(([, label]) => el('th', { text: label }))));
  for (const r of view.rings.ranks) {
    const row_ = {};
    for (const [k] of cols) row_[k] = el('td', { class: k === 'status' ? '' : 'num' });
    cells.set(r, row_);
    dom.tableBody.append(el('tr', { 'data-rank': r }, el('td', { class: 'num', text: String(r) }), Object.values(row_)));
  }
  dom.tableBody.dataset.columns = cols.map(([k]) => k).join(',');
  settingsCells();
  view.table.dirty = true;
}

// Bias and trigger as the channels hold them now: a script's change through
// the per-channel methods shows within a second while the table is shown.
const followTable = followChannels(() => view.shown && columns().some(([k]) => k === 'biasI' || k === 'triggerV'));

// Bias and trigger level as the settings hold them.
function settingsCells() {
  const ch = setting('channels') || {};
  for (const [r, cells] of view.table.cells) {
    const c = ch[String(r)] || {};
    if (cells.biasI) cells.biasI.textContent = typeof c.biasI === 'number' ? fmt(c.biasI * 1e6, 5) : '';
    if (cells.triggerV) cells.triggerV.textContent = typeof c.triggerV === 'number' ? fmt(c.triggerV * 1e3, 5) : '';
  }
}

// New rings, table and plot for another set of channels (or another unit).
function rebuild() {
  const ranks = channelRanks();
  view.ranksKey = ranks.join(',');
  view.rings = new ChannelRings(ranks, CAPACITY);
  view.xBuf = view.yBufs = null;
  dom.waterfall.reset(ranks);
  buildTable();
  buildPlot();
}

function onFrame(frame) {
  const { rings } = view;
  if (frame.getUint8(0) !== COUNTS || !rings || view.paused || frame.byteLength < 13) return;
  const intSize = frame.getUint32(9, true) || 1;
  const timeSec = Number(frame.getBigInt64(1, true)) / 1000;
  if (!decodeCounts(frame, (status, rank) => rings.checkGap(rank, timeSec, intSize * 0.01))) return;
  rings.beginFrame(timeSec, intSize * 0.01);
  const norm = view.normalized;
  const res = decodeCounts(frame, (status, rank, counts) => rings.set(rank, norm ? counts / (intSize * 0.01) : counts, counts, status, timeSec));
  view.frames++;
  view.intSize = res.intSize;
  invalidate();
}

// The integration time of the windows drawn (s): the latest frame's, or
// the setting's before any frame.
const windowSec = () => (view.intSize ? view.intSize * 0.01 : (setting('backend', 'intTime') || 1000) / 1000);

// The data changed: the plots and the table are redrawn with the next
// animation frame while the panel is shown.
function invalidate() {
  view.draw.dirty = true;
  if (view.draw.pending || !view.shown) return;
  view.draw.pending = true;
  requestAnimationFrame(draw);
}

function draw(now) {
  const d = view.draw;
  d.pending = false;
  if (!d.dirty || !view.rings || !view.plot || !view.shown) return;
  if (now - d.last < (fast() ? 2 * MIN_DRAW_MS : MIN_DRAW_MS)) { invalidate(); return; }
  d.last = now;
  d.dirty = false;
  if (view.show.waterfall) dom.waterfall.draw(view.rings, windowSec());
  if (view.show.camera) drawCamera();
  if (view.show.lineplot) drawLines();
  view.table.dirty = true;
  refreshTable(now);
}

function drawCamera() {
  const { rings } = view;
  dom.camera.draw((rank) => { const i = rings.index.get(Number(rank)); return i === undefined ? NaN : rings.values[i].last(); }, dom.waterfall);
}

function drawLines() {
  const { rings, plot, data } = view;
  const t = rings.time.view();
  const win = prefs().window;
  const from = win > 0 && t.length ? lowerBound(t, t[t.length - 1] - win) : 0;
  data.length = 0;
  view.yMin = Infinity; view.yMax = 0;
  const len = t.length - from;
  let shownCount = 0;
  for (let i = 1; i < plot.series.length; i++) if (plot.series[i].show) shownCount++;
  const budget = fast() ? POINT_BUDGET / 2 : POINT_BUDGET;
  const buckets = Math.max(50, Math.min(400, Math.floor(budget / 2 / Math.max(1, shownCount))));
  if (len <= 2 * buckets) {
    data.push(t.subarray(from));
    for (let i = 0; i < rings.values.length; i++) {
      const v = rings.values[i].view().subarray(from);
      data.push(v);
      if (plot.series[i + 1].show) span(v, 0, v.length);
    }
  } else {
    decimate(t, from, len, buckets);
  }
  const t0 = performance.now();
  plot.setData(data);
  view.draw.ms = 0.9 * view.draw.ms + 0.1 * (performance.now() - t0);
}

// The table changes at most every TABLE_PERIOD_MS; a change that comes
// sooner is shown when the period is over.
function refreshTable(now) {
  const tb = view.table, { rings } = view;
  if (!tb.dirty) return;
  const wait = TABLE_PERIOD_MS - (now - tb.last);
  if (wait > 0) {
    if (!tb.timer) tb.timer = setTimeout(() => { tb.timer = 0; refreshTable(performance.now()); }, wait);
    return;
  }
  tb.dirty = false;
  tb.last = now;
  for (let i = 0; i < rings.ranks.length; i++) {
    const c = tb.cells.get(rings.ranks[i]);
    const counts = rings.lastCounts[i];
    if (c.counts) c.counts.textContent = Number.isNaN(counts) ? '' : String(counts);
    if (c.rate) c.rate.textContent = Number.isNaN(counts) ? '' : fmt(view.normalized ? rings.values[i].last() : counts / (view.intSize * 0.01), 5);
    if (c.status) c.status.textContent = Number.isNaN(counts) ? '' : String(rings.lastStatus[i]);
  }
  dom.info.textContent = `${view.frames} frames received; integration ${view.intSize * 10} ms`;
  dom.plotBox.dataset.drawMs = view.draw.ms.toFixed(2);
  dom.plotBox.dataset.gaps = String(rings.gaps);
  dom.plotBox.dataset.slots = String(rings.slots);
  if (view.show.waterfall) dom.waterfall.drawTimes();
}

// Widens [yMin, yMax] by the values v[a..b) (NaN is no value).
function span(v, a, b) {
  for (let j = a; j < b; j++) {
    const y = v[j];
    if (y > view.yMax) view.yMax = y;
    if (y > 0 && y < view.yMin) view.yMin = y;
  }
}

// More points than the plot can show: every series is drawn as two points
// per time bucket (decimate.js), which keeps peaks and gaps. The buffers are
// allocated once per channel set (for the largest bucket count).
function decimate(t, from, len, buckets) {
  const { rings, plot, data } = view;
  if (!view.xBuf) {
    view.xBuf = new Float64Array(2 * 400);
    view.yBufs = rings.values.map(() => new Float32Array(2 * 400));
  }
  bucketTimes(t, from, len, buckets, view.xBuf);
  data.push(view.xBuf.subarray(0, 2 * buckets));
  for (let s = 0; s < rings.values.length; s++) {
    const out = view.yBufs[s].subarray(0, 2 * buckets);
    data.push(out);
    if (!plot.series[s + 1].show) continue;
    bucketValues(rings.values[s].view(), from, len, buckets, out);
    span(out, 0, out.length);
  }
}

// The one path from the settings to the panel: rings, plot and table are
// made again when what they were made for changed, then every control and
// view shows the settings in force.
function render() {
  const plotKey = JSON.stringify([prefs(), plotFlag('legend_enabled', false), normalized()]);
  // A change of unit starts the plot afresh rather than mix the two.
  const unitChanged = normalized() !== view.normalized;
  view.normalized = normalized();
  if (!view.rings || unitChanged || channelRanks().join(',') !== view.ranksKey) rebuild();
  else {
    if (plotKey !== view.plotKey) buildPlot();
    if (columns().map(([k]) => k).join(',') !== dom.tableBody.dataset.columns) buildTable(); else settingsCells();
  }
  view.plotKey = plotKey;
  renderSelection();
  renderControls();
  renderLiveness(liveness());
}

function renderControls() {
  const b = setting('backend');
  if (!b) return;
  dom.runBtn.textContent = b.isRunning ? 'Stop acquisition' : 'Start acquisition';
  dom.runBtn.dataset.running = b.isRunning ? 'true' : 'false';
  for (const f of dom.fields) f.render();
  dom.options.render();
  const m = modes();
  const d = setting('frontend', 'defaultModeSettings') || {};
  for (const [k, cb] of dom.modeBoxes) cb.checked = d[k] !== false;
  dom.modeSel.value = String(m.plotMode);
  view.show = { lineplot: m.lineplot, waterfall: m.waterfall, camera: m.camera };
  dom.plotBox.hidden = !m.lineplot; dom.waterBox.hidden = !m.waterfall; dom.cameraBox.hidden = !m.camera;
  const cam = setting('plotting', 'CameraPlot') || {};
  dom.camera.configure(cam);
  if (m.camera && view.rings) drawCamera();
  const w = waterfallConf();
  if (w.colormapStyle) dom.mapSel.value = w.colormapStyle;
  dom.ymaxInput.placeholder = 'follows the data';
  dom.waterfall.configure(Number(w.ymax), w.colormapStyle, normalized() ? 'Hz' : 'counts per window');
  for (const f of [dom.legendBox, dom.normBox, dom.fastBox]) f.render();
  dom.plotBar.hidden = !m.lineplot;
  const cols = new Set(columns().map(([k]) => k));
  for (const [k, cb] of dom.colBoxes) cb.checked = cols.has(k);
}

function renderSelection() {
  const { rings, plot } = view;
  const sel = selection();
  dom.selectionBox.replaceChildren(
    button('all', () => saveSelection(null)), button('none', () => saveSelection([])),
    ...rings.ranks.map((r) => {
      const cb = el('input', { type: 'checkbox', checked: !sel || sel.has(r) });
      cb.addEventListener('change', () => {
        const cur = selection() || new Set(rings.ranks);
        if (cb.checked) cur.add(r); else cur.delete(r);
        saveSelection([...cur].sort((a, b) => a - b));
      });
      return el('label', { class: 'inline' }, cb, String(r));
    }));
  if (plot) rings.ranks.forEach((r, i) => {
    const show = !sel || sel.has(r);
    if (plot.series[i + 1].show !== show) plot.setSeries(i + 1, { show });
  });
}

// Stores part of the settings; a refusal shows in `n` (the note beside the
// preferences unless another is named).
const save = (part, n = dom.prefNote, okText = '') => act(n, () => setSettings(part), okText);

function saveSelection(list) {
  // An empty list is a selection of no channel; "every channel" is sent as
  // the full list because null leaves the stored selection unchanged.
  return save({ frontend: { homepageSelection: list === null ? view.rings.ranks.slice() : list } });
}

// Counts that stopped coming are said to be old where they are shown: a
// notice above the plot, the table greyed out.
function renderLiveness(l) {
  const since = l.lastAt ? ` since ${formatTime(l.lastAt, 'time')}` : '';
  const old = view.frames > 0 && (!l.running || l.stale);
  dom.staleEl.hidden = !(l.stale || old);
  dom.staleEl.dataset.state = l.stale ? 'stale' : !l.running ? 'off' : 'live';
  dom.staleEl.textContent = l.stale
    ? `No counts have arrived${since || ' yet'} although acquisition is on: the numbers below are old.`
    : !l.running ? `Acquisition is off: the numbers below are the last ones${l.lastAt ? `, from ${formatTime(l.lastAt, 'time')}` : ''}.` : '';
  dom.tableBox.classList.toggle('old', old);
  dom.plotBox.classList.toggle('old', old);
}

function checkbox(id, onchange) {
  const cb = el('input', { type: 'checkbox', id });
  cb.addEventListener('change', () => onchange(cb.checked));
  return cb;
}

export function mount(root) {
  dom.runNote = note(); dom.prefNote = note();
  dom.runBtn = button('Start acquisition', () => save({ backend: { isRunning: !setting('backend', 'isRunning') } }, dom.runNote), { id: 'acquisition' });
  // Fields of settings: each shows the value in force once the server has
  // answered, and says beside it why a value was refused or taken otherwise.
  dom.fields = [];
  const bind = (input, opts) => { const f = settingField(input, opts); dom.fields.push(f); return f; };
  dom.intInput = el('input', { id: 'int-time', type: 'number', min: 10, max: 1000000, step: 10, size: 8 });
  const intField = bind(dom.intInput, {
    read: () => setting('backend', 'intTime'), about: field('intTime'),
    save: (v) => setSettings({ backend: { intTime: v } }),
    remark: (sent, inForce) => (inForce !== sent ? `The integration time is taken in whole 10 ms steps: ${inForce} ms is in force.` : ''),
  });
  intField.note.id = 'int-time-note';
  dom.options = plotOptions('HomeCountsLine', 'live');
  dom.legendBox = flagBox('legend_enabled', 'live-legend', false);
  dom.normBox = flagBox('normalized', 'live-normalized', true);
  dom.fastBox = flagBox('high_performance_mode', 'live-fast', false);
  dom.modeBoxes = new Map(['lineplot', 'waterfall'].map((k) => [k,
    checkbox(`live-mode-${k}`, (on_) => save({ frontend: { defaultModeSettings: { [k]: on_ } } }))]));
  dom.mapSel = el('select', { id: 'live-colormap' }, COLOUR_MAPS.map((n) => el('option', { value: n, text: n })));
  dom.mapSel.addEventListener('change', () => savePlotting({ HomeWaterfall: { colormapStyle: dom.mapSel.value } }, dom.prefNote));
  dom.ymaxInput = el('input', { type: 'number', min: 0, step: 'any', id: 'live-ymax' });
  // An empty field lets the top follow the data again (the server's default
  // top stands for that).
  const ymaxField = bind(dom.ymaxInput, {
    read: () => waterfallConf().ymax, about: field('ymax'),
    show: (v) => (v && v !== DEFAULT_TOP ? String(v) : ''),
    parse: (t) => {
      const v = t === '' ? DEFAULT_TOP : Number(t);
      if (!(v > 0)) throw new Error('The top of the colour scale must be above 0; the value in force is kept.');
      return v;
    },
    save: (v) => setSettings({ plotting: { HomeWaterfall: { ymax: v } } }),
  });
  dom.modeSel = el('select', { id: 'live-plot-mode' }, [['0', 'Default'], ['1', 'Legacy'], ['2', 'Camera']].map(([v, t]) => el('option', { value: v, text: t })));
  dom.modeSel.addEventListener('change', () => save({ frontend: { mainPlotMode: Number(dom.modeSel.value) } }));
  // The camera grid: the server takes columns and rows only together, so
  // each change goes out with the other values in force.
  const grid = dom.gridInputs = { cols: el('input', { type: 'number', min: 1, step: 1, id: 'live-camera-cols' }), rows: el('input', { type: 'number', min: 1, step: 1, id: 'live-camera-rows' }),
    aspectRatio: el('input', { type: 'number', min: 0, step: 'any', id: 'live-camera-aspect' }), custom: el('input', { type: 'checkbox', id: 'live-camera-custom' }) };
  const saveGrid = (k, v) => {
    const cam = setting('plotting', 'CameraPlot') || {};
    const part = { cols: cam.cols, rows: cam.rows, custom: !!cam.custom, [k]: v };
    if (k !== 'aspectRatio' && typeof cam.aspectRatio === 'number') part.aspectRatio = cam.aspectRatio;
    return setSettings({ plotting: { CameraPlot: part } });
  };
  const gridNotes = {};
  for (const k of ['cols', 'rows', 'aspectRatio', 'custom']) {
    const f = bind(grid[k], { read: () => (setting('plotting', 'CameraPlot') || {})[k], about: field(k), save: (v) => saveGrid(k, v),
      ...(k === 'custom' ? { parse: (checked) => checked } : {}) });
    f.note.id = `live-camera-${k}-note`;
    gridNotes[k] = f.note;
  }
  dom.cameraBox = el('div', { class: 'camera', id: 'live-camera' });
  dom.camera = new Camera(dom.cameraBox);
  dom.waterBox = el('div', { class: 'waterfall', id: 'live-waterfall' });
  dom.waterfall = new Waterfall(dom.waterBox);
  dom.colBoxes = new Map(COLUMNS.filter(([, , dep]) => !dep).map(([k]) => [k,
    checkbox(`live-column-${k}`, (on_) => save({ frontend: { homepageTableColumns: { [k]: on_ } } }))]));
  dom.windowInput = el('input', { type: 'number', min: 0, id: 'live-window', size: 6 });
  const windowField = bind(dom.windowInput, {
    read: () => prefs().window, about: field('time_window'),
    show: (v) => (v ? String(v) : ''),
    parse: (t) => {
      const v = t.trim() === '' ? 0 : Number(t);
      if (!(v >= 0)) throw new Error('The time window must be 0 (everything kept) or more seconds; the value in force is kept.');
      return v;
    },
    save: (v) => setSettings({ plotting: { HomeCountsLine: { time_window: v } } }),
  });
  const pauseBtn = button('Pause', () => { view.paused = !view.paused; pauseBtn.textContent = view.paused ? 'Resume' : 'Pause'; }, { id: 'live-pause' });
  dom.selectionBox = el('div', { class: 'selection', id: 'live-selection' });
  dom.plotBox = el('div', { class: 'plot', id: 'live-plot' });
  // The legend is switched where the plot is.
  dom.plotBar = el('div', { class: 'toolbar plot-bar' }, row('Legend', dom.legendBox));
  dom.info = el('div', { class: 'muted', id: 'live-info' });
  dom.plotReadout = el('div', { class: 'readout-slot' });
  dom.staleEl = el('div', { class: 'stale-note', id: 'live-stale', role: 'status' });
  dom.staleEl.hidden = true;
  dom.tableBody = el('tbody');
  dom.tableHead = el('thead');
  dom.tableBox = el('div', { class: 'scroll short' }, el('table', { class: 'grid', id: 'live-table' }, dom.tableHead, dom.tableBody));
  root.append(
    el('h2', { text: 'Live counts' }),
    el('div', { class: 'toolbar' }, dom.runBtn, dom.runNote,
      row('Integration time (ms)', dom.intInput), intField.note),
    el('div', { class: 'toolbar' },
      row('Time window (s, 0 = all)', dom.windowInput), windowField.note, pauseBtn, dom.prefNote),
    el('details', {}, el('summary', { text: 'Channels shown' }), dom.selectionBox),
    el('details', { id: 'live-options' }, el('summary', { text: 'Plot and table options' }), dom.options,
      el('div', { class: 'toolbar' }, row('Plot mode', dom.modeSel), row('Camera columns', grid.cols), gridNotes.cols, row('rows', grid.rows), gridNotes.rows,
        row('aspect ratio', grid.aspectRatio), gridNotes.aspectRatio, row('chosen by hand', grid.custom), gridNotes.custom),
      el('div', { class: 'toolbar' }, row('Line plot', dom.modeBoxes.get('lineplot')), row('Waterfall', dom.modeBoxes.get('waterfall')),
        row('Colour map', dom.mapSel), row('Top of the colour scale', dom.ymaxInput), ymaxField.note),
      el('div', { class: 'toolbar' }, row('Rate per second (off: counts per window)', dom.normBox),
        row('Lighter drawing for slow machines', dom.fastBox)),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Table columns:' }),
        [...dom.colBoxes].map(([k, cb]) => el('label', { class: 'inline' }, cb, COLUMNS.find((c) => c[0] === k)[1])))),
    dom.staleEl, dom.plotBar, dom.plotBox, dom.plotReadout, dom.waterBox, dom.cameraBox, dom.info, dom.tableBox);
  on('liveness', renderLiveness);
  on('frame', onFrame);
  on('settings', render);
  window.addEventListener('resize', () => { if (view.plot && view.shown) view.plot.setSize({ width: dom.plotBox.clientWidth, height: 360 }); });
}

export { setVisible as visible };
function setVisible(v) {
  view.shown = v;
  if (v) followTable();
  if (v && view.plot) {
    view.plot.setSize({ width: Math.max(320, dom.plotBox.clientWidth), height: 360 });
    invalidate();
  }
}
