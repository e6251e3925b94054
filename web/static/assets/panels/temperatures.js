// Temperatures: history and current value of sensor 1 (and 2 when
// enabled), the second-sensor switch, calibration tables and downloads.
//
// All the panel knows is in `view`, its elements in `dom`; new readings and
// settings mark the plot for a redraw through invalidate().
import { call, upload, download } from '../api.js';
import { on } from '../streams.js';
import { setting, setSettings } from '../state.js';
import { el, note, act, errorText, button, row, fileInput, fmtKelvin, settingField } from '../ui.js';
import { field } from '../words.js';
import { savePlotting } from '../plotprefs.js';
import { Ring, lowerBound } from '../ring.js';
import { timeScale, timeOptions, timeAxis, timeSeries, readout, atTime } from '../plotkit.js';

const WINDOWS = { '1h': 3600, '8h': 8 * 3600, day: 86400, '3days': 3 * 86400, max: 0 };
// Readings kept: three days and more at one report a second.
const CAPACITY = 250000;


const view = {
  shown: false,
  pending: false, // a redraw is asked for
  loaded: false, // history and calibration names asked for
  // The history of both sensors on one time axis (both come from the same
  // report); sensor 2 is NaN where it has no reading.
  hist: { t: new Ring(CAPACITY), 1: new Ring(CAPACITY), 2: new Ring(CAPACITY) },
  plot: null,
  plotKey: '', // the sensors and range the plot was built for
  cursor: null,
};
const dom = {}; // the panel's elements, made once by mount()

// The temperature axis as the plotting section keeps it: automatic, or the
// stored range in kelvin.
function tempConf() {
  return setting('plotting', 'temperaturePlotSettings') || {};
}
function tempRange() {
  const c = tempConf();
  const lo = Number(c.yscales_min_temp), hi = Number(c.yscales_max_temp);
  return c.yscales_auto_temp === false && Number.isFinite(lo) && Number.isFinite(hi) && hi > lo ? [lo, hi] : null;
}

function secondEnabled() {
  return !!setting('temperature', 'secondSensor');
}

function add(time, t1, t2) {
  const h = view.hist;
  h.t.push(time);
  h[1].push(t1);
  h[2].push(t2 ?? NaN);
}

async function loadHistory() {
  try {
    const h = await call('getTemperature');
    const d1 = (h && h['1']) || {}, d2 = (h && h['2']) || {};
    const t = d1.time || [], v1 = d1.temperature || [], v2 = d2.temperature || [];
    // Sensor 2's history ends with sensor 1's.
    const off = v2.length - t.length;
    for (const r of Object.values(view.hist)) r.clear();
    for (let i = Math.max(0, t.length - CAPACITY); i < t.length; i++) add(t[i], v1[i], i + off >= 0 ? v2[i + off] : NaN);
    invalidate();
  } catch (e) {
    dom.current.textContent = errorText(e);
  }
}

async function loadNames() {
  try {
    const n = await call('getCalibrationFileNames');
    dom.names.textContent = `Calibration tables: sensor 1 "${n.sensor1}", sensor 2 "${n.sensor2}"`;
  } catch (e) { dom.names.textContent = `Calibration tables: ${errorText(e)}`; }
}

function onUpdate(params) {
  if (!params || !Array.isArray(params.temperatures)) return;
  for (const s of params.temperatures) {
    if (s['1']) add(s.time, s['1'].temperature, s['2'] && s['2'].temperature);
  }
  invalidate();
}

function invalidate() {
  if (view.pending || !view.shown) return;
  view.pending = true;
  requestAnimationFrame(draw);
}

function draw() {
  view.pending = false;
  const en2 = secondEnabled();
  const range = tempRange();
  const key = `${en2} ${range}`;
  if (!view.plot || view.plotKey !== key) {
    if (view.plot) view.plot.destroy();
    if (view.cursor) view.cursor.box.remove();
    view.cursor = kelvinReadout();
    view.plot = new uPlot({
      width: Math.max(320, dom.plotBox.clientWidth || 800), height: 320,
      ...timeOptions,
      hooks: view.cursor.hooks,
      scales: { x: timeScale, ...(range ? { y: { range: () => range } } : {}) },
      axes: [timeAxis(), { label: 'temperature (K)', size: 60 }],
      series: [timeSeries(), { label: 'sensor 1', stroke: '#b03a2e', width: 1.5, value: legendKelvin },
        ...(en2 ? [{ label: 'sensor 2', stroke: '#1f618d', width: 1.5, value: legendKelvin }] : [])],
    }, [[], [], ...(en2 ? [[]] : [])], dom.plotBox);
    dom.plotBox.after(view.cursor.box);
    view.plotKey = key;
  }
  const h = view.hist;
  const t = h.t.view();
  const win = WINDOWS[dom.windowSel.value] || 0;
  const from = win && t.length ? lowerBound(t, t[t.length - 1] - win) : 0;
  const data = [t.subarray(from), h[1].view().subarray(from)];
  // uPlot leaves a gap only for null.
  if (en2) data.push(Array.from(h[2].view().subarray(from), (v) => (v === v ? v : null)));
  view.plot.setData(data);
  dom.plotBox.dataset.points = String(t.length - from);
  const last = (id) => (h[id].length && h[id].last() === h[id].last() ? fmtKelvin(h[id].last()) : 'no reading');
  dom.current.textContent = `Sensor 1: ${last(1)}` + (en2 ? `   Sensor 2: ${last(2)}` : '');
}

