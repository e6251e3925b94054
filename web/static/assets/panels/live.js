// Live counts: acquisition switch, integration time, a plot of the count
// rate of every channel against time and a table of the latest window.
// Frames are decoded into fixed-size rings as they arrive; the plot and the
// table are drawn at most once per animation frame.
import { on } from '../streams.js';
import { state, setSettings, channelRanks } from '../state.js';
import { el, note, errorText, button, fmt, row } from '../ui.js';
import { COUNTS, decodeCounts } from '../frames.js';
import { ChannelRings } from '../ring.js';
import { plotConf, plotFlag, yRange, plotOptions, flagBox, savePlotting } from '../plotprefs.js';
import { Waterfall, COLOUR_MAPS, DEFAULT_TOP } from '../waterfall.js';
import { nanGaps, timeScale, timeOptions, timeAxis, timeSeries, seriesValue, readout, atTime } from '../plotkit.js';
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

let rings = null, plot = null, plotBox, tableBody, tableCells = new Map();
let visible = false, paused = false, drawPending = false, dirty = false, lastTable = 0;
let runBtn, runNote, intInput, intNote, selectionBox, windowInput, prefNote, info, tableHead, options, legendBox, normBox, fastBox, colBoxes;
let waterBox, waterfall, modeBoxes, mapSel, ymaxInput, cameraBox, camera, modeSel, gridInputs;
let tableDirty = false, tableTimer = 0, drawMs = 0, lastDraw = 0, xBuf = null, yBufs = null;
let framesSeen = 0, lastIntSize = 0, ranksKey = '', yMin = Infinity, yMax = 0;
let staleEl, tableBox, cursor;
const data = [];

function colour(i, n) {
  return `hsl(${Math.round((i * 360) / Math.max(n, 1) + (i % 2) * 180) % 360}, 70%, 42%)`;
}

function prefs() {
  const p = plotConf('HomeCountsLine');
  return { ylog: !!p.ylog, window: Number(p.time_window) || 0, xGrid: !!p.x_grid, yGrid: p.y_grid !== false, conf: p };
}

// Which plots the panel shows: the line plot, the waterfall or both.
// "mainPlotMode" 2 shows the camera view instead; 0 and 1 show the plots.
function modes() {
  const f = (state.settings && state.settings.frontend) || {};
  const d = f.defaultModeSettings || {};
  const cam = f.mainPlotMode === 2;
  return { lineplot: !cam && d.lineplot !== false, waterfall: !cam && d.waterfall !== false, camera: cam, plotMode: f.mainPlotMode || 0 };
}

function waterfallConf() {
  return (state.settings && state.settings.plotting && state.settings.plotting.HomeWaterfall) || {};
}

// Counts per second (normalised by the integration time) or counts per window.
const normalized = () => plotFlag('normalized', true);

function columns() {
  const c = (state.settings && state.settings.frontend && state.settings.frontend.homepageTableColumns) || {};
  const on = { counts: c.counts !== false, status: !!c.status, biasI: c.biasI !== false, triggerV: c.triggerV !== false };
  return COLUMNS.filter(([k, , dep]) => on[dep || k]);
}

function selection() {
  const s = state.settings && state.settings.frontend && state.settings.frontend.homepageSelection;
  return Array.isArray(s) ? new Set(s) : null; // null: every channel
}

