// IV sweeps: start on selected channels, live curves from the IV frames,
// stop, exports through the download routes and the IV download settings.
// While shown, the panel asks once a second whether a sweep runs and which
// channels sweep (commanded status 2, or 10 for a sweep about to start);
// when a sweep ends and "Download after a sweep" is on, the export follows.
import { call, download } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings } from '../state.js';
import { el, note, errorText, button, row, parseRanks, fmt } from '../ui.js';
import { IV, decodeIv } from '../frames.js';
import { plotConf, yRange, plotOptions, confKey } from '../plotprefs.js';
import { readout, seriesValue } from '../plotkit.js';

let ranksInput, startIn, stopIn, stepIn, intIn, startNote, exportNote, prefNote, statusEl;
let countsBox, monitorBox, countsPlot = null, monitorPlot = null, countsOptions, monitorOptions, legendBox, sweepingEl;
let countsReadout, monitorReadout;
// What the last status poll found: {running, ranks} (null before any).
const sweep = { running: false, ranks: [], wasRunning: false, polling: false };
const SWEEPING = new Set([2, 10]);

// The IV plots' legend, on or off: the settings keep one legend switch for
// the Live plot only, so this one is kept by the browser.
const LEGEND_KEY = 'quillon.ivLegend';
function ivLegend() {
  try { return localStorage.getItem(LEGEND_KEY) !== 'off'; } catch { return true; }
}
let visible = false, pending = false;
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
  const key = ranks.join(',') + confKey('IVCounts', 'IVVoltage', ivLegend());
  if (!countsPlot || countsPlot._ranks !== key) {
    countsPlot && countsPlot.destroy();
    monitorPlot && monitorPlot.destroy();
    for (const r of [countsReadout, monitorReadout]) if (r) r.box.remove();
    countsReadout = readout('iv-counts-readout', 'Hz', atBias);
    monitorReadout = readout('iv-monitor-readout', 'V', atBias);
    countsPlot = makePlot(countsBox, ranks, 'count rate (Hz)', countsReadout);
    monitorPlot = makePlot(monitorBox, ranks, 'monitor voltage (V)', monitorReadout);
    countsBox.after(countsReadout.box);
    monitorBox.after(monitorReadout.box);
    countsPlot._ranks = key;
  }
  countsPlot.setData([x, ...cs]);
  monitorPlot.setData([x, ...ms]);
  statusEl.dataset.points = String(x.length);
}

const atBias = (x) => `${fmt(x, 5)} µA`;

function makePlot(box, ranks, label, cursor) {
  const conf = plotConf(label.startsWith('count') ? 'IVCounts' : 'IVVoltage');
  const range = yRange(conf, null);
  return new uPlot({
    width: Math.max(320, box.clientWidth || 600), height: 280,
    legend: { show: ivLegend() },
    hooks: cursor.hooks,
    scales: { x: { time: false }, y: { ...(conf.ylog ? { distr: 3 } : {}), ...(range ? { range } : {}) } },
    axes: [{ label: 'bias current (µA)', grid: { show: !!conf.x_grid } }, { label, size: 70, grid: { show: !!conf.y_grid } }],
    series: [{ label: 'µA' }, ...ranks.map((r, i) => ({ label: `ch ${r}`, stroke: colour(i), width: 1.5, spanGaps: true, points: { size: 4 }, value: seriesValue }))],
  }, [[], ...ranks.map(() => [])], box);
}

// One status poll: whether a sweep runs and on which channels; a sweep
// that has just ended brings the automatic download when it is chosen.
async function pollStatus() {
  if (sweep.polling) return;
  sweep.polling = true;
  try {
    const [running, chans] = await Promise.all([call('ivStatus'), call('getChannels').catch(() => null)]);
    sweep.running = !!running;
    if (chans) sweep.ranks = Object.keys(chans).filter((r) => SWEEPING.has(chans[r].cuStatus)).map(Number).sort((a, b) => a - b);
    renderStatus();
    const d = state.settings && state.settings.frontend && state.settings.frontend.ivDownloadSettings;
    if (sweep.wasRunning && !sweep.running && d && d.autoDownload) exportAs(d.dataType === 'hdf5' ? 'hdf5' : 'json');
    sweep.wasRunning = sweep.running;
  } catch (e) {
    statusEl.textContent = errorText(e);
  } finally {
    sweep.polling = false;
  }
}

function renderStatus() {
  statusEl.textContent = sweep.running ? 'A sweep is running.' : 'No sweep is running.';
  statusEl.dataset.running = sweep.running ? 'true' : 'false';
  sweepingEl.textContent = sweep.ranks.length ? `Sweeping: channel${sweep.ranks.length > 1 ? 's' : ''} ${compactRanks(sweep.ranks)}` : '';
  sweepingEl.dataset.ranks = sweep.ranks.join(',');
}

// [1, 2, 3, 5] → "1-3, 5".
function compactRanks(ranks) {
  const out = [];
  for (let i = 0; i < ranks.length; i++) {
    let j = i;
    while (j + 1 < ranks.length && ranks[j + 1] === ranks[j] + 1) j++;
    out.push(j > i ? `${ranks[i]}-${ranks[j]}` : String(ranks[i]));
    i = j;
  }
  return out.join(', ');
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
  legendBox.checked = ivLegend();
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
  sweepingEl = el('span', { id: 'iv-sweeping', class: 'big' });
  legendBox = el('input', { type: 'checkbox', id: 'iv-legend', checked: ivLegend() });
  legendBox.addEventListener('change', () => {
    try { localStorage.setItem(LEGEND_KEY, legendBox.checked ? 'on' : 'off'); } catch { /* private window: this page only */ }
    schedule();
  });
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
      startNote, statusEl, sweepingEl),
    el('div', { class: 'plots' }, countsBox, monitorBox),
    el('div', { class: 'toolbar' }, row('Legend', legendBox)),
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
  setInterval(() => { if (visible) pollStatus(); }, 1000);
}

export { setVisible as visible };
function setVisible(v) {
  visible = v;
  if (v) { if (countsPlot) { countsPlot.setSize({ width: countsBox.clientWidth, height: 280 }); monitorPlot.setSize({ width: monitorBox.clientWidth, height: 280 }); } schedule(); pollStatus(); }
}
