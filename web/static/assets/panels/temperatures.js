// Temperatures: history and current value of sensor 1 (and 2 when
// enabled), the second-sensor switch, calibration tables and downloads.
import { call, upload, download } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings } from '../state.js';
import { el, note, errorText, button, row, fileInput, fmt } from '../ui.js';
import { savePlotting } from '../plotprefs.js';
import { timeScale, timeOptions, timeAxis, timeSeries, seriesValue, readout, atTime } from '../plotkit.js';

const WINDOWS = { '1h': 3600, '8h': 8 * 3600, day: 86400, '3days': 3 * 86400, max: 0 };
let plotBox, plot = null, current, second, secondNote, calNote, dlNote, names, windowSel;
let visible = false, pending = false, rangeInputs, rangeNote, cursor;

// The temperature axis as the plotting section keeps it: automatic, or the
// stored range in kelvin.
function tempConf() {
  return (state.settings && state.settings.plotting && state.settings.plotting.temperaturePlotSettings) || {};
}
function tempRange() {
  const c = tempConf();
  const lo = Number(c.yscales_min_temp), hi = Number(c.yscales_max_temp);
  return c.yscales_auto_temp === false && Number.isFinite(lo) && Number.isFinite(hi) && hi > lo ? [lo, hi] : null;
}
const hist = { 1: { t: [], v: [] }, 2: { t: [], v: [] } };
const MAX = 250000;

async function loadHistory() {
  try {
    const h = await call('getTemperature');
    for (const id of [1, 2]) {
      const d = h && h[String(id)];
      hist[id].t = (d && d.time) || [];
      hist[id].v = (d && d.temperature) || [];
    }
    schedule();
  } catch (e) {
    current.textContent = errorText(e);
  }
}

async function loadNames() {
  try {
    const n = await call('getCalibrationFileNames');
    names.textContent = `Calibration tables: sensor 1 "${n.sensor1}", sensor 2 "${n.sensor2}"`;
  } catch (e) { names.textContent = `Calibration tables: ${errorText(e)}`; }
}

function onUpdate(params) {
  if (!params || !Array.isArray(params.temperatures)) return;
  for (const s of params.temperatures) {
    for (const id of [1, 2]) {
      const d = s[String(id)];
      if (!d) continue;
      hist[id].t.push(s.time);
      hist[id].v.push(d.temperature);
      if (hist[id].t.length > MAX) { hist[id].t.splice(0, hist[id].t.length - MAX); hist[id].v.splice(0, hist[id].v.length - MAX); }
    }
  }
  schedule();
}

function schedule() {
  if (pending || !visible) return;
  pending = true;
  requestAnimationFrame(draw);
}

function draw() {
  pending = false;
  const en2 = secondEnabled();
  const range = tempRange();
  const key = `${en2} ${range}`;
  if (!plot || plot._key !== key) {
    plot && plot.destroy();
    if (cursor) cursor.box.remove();
    cursor = readout('temperature-readout', 'K', atTime);
    plot = new uPlot({
      width: Math.max(320, plotBox.clientWidth || 800), height: 320,
      ...timeOptions,
      hooks: cursor.hooks,
      scales: { x: timeScale, ...(range ? { y: { range: () => range } } : {}) },
      axes: [timeAxis(), { label: 'temperature (K)', size: 60 }],
      series: [timeSeries(), { label: 'sensor 1', stroke: '#b03a2e', width: 1.5, value: seriesValue },
        ...(en2 ? [{ label: 'sensor 2', stroke: '#1f618d', width: 1.5, value: seriesValue }] : [])],
    }, [[], [], ...(en2 ? [[]] : [])], plotBox);
    plotBox.after(cursor.box);
    plot._key = key;
  }
  // Sensor 2 shares sensor 1's time axis (both come from the same report).
  const t = hist[1].t;
  const win = WINDOWS[windowSel.value] || 0;
  let from = 0;
  if (win && t.length) { const lim = t[t.length - 1] - win; while (from < t.length && t[from] < lim) from++; }
  const data = [t.slice(from), hist[1].v.slice(from)];
  if (en2) {
    const off = hist[2].t.length - t.length;
    data.push(t.slice(from).map((_, i) => { const j = from + i + off; return j >= 0 ? hist[2].v[j] : null; }));
  }
  plot.setData(data);
  const last = (id) => (hist[id].v.length ? `${fmt(hist[id].v[hist[id].v.length - 1], 5)} K` : 'no reading');
  current.textContent = `Sensor 1: ${last(1)}` + (en2 ? `   Sensor 2: ${last(2)}` : '');
}

function secondEnabled() {
  return !!(state.settings && state.settings.temperature && state.settings.temperature.secondSensor);
}