function buildPlot() {
  const ranks = rings.ranks;
  const p = prefs();
  const sel = selection();
  if (plot) plot.destroy();
  const width = Math.max(320, plotBox.clientWidth || 900);
  const unit = normalized() ? 'Hz' : 'counts per window';
  cursor = readout('live-readout', unit, atTime);
  plot = new uPlot({
    width, height: 360,
    ...timeOptions,
    legend: { show: plotFlag('legend_enabled', false) },
    cursor: { drag: { x: true, y: false } },
    hooks: cursor.hooks,
    scales: {
      x: timeScale,
      // The range comes from draw(): uPlot's own scan would take the NaN of
      // a channel without data yet for its minimum.
      y: p.ylog ? { distr: 3, range: yRange(p.conf, () => [Math.max(0.1, yMin), Math.max(1, yMax) * 2]) }
        : { range: yRange(p.conf, () => [0, Math.max(1, yMax) * 1.1]) },
    },
    axes: [timeAxis({ grid: { show: p.xGrid } }), { label: normalized() ? 'count rate (Hz)' : 'counts per window', grid: { show: p.yGrid }, size: 70 }],
    series: [timeSeries(), ...ranks.map((r, i) => ({
      label: `ch ${r}`, stroke: colour(i, ranks.length), width: 1,
      show: !sel || sel.has(r), spanGaps: false, gaps: nanGaps, value: seriesValue,
    }))],
  }, [[], ...ranks.map(() => [])], plotBox);
  plotBox.plot = plot;
  plotReadout.replaceChildren(cursor.box);
  dirty = true;
  schedule();
}

function buildTable() {
  tableCells.clear();
  tableBody.replaceChildren();
  const cols = columns();
  tableHead.replaceChildren(el('tr', {}, el('th', { text: 'Rank' }), cols.map(([, label]) => el('th', { text: label }))));
  for (const r of rings.ranks) {
    const cells = {};
    for (const [k] of cols) cells[k] = el('td', { class: k === 'status' ? '' : 'num' });
    tableCells.set(r, cells);
    tableBody.append(el('tr', { 'data-rank': r }, el('td', { class: 'num', text: String(r) }), Object.values(cells)));
  }
  tableBody.dataset.columns = cols.map(([k]) => k).join(',');
  settingsCells();
  tableDirty = true;
}

// Bias and trigger level as the settings hold them.
function settingsCells() {
  const ch = (state.settings && state.settings.channels) || {};
  for (const [r, cells] of tableCells) {
    const c = ch[String(r)] || {};
    if (cells.biasI) cells.biasI.textContent = typeof c.biasI === 'number' ? fmt(c.biasI * 1e6, 5) : '';
    if (cells.triggerV) cells.triggerV.textContent = typeof c.triggerV === 'number' ? fmt(c.triggerV * 1e3, 5) : '';
  }
}

function rebuild() {
  const ranks = channelRanks();
  const key = ranks.join(',');
  if (key === ranksKey && rings) return;
  ranksKey = key;
  rings = new ChannelRings(ranks, CAPACITY);
  xBuf = yBufs = null;
  waterfall.reset(ranks);
  buildTable();
  buildPlot();
  renderSelection();
}

function onFrame(view) {
  if (view.getUint8(0) !== COUNTS || !rings || paused || view.byteLength < 13) return;
  const intSize = view.getUint32(9, true) || 1;
  const timeSec = Number(view.getBigInt64(1, true)) / 1000;
  const newest = rings.time.length ? rings.time.last() : -Infinity;
  const gapsBefore = rings.gaps;
  if (!decodeCounts(view, (status, rank) => rings.checkGap(rank, timeSec, intSize * 0.01))) return;
  const restarted = rings.beginFrame(timeSec, intSize * 0.01);
  const norm = normalized();
  const res = decodeCounts(view, (status, rank, counts) => rings.set(rank, norm ? counts / (intSize * 0.01) : counts, counts, status, timeSec));
  framesSeen++;
  lastIntSize = res.intSize;
  if (restarted) waterfall.reset(rings.ranks);
  if (waterShown && (restarted || timeSec > newest)) {
    // A missing window is a grey column of its own.
    if (rings.gaps > gapsBefore) waterfall.push(null, timeSec - intSize * 0.01);
    waterfall.push(lastValue, timeSec);
  }
  dirty = true;
  schedule();
}

const lastValue = (i) => rings.values[i].last();

function schedule() {
  if (drawPending || !visible) return;
  drawPending = true;
  requestAnimationFrame(draw);
}

function lowerBound(t, x) {
  let lo = 0, hi = t.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (t[mid] < x) lo = mid + 1; else hi = mid; }
  return lo;
}