// Temperatures in the legend and the read-out have the page's three
// decimals; the read-out names the sensor nearest the cursor.
const legendKelvin = (u, v) => (v == null || v !== v ? '—' : fmtKelvin(v));
function kelvinReadout() {
  const r = readout('temperature-readout', 'K', atTime);
  r.hooks.setCursor.push((u) => {
    const i = u.cursor.idx;
    const s = u.series.findIndex((x) => x.label === r.box.dataset.series);
    if (i == null || s < 1) return;
    r.box.textContent = `${u.series[s].label}: ${fmtKelvin(u.data[s][i])} at ${atTime(u.data[0][i])}`;
  });
  return r;
}

// The one path from the settings to the panel.
function render() {
  dom.second.checked = secondEnabled();
  const c = tempConf();
  if (c.time_window && document.activeElement !== dom.windowSel) dom.windowSel.value = c.time_window;
  dom.range.auto.checked = c.yscales_auto_temp !== false;
  for (const k of ['min', 'max']) {
    dom.rangeFields[k].render();
    dom.range[k].disabled = dom.range.auto.checked;
  }
  if (!view.loaded) { view.loaded = true; loadHistory(); loadNames(); }
  invalidate();
}

export function mount(root) {
  const secondNote = note(), calNote = note(), dlNote = note(), rangeNote = note();
  dom.plotBox = el('div', { class: 'plot', id: 'temperature-plot' });
  dom.current = el('div', { class: 'big', id: 'temperature-now' });
  dom.names = el('div', { class: 'muted', id: 'calibration-names' });
  const second = dom.second = el('input', { type: 'checkbox', id: 'second-sensor' });
  second.addEventListener('change', () => act(secondNote, async () => {
    const r = await call('setSecondSensorEnabled', { value: second.checked });
    // The flag is part of the settings; read them again so every panel agrees.
    second.checked = !!(r && r.value);
    await setSettings();
    loadHistory();
  }));
  dom.windowSel = el('select', { id: 'temperature-window' }, Object.keys(WINDOWS).map((k) => el('option', { value: k, text: k })));
  dom.windowSel.addEventListener('change', () => {
    invalidate();
    act(secondNote, () => setSettings({ plotting: { temperaturePlotSettings: { time_window: dom.windowSel.value } } }));
  });
  const calId = el('select', { id: 'calibration-id' }, el('option', { value: '1', text: 'sensor 1' }), el('option', { value: '2', text: 'sensor 2' }));
  const calFile = fileInput('.txt', (file) => act(calNote, async () => {
    await upload('calibration', file, `id=${calId.value}`);
    loadNames();
  }, `table of sensor ${calId.value} replaced by ${file.name}`));
  calFile.id = 'calibration-file';
  const range = dom.range = { auto: el('input', { type: 'checkbox', id: 'temperature-auto' }),
    min: el('input', { type: 'number', step: 'any', id: 'temperature-min' }), max: el('input', { type: 'number', step: 'any', id: 'temperature-max' }) };
  range.auto.addEventListener('change', () => savePlotting({ temperaturePlotSettings: { yscales_auto_temp: range.auto.checked } }, rangeNote));
  dom.rangeFields = {};
  for (const [k, key] of [['min', 'yscales_min_temp'], ['max', 'yscales_max_temp']]) {
    dom.rangeFields[k] = settingField(range[k], { read: () => tempConf()[key], about: field(key),
      save: (v) => setSettings({ plotting: { temperaturePlotSettings: { [key]: v } } }) });
  }
  const dlId = el('select', {}, el('option', { value: '1', text: 'sensor 1' }), el('option', { value: '2', text: 'sensor 2' }));
  const dl = (type, query) => act(dlNote, () => download(type, query));
  root.append(
    el('h2', { text: 'Temperatures' }),
    dom.current,
    el('div', { class: 'toolbar' }, row('Second sensor', second), secondNote, row('Show', dom.windowSel), button('Reload history', loadHistory)),
    dom.plotBox,
    el('div', { class: 'toolbar' }, row('Automatic temperature axis', range.auto), row('from (K)', range.min), dom.rangeFields.min.note,
      row('to (K)', range.max), dom.rangeFields.max.note, rangeNote),
    el('div', { class: 'box' }, el('h3', { text: 'Calibration' }), dom.names,
      el('div', { class: 'toolbar' }, row('Table of', calId), el('span', { text: 'Upload (.txt, temperature and voltage per line):' }), calFile, calNote),
      el('div', { class: 'toolbar' }, button('Download table of sensor 1', () => dl('calibration', { id: 1 }), { id: 'calibration-download-1' }),
        button('Download table of sensor 2', () => dl('calibration', { id: 2 })))),
    el('div', { class: 'box' }, el('h3', { text: 'History download' }),
      el('div', { class: 'toolbar' }, row('Sensor', dlId),
        ['json', 'txt', 'csv'].map((f) => button(f.toUpperCase(), () => dl('temperature', { id: dlId.value, filetype: f }))), dlNote)));
  on('notification:updateMCUs', onUpdate);
  on('settings', render);
  on('reconnected', () => { loadHistory(); loadNames(); });
}

export { setVisible as visible };
function setVisible(v) {
  view.shown = v;
  if (v) {
    // The table names may have been replaced by a script meanwhile: read
    // each time the panel opens (the readings come live).
    if (view.loaded) loadNames();
    if (view.plot) view.plot.setSize({ width: Math.max(320, dom.plotBox.clientWidth), height: 320 });
    invalidate();
  }
}
