// IV sweeps: start on selected channels, live curves from the IV frames,
// stop, exports through the download routes and the IV download settings.
// While shown, the panel asks once a second whether a sweep runs and which
// channels sweep (commanded status 2, or 10 for a sweep about to start);
// when a sweep ends and "Download after a sweep" is on, the export follows.
//
// What the panel knows is in `view`; new points and settings mark the plots
// for a redraw through invalidate().
import { call, download } from '../api.js';
import { on } from '../streams.js';
import { setting, setSettings } from '../state.js';
import { el, note, act, errorText, button, row, parseRanks, fmt, poller } from '../ui.js';
import { IV, decodeIv } from '../frames.js';
import { plotConf, yRange, plotOptions, confKey } from '../plotprefs.js';
import { readout, seriesValue } from '../plotkit.js';

const view = {
  shown: false,
  pending: false, // a redraw is asked for
  curves: new Map(), // rank → {id, points: Map(biasKey → {biasUA, counts, monitorV})}
  plots: null, // {key, counts, monitor, countsReadout, monitorReadout}
  running: false, // what the last status poll found
  wasRunning: false,
  ranks: [], // the channels sweeping
  startedAt: -Infinity, // when this page last started a sweep (performance.now())
};
const dom = { prefs: {} }; // the panel's elements, made once by mount()
const SWEEPING = new Set([2, 10]);
const POLL_MS = 1000;

// The IV plots' legend, on or off: the settings keep one legend switch for
// the Live plot only, so this one is kept by the browser.
const LEGEND_KEY = 'quillon.ivLegend';
function ivLegend() {
  try { return localStorage.getItem(LEGEND_KEY) !== 'off'; } catch { return true; }
}

function onFrame(frame) {
  if (frame.getUint8(0) !== IV) return;
  const pts = decodeIv(frame);
  if (!pts) return;
  for (const p of pts) {
    let c = view.curves.get(p.rank);
    if (!c || c.id !== p.id) { c = { id: p.id, points: new Map() }; view.curves.set(p.rank, c); }
    const biasUA = p.biasI * 1e6;
    c.points.set(biasUA.toFixed(4), { biasUA, counts: p.counts / Math.max(1, p.intSize) * 100, monitorV: p.monitorV });
  }
  invalidate();
}

function invalidate() {
  if (view.pending || !view.shown) return;
  view.pending = true;
  requestAnimationFrame(draw);
}

// Both plots share one x axis: the union of the bias currents of all curves.
function draw() {
  view.pending = false;
  const { curves } = view;
  const ranks = [...curves.keys()].sort((a, b) => a - b);
  const keys = new Map();
  for (const r of ranks) for (const [k, p] of curves.get(r).points) keys.set(k, p.biasUA);
  const xs = [...keys.entries()].sort((a, b) => a[1] - b[1]);
  const x = xs.map(([, v]) => v);
  const cs = ranks.map((r) => xs.map(([k]) => { const p = curves.get(r).points.get(k); return p ? p.counts : null; }));
  const ms = ranks.map((r) => xs.map(([k]) => { const p = curves.get(r).points.get(k); return p ? p.monitorV : null; }));
  // Rebuilt for another set of channels or other plot options.
  const key = ranks.join(',') + confKey('IVCounts', 'IVVoltage', ivLegend());
  if (!view.plots || view.plots.key !== key) {
    if (view.plots) {
      view.plots.counts.destroy();
      view.plots.monitor.destroy();
      view.plots.countsReadout.box.remove();
      view.plots.monitorReadout.box.remove();
    }
    const countsReadout = readout('iv-counts-readout', 'Hz', atBias);
    const monitorReadout = readout('iv-monitor-readout', 'V', atBias);
    view.plots = { key, countsReadout, monitorReadout,
      counts: makePlot(dom.countsBox, ranks, 'count rate (Hz)', countsReadout),
      monitor: makePlot(dom.monitorBox, ranks, 'monitor voltage (V)', monitorReadout) };
    dom.countsBox.after(countsReadout.box);
    dom.monitorBox.after(monitorReadout.box);
  }
  view.plots.counts.setData([x, ...cs]);
  view.plots.monitor.setData([x, ...ms]);
  dom.statusEl.dataset.points = String(x.length);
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
    series: [{ label: 'µA' }, ...ranks.map((r) => ({ label: `ch ${r}`, stroke: rankColour(r), width: 1.5, spanGaps: true, points: { size: 4 }, value: seriesValue }))],
  }, [[], ...ranks.map(() => [])], box);
}