function draw(now) {
  drawPending = false;
  if (!dirty || !rings || !plot || !visible) return;
  if (now - lastDraw < (fast() ? 2 * MIN_DRAW_MS : MIN_DRAW_MS)) { schedule(); return; }
  lastDraw = now;
  dirty = false;
  if (waterShown) waterfall.draw();
  if (cameraShown) drawCamera();
  if (lineShown) drawLines();
  tableDirty = true;
  refreshTable(now);
}

function drawCamera() {
  camera.draw((rank) => { const i = rings.index.get(Number(rank)); return i === undefined ? NaN : rings.values[i].last(); }, waterfall);
}

function drawLines() {
  const t = rings.time.view();
  const win = prefs().window;
  const from = win > 0 && t.length ? lowerBound(t, t[t.length - 1] - win) : 0;
  data.length = 0;
  yMin = Infinity; yMax = 0;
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
  drawMs = 0.9 * drawMs + 0.1 * (performance.now() - t0);
}

// The table changes at most every TABLE_PERIOD_MS; a change that comes
// sooner is shown when the period is over.
function refreshTable(now) {
  if (!tableDirty) return;
  const wait = TABLE_PERIOD_MS - (now - lastTable);
  if (wait > 0) {
    if (!tableTimer) tableTimer = setTimeout(() => { tableTimer = 0; refreshTable(performance.now()); }, wait);
    return;
  }
  tableDirty = false;
  lastTable = now;
  for (let i = 0; i < rings.ranks.length; i++) {
    const c = tableCells.get(rings.ranks[i]);
    const counts = rings.lastCounts[i];
    if (c.counts) c.counts.textContent = Number.isNaN(counts) ? '' : String(counts);
    if (c.rate) c.rate.textContent = Number.isNaN(counts) ? '' : fmt(normalized() ? rings.values[i].last() : counts / (lastIntSize * 0.01), 5);
    if (c.status) c.status.textContent = Number.isNaN(counts) ? '' : String(rings.lastStatus[i]);
  }
  info.textContent = `${framesSeen} frames received; integration ${lastIntSize * 10} ms`;
  plotBox.dataset.drawMs = drawMs.toFixed(2);
  plotBox.dataset.gaps = String(rings.gaps);
  if (waterShown) waterfall.drawTimes();
}

// Widens [yMin, yMax] by the values v[a..b) (NaN is no value).
function span(v, a, b) {
  for (let j = a; j < b; j++) {
    const y = v[j];
    if (y > yMax) yMax = y;
    if (y > 0 && y < yMin) yMin = y;
  }
}

// More points than the plot can show: every series is drawn as the minimum
// and maximum of each time bucket, in the order they occurred, so peaks stay
// visible while a redraw costs about the same however many points are kept
// and however many channels are shown. The buffers are allocated once per
// channel set (for the largest bucket count).
function decimate(t, from, len, buckets) {
  if (!xBuf) {
    xBuf = new Float64Array(2 * 400);
    yBufs = rings.values.map(() => new Float32Array(2 * 400));
  }
  const per = len / buckets;
  for (let b = 0; b < buckets; b++) {
    const i0 = from + Math.floor(b * per), i1 = from + Math.floor((b + 1) * per);
    xBuf[2 * b] = t[i0];
    xBuf[2 * b + 1] = t[i1 - 1];
  }
  data.push(xBuf.subarray(0, 2 * buckets));
  for (let s = 0; s < rings.values.length; s++) {
    const v = rings.values[s].view();
    const out = yBufs[s];
    const shown = plot.series[s + 1].show;
    data.push(out.subarray(0, 2 * buckets));
    if (!shown) continue;
    for (let b = 0; b < buckets; b++) {
      const i0 = from + Math.floor(b * per), i1 = from + Math.floor((b + 1) * per);
      let lo = NaN, hi = NaN, loAt = 0, hiAt = 0;
      for (let j = i0; j < i1; j++) {
        const y = v[j];
        if (y !== y) continue; // NaN: no value yet
        if (!(y >= lo)) { lo = y; loAt = j; } // also when lo is still NaN
        if (!(y <= hi)) { hi = y; hiAt = j; }
      }
      out[2 * b] = loAt <= hiAt ? lo : hi;
      out[2 * b + 1] = loAt <= hiAt ? hi : lo;
      if (hi > yMax) yMax = hi;
      if (lo > 0 && lo < yMin) yMin = lo;
    }
  }
}

