// IV sweeps: start on selected channels, live curves from the IV frames,
// stop, exports through the download routes and the IV download settings.
import { call, download } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings } from '../state.js';
import { el, note, errorText, button, row, parseRanks, fmt } from '../ui.js';
import { IV, decodeIv } from '../frames.js';
import { plotConf, plotFlag, yRange, plotOptions, confKey } from '../plotprefs.js';

let ranksInput, startIn, stopIn, stepIn, intIn, startNote, exportNote, prefNote, statusEl;
let countsBox, monitorBox, countsPlot = null, monitorPlot = null, countsOptions, monitorOptions;
let visible = false, pending = false, pollTimer = null;
// rank → {id, points: Map(biasKey → {biasUA, counts, monitorV})}
const curves = new Map();

function colour(i) { return `hsl(${(i * 137) % 360}, 70%, 40%)`; }

function onFrame(view) {
  if (view.getUint8(0) !== IV) return;
  const pts = decodeIv(view);
  if (!pts) return;
  for (const p of pts) {
    let c = curves.get(p.rank);
    if (!c || c.id !== p.id) { c = { id: p.id, points: new Map() }; curves.set(p.rank, c); }
    const biasUA = p.biasI * 1e6;
    c.points.set(biasUA.toFixed(4), { biasUA, counts: p.counts / Math.max(1, p.intSize) * 100, monitorV: p.monitorV });
  }
  schedule();
}

function schedule() {
  if (pending || !visible) return;
  pending = true;
  requestAnimationFrame(draw);
}

// Both plots share one x axis: the union of the bias currents of all curves.
function draw() {
  pending = false;
  const ranks = [...curves.keys()].sort((a, b) => a - b);
  const keys = new Map();
  for (const r of ranks) for (const [k, p] of curves.get(r).points) keys.set(k, p.biasUA);
  const xs = [...keys.entries()].sort((a, b) => a[1] - b[1]);
  const x = xs.map(([, v]) => v);
  const cs = ranks.map((r) => xs.map(([k]) => { const p = curves.get(r).points.get(k); return p ? p.counts : null; }));
  const ms = ranks.map((r) => xs.map(([k]) => { const p = curves.get(r).points.get(k); return p ? p.monitorV : null; }));
  // Rebuilt for another set of channels or other plot options.
  const key = ranks.join(',') + confKey('IVCounts', 'IVVoltage', plotFlag('legend_enabled', false));
  if (!countsPlot || countsPlot._ranks !== key) {
    countsPlot && countsPlot.destroy();
    monitorPlot && monitorPlot.destroy();
    countsPlot = makePlot(countsBox, ranks, 'count rate (Hz)');
    monitorPlot = makePlot(monitorBox, ranks, 'monitor voltage (V)');
    countsPlot._ranks = key;
  }
  countsPlot.setData([x, ...cs]);
  monitorPlot.setData([x, ...ms]);
  statusEl.dataset.points = String(x.length);
}

function makePlot(box, ranks, label) {
  const conf = plotConf(label.startsWith('count') ? 'IVCounts' : 'IVVoltage');
  const range = yRange(conf, null);
  return new uPlot({
    width: Math.max(320, box.clientWidth || 600), height: 280,
    legend: { show: plotFlag('legend_enabled', false) },
    scales: { x: { time: false }, y: { ...(conf.ylog ? { distr: 3 } : {}), ...(range ? { range } : {}) } },
    axes: [{ label: 'bias current (µA)', grid: { show: !!conf.x_grid } }, { label, size: 70, grid: { show: !!conf.y_grid } }],
    series: [{ label: 'µA' }, ...ranks.map((r, i) => ({ label: `ch ${r}`, stroke: colour(i), width: 1.5, spanGaps: true, points: { size: 4 } }))],
  }, [[], ...ranks.map(() => [])], box);
}

async function pollStatus() {
  try {
    const running = await call('ivStatus');
    statusEl.textContent = running ? 'sweep running' : 'no sweep running';
    statusEl.dataset.running = running ? 'true' : 'false';
  } catch (e) {
    statusEl.textContent = errorText(e);
  }
}

async function startSweep() {
  startNote.clear();
  let ranks;
  try { ranks = parseRanks(ranksInput.value); } catch (e) { startNote.show(e.message); return; }
  if (!ranks.length) { startNote.show('enter the channels to sweep'); return; }
  const nums = [startIn, stopIn, stepIn, intIn].map((i) => Number(i.value));
  if (nums.some((v) => i_bad(v))) { startNote.show('enter numbers for start, stop, step and time'); return; }
  const [start, stop, step, intTime] = nums;
  for (const r of ranks) curves.delete(r);
  try {
    await call('startIV', { ranks, start, stop, step, intTime: Math.trunc(intTime) });
    startNote.show(`sweep started on channel ${ranks.join(', ')}`, 'ok');
  } catch (e) { startNote.show(errorText(e)); return; }
  // Remember the range as the interface's IV preferences.
  setSettings({ frontend: { ivConfig: { start, stop, step } } }).catch(() => {});
  pollStatus();
}
function i_bad(v) { return !Number.isFinite(v); }