// A channel's curve keeps its colour whichever other curves are shown:
// the hue follows the rank (golden-angle steps keep neighbours apart).
function rankColour(rank) {
  return `hsl(${Math.round((rank * 137.508) % 360)}, 70%, 42%)`;
}

// The status poll, once a second while the panel is shown: whether a sweep
// runs and on which channels; a sweep that has just ended brings the
// automatic download when it is chosen. A note that a sweep was started
// goes once the poll finds no sweep any more.
const poll = poller(async (sent) => {
  try {
    const [running, chans] = await Promise.all([call('ivStatus'), call('getChannels').catch(() => null)]);
    view.running = !!running;
    if (chans) view.ranks = Object.keys(chans).filter((r) => SWEEPING.has(chans[r].cuStatus)).map(Number).sort((a, b) => a - b);
    if (sent > view.startedAt && !view.running && !view.ranks.length && dom.startNote.classList.contains('ok')) dom.startNote.clear();
    renderStatus();
    const d = setting('frontend', 'ivDownloadSettings');
    if (view.wasRunning && !view.running && d && d.autoDownload) exportAs(d.dataType === 'hdf5' ? 'hdf5' : 'json');
    view.wasRunning = view.running;
  } catch (e) {
    dom.statusEl.textContent = errorText(e);
  }
}, POLL_MS, () => view.shown);

function renderStatus() {
  const { ranks } = view;
  dom.statusEl.textContent = view.running ? 'A sweep is running.' : 'No sweep is running.';
  dom.statusEl.dataset.running = view.running ? 'true' : 'false';
  dom.sweepingEl.textContent = ranks.length ? `Sweeping: channel${ranks.length > 1 ? 's' : ''} ${compactRanks(ranks)}` : '';
  dom.sweepingEl.dataset.ranks = ranks.join(',');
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
  const n = dom.startNote;
  n.clear();
  let ranks;
  try { ranks = parseRanks(dom.ranksInput.value); } catch (e) { n.show(e.message); return; }
  if (!ranks.length) { n.show('enter the channels to sweep'); return; }
  const nums = [dom.startIn, dom.stopIn, dom.stepIn, dom.intIn].map((i) => Number(i.value));
  if (nums.some((v) => !Number.isFinite(v))) { n.show('enter numbers for start, stop, step and time'); return; }
  const [start, stop, step, intTime] = nums;
  for (const r of ranks) view.curves.delete(r);
  let started = false;
  await act(n, async () => {
    await call('startIV', { ranks, start, stop, step, intTime: Math.trunc(intTime) });
    started = true;
  }, `sweep started on channel${ranks.length > 1 ? 's' : ''} ${compactRanks(ranks)}`);
  if (!started) return;
  view.startedAt = performance.now();
  // Remember the range as the interface's IV preferences.
  setSettings({ frontend: { ivConfig: { start, stop, step } } }).catch(() => {});
  poll.now();
}

// The one path from the settings to the panel.
function render() {
  const f = setting('frontend');
  if (!f) return;
  dom.countsOptions.render();
  dom.monitorOptions.render();
  dom.legendBox.checked = ivLegend();
  invalidate();
  const c = f.ivConfig || {};
  for (const [input, v] of [[dom.startIn, c.start], [dom.stopIn, c.stop], [dom.stepIn, c.step]]) {
    if (document.activeElement !== input && v !== undefined && input.dataset.touched !== 'yes') input.value = fmt(v);
  }
  const ivIntTime = setting('backend', 'ivIntTime');
  if (document.activeElement !== dom.intIn && dom.intIn.dataset.touched !== 'yes' && ivIntTime) dom.intIn.value = ivIntTime;
  const d = f.ivDownloadSettings || {};
  const p = dom.prefs;
  for (const k of ['filename', 'extraDetails']) if (document.activeElement !== p[k]) p[k].value = d[k] ?? '';
  p.dataType.value = d.dataType || 'json';
  p.timestampInFilename.checked = !!d.timestampInFilename;
  p.autoDownload.checked = !!d.autoDownload;
}

const exportAs = (filetype) => act(dom.exportNote, () => download('iv', { filetype }));