function renderRunning() {
  const b = state.settings && state.settings.backend;
  if (!b) return;
  runBtn.textContent = b.isRunning ? 'Stop acquisition' : 'Start acquisition';
  runBtn.dataset.running = b.isRunning ? 'true' : 'false';
  if (document.activeElement !== intInput && b.intTime !== undefined) intInput.value = b.intTime;
  const p = prefs();
  options.render();
  const m = modes();
  const d = (state.settings.frontend && state.settings.frontend.defaultModeSettings) || {};
  for (const [k, cb] of modeBoxes) cb.checked = d[k] !== false;
  modeSel.value = String(m.plotMode);
  lineShown = m.lineplot; waterShown = m.waterfall; cameraShown = m.camera;
  plotBox.hidden = !lineShown; waterBox.hidden = !waterShown; cameraBox.hidden = !cameraShown;
  const cam = (state.settings.plotting && state.settings.plotting.CameraPlot) || {};
  for (const k of ['cols', 'rows', 'aspectRatio']) if (document.activeElement !== gridInputs[k]) gridInputs[k].value = cam[k] ?? '';
  gridInputs.custom.checked = !!cam.custom;
  camera.configure(cam);
  if (cameraShown && rings) drawCamera();
  const w = waterfallConf();
  if (w.colormapStyle) mapSel.value = w.colormapStyle;
  if (document.activeElement !== ymaxInput) ymaxInput.value = w.ymax && w.ymax !== DEFAULT_TOP ? w.ymax : '';
  ymaxInput.placeholder = 'follows the data';
  waterfall.configure(Number(w.ymax), w.colormapStyle, normalized() ? 'Hz' : 'counts per window');
  for (const b of [legendBox, normBox, fastBox]) b.render();
  const cols = new Set(columns().map(([k]) => k));
  for (const [k, cb] of colBoxes) cb.checked = cols.has(k);
  if (document.activeElement !== windowInput) windowInput.value = p.window || '';
}