function render() {
  const f = state.settings && state.settings.frontend;
  if (!f) return;
  countsOptions.render();
  monitorOptions.render();
  schedule();
  const c = f.ivConfig || {};
  for (const [input, v] of [[startIn, c.start], [stopIn, c.stop], [stepIn, c.step]]) {
    if (document.activeElement !== input && v !== undefined && input.dataset.touched !== 'yes') input.value = fmt(v);
  }
  const b = state.settings.backend || {};
  if (document.activeElement !== intIn && intIn.dataset.touched !== 'yes' && b.ivIntTime) intIn.value = b.ivIntTime;
  const d = f.ivDownloadSettings || {};
  prefInputs.filename.value = document.activeElement === prefInputs.filename ? prefInputs.filename.value : (d.filename ?? '');
  prefInputs.extraDetails.value = document.activeElement === prefInputs.extraDetails ? prefInputs.extraDetails.value : (d.extraDetails ?? '');
  prefInputs.dataType.value = d.dataType || 'json';
  prefInputs.timestampInFilename.checked = !!d.timestampInFilename;
  prefInputs.autoDownload.checked = !!d.autoDownload;
}

const prefInputs = {};
async function savePref(key, value) {
  prefNote.clear();
  try { await setSettings({ frontend: { ivDownloadSettings: { [key]: value } } }); } catch (e) { prefNote.show(errorText(e)); }
}

async function exportAs(filetype) {
  exportNote.clear();
  const err = await download('iv', { filetype });
  if (err) exportNote.show(err);
}

export function mount(root) {
  startNote = note(); exportNote = note(); prefNote = note();
  ranksInput = el('input', { id: 'iv-ranks', type: 'text', value: '1', size: 12, placeholder: 'e.g. 1-4, 7' });
  const num = (id) => { const i = el('input', { id, type: 'number', step: 'any', size: 7 }); i.addEventListener('input', () => { i.dataset.touched = 'yes'; }); return i; };
  startIn = num('iv-start'); stopIn = num('iv-stop'); stepIn = num('iv-step'); intIn = num('iv-int');
  statusEl = el('span', { id: 'iv-status', class: 'muted', text: '' });
  countsBox = el('div', { class: 'plot', id: 'iv-counts' });
  monitorBox = el('div', { class: 'plot', id: 'iv-monitor' });
  countsOptions = plotOptions('IVCounts', 'iv-counts-opt');
  monitorOptions = plotOptions('IVVoltage', 'iv-voltage-opt');
  prefInputs.filename = el('input', { type: 'text', size: 12 });
  prefInputs.extraDetails = el('input', { type: 'text', size: 24 });
  prefInputs.dataType = el('select', {}, el('option', { value: 'json', text: 'JSON' }), el('option', { value: 'hdf5', text: 'HDF5' }));
  prefInputs.timestampInFilename = el('input', { type: 'checkbox' });
  prefInputs.autoDownload = el('input', { type: 'checkbox' });
  for (const [k, i] of Object.entries(prefInputs)) {
    i.addEventListener('change', () => savePref(k, i.type === 'checkbox' ? i.checked : i.value));
  }
  root.append(
    el('h2', { text: 'IV sweeps' }),
    el('div', { class: 'toolbar' },
      row('Channels', ranksInput), row('Start (µA)', startIn), row('Stop (µA)', stopIn), row('Step (µA)', stepIn), row('Time per step (ms)', intIn)),
    el('div', { class: 'toolbar' },
      button('Start sweep', startSweep, { id: 'iv-start-btn' }),
      button('Stop all sweeps', async () => { try { await call('stopIV'); startNote.show('sweeps stopped', 'ok'); } catch (e) { startNote.show(errorText(e)); } pollStatus(); }, { id: 'iv-stop-btn' }),
      button('Clear curves', () => { curves.clear(); schedule(); }),
      startNote, statusEl),
    el('div', { class: 'plots' }, countsBox, monitorBox),
    el('details', { id: 'iv-options' }, el('summary', { text: 'Plot options' }),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Count rate:' }), countsOptions),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Monitor voltage:' }), monitorOptions)),
    el('div', { class: 'box' }, el('h3', { text: 'Export the latest sweep of every channel' }),
      el('div', { class: 'toolbar' },
        button('JSON', () => exportAs('json'), { id: 'iv-export-json' }),
        button('HDF5', () => exportAs('hdf5'), { id: 'iv-export-hdf5' }),
        button('Raw', () => exportAs('raw'), { id: 'iv-export-raw' }), exportNote),
      el('div', { class: 'toolbar' },
        row('File name', prefInputs.filename), row('Comment', prefInputs.extraDetails),
        row('Time stamp in name', prefInputs.timestampInFilename), row('Format', prefInputs.dataType),
        row('Download after a sweep', prefInputs.autoDownload), prefNote)));
  on('frame', onFrame);
  on('settings', render);
  let wasRunning = false;
  setInterval(() => {
    if (!visible) return;
    pollStatus().then(() => {
      const running = statusEl.dataset.running === 'true';
      const d = state.settings && state.settings.frontend && state.settings.frontend.ivDownloadSettings;
      if (wasRunning && !running && d && d.autoDownload) exportAs(d.dataType === 'hdf5' ? 'hdf5' : 'json');
      wasRunning = running;
    });
  }, 1000);
  pollTimer = true;
}

export { setVisible as visible };
function setVisible(v) {
  visible = v;
  if (v) { if (countsPlot) { countsPlot.setSize({ width: countsBox.clientWidth, height: 280 }); monitorPlot.setSize({ width: monitorBox.clientWidth, height: 280 }); } schedule(); pollStatus(); }
}