export function mount(root) {
  const startNote = dom.startNote = note();
  dom.exportNote = note();
  const prefNote = note();
  dom.ranksInput = el('input', { id: 'iv-ranks', type: 'text', value: '1', size: 12, placeholder: 'e.g. 1-4, 7' });
  const num = (id) => { const i = el('input', { id, type: 'number', step: 'any', size: 7 }); i.addEventListener('input', () => { i.dataset.touched = 'yes'; }); return i; };
  dom.startIn = num('iv-start'); dom.stopIn = num('iv-stop'); dom.stepIn = num('iv-step'); dom.intIn = num('iv-int');
  dom.statusEl = el('span', { id: 'iv-status', class: 'muted', text: '' });
  dom.sweepingEl = el('span', { id: 'iv-sweeping', class: 'big' });
  const legendBox = dom.legendBox = el('input', { type: 'checkbox', id: 'iv-legend', checked: ivLegend() });
  legendBox.addEventListener('change', () => {
    try { localStorage.setItem(LEGEND_KEY, legendBox.checked ? 'on' : 'off'); } catch { /* private window: this page only */ }
    invalidate();
  });
  dom.countsBox = el('div', { class: 'plot', id: 'iv-counts' });
  dom.monitorBox = el('div', { class: 'plot', id: 'iv-monitor' });
  dom.countsOptions = plotOptions('IVCounts', 'iv-counts-opt');
  dom.monitorOptions = plotOptions('IVVoltage', 'iv-voltage-opt');
  const p = dom.prefs;
  p.filename = el('input', { type: 'text', size: 12 });
  p.extraDetails = el('input', { type: 'text', size: 24 });
  p.dataType = el('select', {}, el('option', { value: 'json', text: 'JSON' }), el('option', { value: 'hdf5', text: 'HDF5' }));
  p.timestampInFilename = el('input', { type: 'checkbox' });
  p.autoDownload = el('input', { type: 'checkbox' });
  for (const [k, i] of Object.entries(p)) {
    i.addEventListener('change', () => act(prefNote, () => setSettings({ frontend: { ivDownloadSettings: { [k]: i.type === 'checkbox' ? i.checked : i.value } } })));
  }
  root.append(
    el('h2', { text: 'IV sweeps' }),
    el('div', { class: 'toolbar' },
      row('Channels', dom.ranksInput), row('Start (µA)', dom.startIn), row('Stop (µA)', dom.stopIn), row('Step (µA)', dom.stepIn), row('Time per step (ms)', dom.intIn)),
    el('div', { class: 'toolbar' },
      button('Start sweep', startSweep, { id: 'iv-start-btn' }),
      button('Stop all sweeps', () => act(startNote, () => call('stopIV'), 'sweeps stopped').then(poll.now), { id: 'iv-stop-btn' }),
      button('Clear curves', () => { view.curves.clear(); invalidate(); }),
      startNote, dom.statusEl, dom.sweepingEl),
    el('div', { class: 'plots' }, dom.countsBox, dom.monitorBox),
    el('div', { class: 'toolbar' }, row('Legend', legendBox)),
    el('details', { id: 'iv-options' }, el('summary', { text: 'Plot options' }),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Count rate:' }), dom.countsOptions),
      el('div', { class: 'toolbar' }, el('span', { class: 'lbl', text: 'Monitor voltage:' }), dom.monitorOptions)),
    el('div', { class: 'box' }, el('h3', { text: 'Export the latest sweep of every channel' }),
      el('div', { class: 'toolbar' },
        button('JSON', () => exportAs('json'), { id: 'iv-export-json' }),
        button('HDF5', () => exportAs('hdf5'), { id: 'iv-export-hdf5' }),
        button('Raw', () => exportAs('raw'), { id: 'iv-export-raw' }), dom.exportNote),
      el('div', { class: 'toolbar' },
        row('File name', p.filename), row('Comment', p.extraDetails),
        row('Time stamp in name', p.timestampInFilename), row('Format', p.dataType),
        row('Download after a sweep', p.autoDownload), prefNote)));
  on('frame', onFrame);
  on('settings', render);
}

export { setVisible as visible };
function setVisible(v) {
  view.shown = v;
  if (!v) return;
  if (view.plots) {
    view.plots.counts.setSize({ width: dom.countsBox.clientWidth, height: 280 });
    view.plots.monitor.setSize({ width: dom.monitorBox.clientWidth, height: 280 });
  }
  invalidate();
  poll();
}