function renderSelection() {
  const sel = selection();
  selectionBox.replaceChildren(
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

async function saveSelection(list) {
  // An empty list is a selection of no channel; "every channel" is sent as
  // the full list because null leaves the stored selection unchanged.
  const value = list === null ? rings.ranks.slice() : list;
  try { await setSettings({ frontend: { homepageSelection: value } }); } catch (e) { prefNote.show(errorText(e)); }
}

async function saveColumn(key, on_) {
  prefNote.clear();
  try { await setSettings({ frontend: { homepageTableColumns: { [key]: on_ } } }); } catch (e) { prefNote.show(errorText(e)); }
}

async function savePlot(part) {
  prefNote.clear();
  try { await setSettings({ plotting: { HomeCountsLine: part } }); } catch (e) { prefNote.show(errorText(e)); }
}

export function mount(root) {
  runNote = note(); intNote = note(); prefNote = note();
  runBtn = button('Start acquisition', async () => {
    runNote.clear();
    const on_ = !(state.settings && state.settings.backend && state.settings.backend.isRunning);
    try { await setSettings({ backend: { isRunning: on_ } }); } catch (e) { runNote.show(errorText(e)); }
  }, { id: 'acquisition' });
  intInput = el('input', { id: 'int-time', type: 'number', min: 10, max: 1000000, step: 10, size: 8 });
  intInput.addEventListener('change', async () => {
    intNote.clear();
    try { await setSettings({ backend: { intTime: Math.trunc(Number(intInput.value)) } }); } catch (e) { intNote.show(errorText(e)); }
  });
  options = plotOptions('HomeCountsLine', 'live');
  legendBox = flagBox('legend_enabled', 'live-legend', false);
  normBox = flagBox('normalized', 'live-normalized', true);
  fastBox = flagBox('high_performance_mode', 'live-fast', false);
  modeBoxes = new Map(['lineplot', 'waterfall'].map((k) => {
    const cb = el('input', { type: 'checkbox', id: `live-mode-${k}` });
    cb.addEventListener('change', async () => {
      prefNote.clear();
      try { await setSettings({ frontend: { defaultModeSettings: { [k]: cb.checked } } }); } catch (e) { prefNote.show(errorText(e)); }
    });
    return [k, cb];
  }));
  mapSel = el('select', { id: 'live-colormap' }, COLOUR_MAPS.map((n) => el('option', { value: n, text: n })));
  mapSel.addEventListener('change', () => savePlotting({ HomeWaterfall: { colormapStyle: mapSel.value } }, prefNote));
  ymaxInput = el('input', { type: 'number', min: 0, step: 'any', id: 'live-ymax' });
  // An empty field lets the top follow the data again (the server's default
  // top stands for that).
  ymaxInput.addEventListener('change', () => {
    const v = ymaxInput.value === '' ? DEFAULT_TOP : Number(ymaxInput.value);
    if (!(v > 0)) { prefNote.show('The top of the colour scale must be above 0.'); return; }
    savePlotting({ HomeWaterfall: { ymax: v } }, prefNote);
  });
  modeSel = el('select', { id: 'live-plot-mode' }, [['0', 'Default'], ['1', 'Legacy'], ['2', 'Camera']].map(([v, t]) => el('option', { value: v, text: t })));
  modeSel.addEventListener('change', async () => {
    prefNote.clear();
    try { await setSettings({ frontend: { mainPlotMode: Number(modeSel.value) } }); } catch (e) { prefNote.show(errorText(e)); }
  });
  // The camera grid: the server takes columns and rows only together.
  gridInputs = { cols: el('input', { type: 'number', min: 1, step: 1, id: 'live-camera-cols' }), rows: el('input', { type: 'number', min: 1, step: 1, id: 'live-camera-rows' }),
    aspectRatio: el('input', { type: 'number', min: 0, step: 'any', id: 'live-camera-aspect' }), custom: el('input', { type: 'checkbox', id: 'live-camera-custom' }) };
  const gridNote = note();
  gridNote.id = 'live-camera-note';
  const saveGrid = async () => {
    gridNote.clear();
    const part = { cols: Math.trunc(Number(gridInputs.cols.value)), rows: Math.trunc(Number(gridInputs.rows.value)), custom: gridInputs.custom.checked };
    const ratio = Number(gridInputs.aspectRatio.value);
    if (gridInputs.aspectRatio.value !== '' && Number.isFinite(ratio)) part.aspectRatio = ratio;
    try { await setSettings({ plotting: { CameraPlot: part } }); gridNote.show('saved', 'ok'); } catch (e) { gridNote.show(errorText(e)); }
  };
  for (const i of Object.values(gridInputs)) i.addEventListener('change', saveGrid);
  cameraBox = el('div', { class: 'camera', id: 'live-camera' });
  camera = new Camera(cameraBox);
  waterBox = el('div', { class: 'waterfall', id: 'live-waterfall' });
  waterfall = new Waterfall(waterBox);
  colBoxes = new Map(COLUMNS.filter(([, , dep]) => !dep).map(([k]) => {
    const cb = el('input', { type: 'checkbox', id: `live-column-${k}` });
    cb.addEventListener('change', () => saveColumn(k, cb.checked));
    return [k, cb];
  }));
  windowInput = el('input', { type: 'number', min: 0, id: 'live-window', size: 6 });
  windowInput.addEventListener('change', () => savePlot({ time_window: Number(windowInput.value) || 0 }));
  const pauseBtn = button('Pause', () => { paused = !paused; pauseBtn.textContent = paused ? 'Resume' : 'Pause'; }, { id: 'live-pause' });
  selectionBox = el('div', { class: 'selection', id: 'live-selection' });
  plotBox = el('div', { class: 'plot', id: 'live-plot' });
  info = el('div', { class: 'muted', id: 'live-info' });
  plotReadout = el('div', { class: 'readout-slot' });
  staleEl = el('div', { class: 'stale-note', id: 'live-stale', role: 'status' });
  staleEl.hidden = true;
  tableBody = el('tbody');
  root.append(
    el('h2', { text: 'Live counts' }),
    el('div', { class: 'toolbar' }, runBtn, runNote,
      row('Integration time (ms)', intInput), intNote),
    el('div', { class: 'toolbar' },
      row('Time window (s, 0 = all)', windowInput), pauseBtn, prefNote),
    el('details', {}, el('summary', { text: 'Channels shown' }), selectionBox),
    el('details', { id: 'live-options' }, el('summary', { text: 'Plot and table options' }), options,
      el('div', { class: 'toolbar' }, row('Plot mode', modeSel), row('Camera columns', gridInputs.cols), row('rows', gridInputs.rows),
        row('aspect ratio', gridInputs.aspectRatio), row('chosen by hand', gridInputs.custom), gridNote),
      el('div', { class: 'toolbar' }, row('Line plot', modeBoxes.get('lineplot')), row('Waterfall', modeBoxes.get('waterfall')),
        row('Colour map', mapSel), row('Top of the colour scale', ymaxInput)),
      el('div', { class: 'toolbar' }, row('Legend', legendBox), row('Rate per second (off: counts per window)', normBox),
        row('Lighter drawing for slow machines', fastBox)),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Table columns:' }),
        [...colBoxes].map(([k, cb]) => el('label', { class: 'inline' }, cb, COLUMNS.find((c) => c[0] === k)[1])))),
    staleEl, plotBox, plotReadout, waterBox, cameraBox, info,
    (tableBox = el('div', { class: 'scroll short' }, el('table', { class: 'grid', id: 'live-table' },
      (tableHead = el('thead')), tableBody))));
  on('liveness', renderLiveness);
  on('frame', onFrame);
  on('settings', () => {
    const key = JSON.stringify([prefs(), plotFlag('legend_enabled', false), normalized()]);
    const cols = columns().map(([k]) => k).join(',');
    // A change of unit starts the plot afresh rather than mix the two.
    if (rings && normalized() !== lastNormalized) ranksKey = '';
    lastNormalized = normalized();
    const rebuilt = !rings || channelRanks().join(',') !== ranksKey;
    rebuild();
    renderRunning();
    if (!rebuilt) {
      renderSelection();
      if (key !== lastPlotPrefs) buildPlot();
      if (cols !== tableBody.dataset.columns) buildTable(); else settingsCells();
    }
    lastPlotPrefs = key;
    renderLiveness(liveness());
  });
  window.addEventListener('resize', () => { if (plot && visible) plot.setSize({ width: plotBox.clientWidth, height: 360 }); });
}
let lastPlotPrefs = '', lastNormalized = true, lineShown = true, waterShown = true, cameraShown = false, plotReadout;

// Counts that stopped coming are said to be old where they are shown: a
// notice above the plot, the table greyed out.
function renderLiveness(l) {
  const since = l.lastAt ? ` since ${formatTime(l.lastAt, 'time')}` : '';
  const old = framesSeen > 0 && (!l.running || l.stale);
  staleEl.hidden = !(l.stale || old);
  staleEl.dataset.state = l.stale ? 'stale' : !l.running ? 'off' : 'live';
  staleEl.textContent = l.stale
    ? `No counts have arrived${since || ' yet'} although acquisition is on: the numbers below are old.`
    : !l.running ? `Acquisition is off: the numbers below are the last ones${l.lastAt ? `, from ${formatTime(l.lastAt, 'time')}` : ''}.` : '';
  tableBox.classList.toggle('old', old);
  plotBox.classList.toggle('old', old);
}

export { setVisible as visible };
function setVisible(v) {
  visible = v;
  if (v && plot) {
    plot.setSize({ width: Math.max(320, plotBox.clientWidth), height: 360 });
    dirty = true;
    schedule();
  }
}