export function mount(root) {
  secondNote = note(); calNote = note(); dlNote = note();
  plotBox = el('div', { class: 'plot', id: 'temperature-plot' });
  current = el('div', { class: 'big', id: 'temperature-now' });
  names = el('div', { class: 'muted', id: 'calibration-names' });
  second = el('input', { type: 'checkbox', id: 'second-sensor' });
  second.addEventListener('change', async () => {
    secondNote.clear();
    try {
      const r = await call('setSecondSensorEnabled', { value: second.checked });
      // The flag is part of the settings; read them again so every panel agrees.
      second.checked = !!(r && r.value);
      await setSettings();
      loadHistory();
    } catch (e) { secondNote.show(errorText(e)); }
  });
  windowSel = el('select', { id: 'temperature-window' }, Object.keys(WINDOWS).map((k) => el('option', { value: k, text: k })));
  windowSel.addEventListener('change', async () => {
    schedule();
    try { await setSettings({ plotting: { temperaturePlotSettings: { time_window: windowSel.value } } }); } catch (e) { secondNote.show(errorText(e)); }
  });
  const calId = el('select', { id: 'calibration-id' }, el('option', { value: '1', text: 'sensor 1' }), el('option', { value: '2', text: 'sensor 2' }));
  const calFile = fileInput('.txt', async (file) => {
    calNote.clear();
    try { await upload('calibration', file, `id=${calId.value}`); calNote.show(`table of sensor ${calId.value} replaced by ${file.name}`, 'ok'); loadNames(); } catch (e) { calNote.show(errorText(e)); }
  });
  calFile.id = 'calibration-file';
  rangeNote = note();
  rangeInputs = { auto: el('input', { type: 'checkbox', id: 'temperature-auto' }),
    min: el('input', { type: 'number', step: 'any', id: 'temperature-min' }), max: el('input', { type: 'number', step: 'any', id: 'temperature-max' }) };
  rangeInputs.auto.addEventListener('change', () => savePlotting({ temperaturePlotSettings: { yscales_auto_temp: rangeInputs.auto.checked } }, rangeNote));
  for (const [k, field] of [['min', 'yscales_min_temp'], ['max', 'yscales_max_temp']]) {
    rangeInputs[k].addEventListener('change', () => {
      const v = Number(rangeInputs[k].value);
      if (rangeInputs[k].value === '' || !Number.isFinite(v)) { rangeNote.show('enter a number'); return; }
      savePlotting({ temperaturePlotSettings: { [field]: v } }, rangeNote);
    });
  }
  const dlId = el('select', {}, el('option', { value: '1', text: 'sensor 1' }), el('option', { value: '2', text: 'sensor 2' }));
  const dl = async (type, query) => { dlNote.clear(); const err = await download(type, query); if (err) dlNote.show(err); };
  root.append(
    el('h2', { text: 'Temperatures' }),
    current,
    el('div', { class: 'toolbar' }, row('Second sensor', second), secondNote, row('Show', windowSel), button('Reload history', loadHistory)),
    plotBox,
    el('div', { class: 'toolbar' }, row('Automatic temperature axis', rangeInputs.auto), row('from (K)', rangeInputs.min), row('to (K)', rangeInputs.max), rangeNote),
    el('div', { class: 'box' }, el('h3', { text: 'Calibration' }), names,
      el('div', { class: 'toolbar' }, row('Table of', calId), el('span', { text: 'Upload (.txt, temperature and voltage per line):' }), calFile, calNote),
      el('div', { class: 'toolbar' }, button('Download table of sensor 1', () => dl('calibration', { id: 1 }), { id: 'calibration-download-1' }),
        button('Download table of sensor 2', () => dl('calibration', { id: 2 })))),
    el('div', { class: 'box' }, el('h3', { text: 'History download' }),
      el('div', { class: 'toolbar' }, row('Sensor', dlId),
        ['json', 'txt', 'csv'].map((f) => button(f.toUpperCase(), () => dl('temperature', { id: dlId.value, filetype: f }))), dlNote)));
  on('notification:updateMCUs', onUpdate);
  let loaded = false;
  on('settings', (s) => {
    second.checked = secondEnabled();
    const w = s.plotting && s.plotting.temperaturePlotSettings && s.plotting.temperaturePlotSettings.time_window;
    if (w && document.activeElement !== windowSel) windowSel.value = w;
    const c = tempConf();
    rangeInputs.auto.checked = c.yscales_auto_temp !== false;
    for (const [k, field] of [['min', 'yscales_min_temp'], ['max', 'yscales_max_temp']]) {
      if (document.activeElement !== rangeInputs[k]) rangeInputs[k].value = c[field] ?? '';
      rangeInputs[k].disabled = rangeInputs.auto.checked;
    }
    if (!loaded) { loaded = true; loadHistory(); loadNames(); }
    schedule();
  });
  on('reconnected', () => { loadHistory(); loadNames(); });
}

export { setVisible as visible };
function setVisible(v) {
  visible = v;
  if (v) {
    if (plot) plot.setSize({ width: Math.max(320, plotBox.clientWidth), height: 320 });
    schedule();
  }
}
