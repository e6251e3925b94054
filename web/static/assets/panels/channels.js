// Channels: every channel's settings, editable per cell ("setSettings", so a
// refusal comes back with the server's reason, said in the page's words)
// and for a selection of channels at once (the per-channel setter methods);
// the channels, with what the boards report (status, power, firmware),
// kept current while the view is shown; the live rate beside bias and
// trigger, which step by arrow keys and buttons.
//
// All the panel knows is in `view`; render() is the one path that draws it.
import { call } from '../api.js';
import { on } from '../streams.js';
import { setting, setSettings, followChannels } from '../state.js';
import { COUNTS, decodeCounts } from '../frames.js';
import { el, note, fieldNote, button, fmtCompact } from '../ui.js';
import { field, rangeText, refusal } from '../words.js';

const GAINS = ['0.125', '0.25', '0.5', '1', '2', '4', '8', '16', '32', '64', '128'];
const STATUS = { 0: 'normal', 1: 'latched', 2: 'IV sweep', 3: 'IV stop', 10: 'IV start', 100: 'timed out', 200: 'off' };
// Statuses that need the user's eye: the row stands out.
const ALERT = new Set([1, 100, 200]);
// The rate column redraws at most this often.
const RATE_DRAW_MS = 250;

// Editable columns: key of the channel form, unit conversion between the
// form (A, V) and what the user types (µA, mV), the setter method that
// takes the user's unit for a selection of channels, and for bias and
// trigger the small and large step of the arrow keys and step buttons.
const COLUMNS = [
  { name: 'bias', title: 'Bias (µA)', key: 'biasI', toUser: (v) => v * 1e6, fromUser: (v) => v * 1e-6, setter: 'setBiasCurrent', step: [0.1, 1], unit: 'µA', min: 0 },
  { name: 'trigger', title: 'Trigger (mV)', key: 'triggerV', toUser: (v) => v * 1e3, fromUser: (v) => v / 1e3, setter: 'setTriggerVoltage', step: [1, 10], unit: 'mV' },
  { name: 'latch', title: 'Latch (mV)', key: 'latchV', toUser: (v) => v * 1e3, fromUser: (v) => v / 1e3, setter: 'setLatchingVoltage' },
  { name: 'unlatch', title: 'Unlatch (seq.)', key: 'unlatchT', int: true, setter: 'setUnlatchSequences' },
  { name: 'latchFLow', title: 'Latch f low (Hz)', key: 'latchFLow', setter: 'setLatchFrequencyLowerLimit' },
  { name: 'latchFHigh', title: 'Latch f high (Hz)', key: 'latchFHigh', setter: 'setLatchFrequencyUpperLimit' },
  { name: 'gain', title: 'Gain', key: 'pgaGain', gain: true, setter: 'setPgaGain' },
  { name: 'prescale', title: 'Prescale', key: 'prescale', int: true, setter: 'setPrescale' },
  { name: 'inverted', title: 'Inverted', key: 'inverted', bool: true },
];
const EDIT = Object.fromEntries(COLUMNS.map((c) => [c.name, c]));
// Shown columns in their order: board-reported state and the live rate
// first, then bias and trigger beside the rate, then the rest.
const ORDER = ['status', 'powered', 'rate', 'bias', 'trigger', 'latch', 'unlatch', 'latchFLow', 'latchFHigh', 'gain', 'prescale', 'inverted', 'firmware'];
const READONLY = {
  status: { title: 'Status' },
  powered: { title: 'Powered', get: (c) => (c.powered ? 'on' : 'off') },
  rate: { title: 'Rate (Hz)' },
  firmware: { title: 'Firmware', get: (c) => `${c.major ?? 0}.${c.minor ?? 0}` },
};
const TITLES = Object.fromEntries(ORDER.map((n) => [n, (EDIT[n] || READONLY[n]).title]));

const view = {
  shown: false,
  channels: null, // rank (text) → channel form, the newest the server sent
  pollError: '',
  rates: new Map(), // rank → {hz, status} of the newest count frame
  frameAt: 0, // when that frame came; 0: none yet
  windowMs: 0, // its integration window
  rowsKey: '',
  rows: new Map(), // rank → {tr, select, cells: {name: td}, fields: {name: field}}
  drawPending: false,
  lastRateDraw: 0,
};
let tbody, headRow, pollInfo;

function hidden() {
  const h = setting('frontend', 'hiddenColumns');
  return new Set(Array.isArray(h) ? h : []);
}

function inForce(col, c) {
  const v = c[col.key];
  return v === undefined || v === null ? null : v;
}

function userText(col, v) {
  if (v === null || v === undefined) return '';
  if (col.bool || col.gain) return v;
  return fmtCompact(col.toUser ? col.toUser(v) : v);
}

// Frames older than three windows (and at least 2 s) are not live any more.
function ratesStale(now) {
  return view.frameAt > 0 && now - view.frameAt > Math.max(3 * view.windowMs, 2000);
}

// The status to show: what the newest live frame reports when it is not
// "normal" (a board's latch is seen there first), else the commanded one.
function statusOf(rank, c, live) {
  const r = live ? view.rates.get(rank) : undefined;
  if (r && r.status !== 0) return r.status;
  return c.cuStatus ?? 0;
}

// Sends one value of one cell; a refusal is said beside the field, which
// then shows the value in force again.
async function commit(rank, col, userValue, f) {
  const value = col.fromUser ? col.fromUser(userValue) : userValue;
  try {
    await setSettings({ channels: { [rank]: { [col.key]: value } } });
    f.note.accepted();
  } catch (e) {
    const c = (view.channels && view.channels[String(rank)]) || {};
    f.note.refuse(refusal(e, field(col.key)), inForce(col, c));
  }
}

// What is wrong with a number for a whole-number column ('' when nothing):
// the setter methods would cut 1.5 to 1 or 300 to 44 without a word.
function wholeProblem(col, v) {
  if (!col.int) return '';
  const f = field(col.key);
  return Number.isInteger(v) && v >= f.min && v <= f.max ? '' : `${rangeText(f)} ${v} is not; the value in force is kept.`;
}

// Values of a field go out one at a time: steps made while a request is
// on its way are sent as one (the newest) when it returns.
async function send(rank, col, f) {
  if (f.busy) return;
  f.busy = true;
  while (f.target !== undefined) {
    const v = f.target;
    f.target = undefined;
    await commit(rank, col, v, f);
  }
  f.busy = false;
  render();
}

function enter(rank, col, f) {
  f.typed = false;
  let value;
  if (col.bool) value = f.input.checked;
  else if (col.gain) value = f.input.value;
  else {
    const t = f.input.value.trim();
    if (t === '' || !Number.isFinite(Number(t))) {
      const c = (view.channels && view.channels[String(rank)]) || {};
      f.note.refuse(`"${t}" is not a number; the value in force is kept.`, inForce(col, c));
      render();
      return;
    }
    value = Number(t);
    const wrong = wholeProblem(col, value);
    if (wrong) {
      const c = (view.channels && view.channels[String(rank)]) || {};
      f.note.refuse(wrong, inForce(col, c));
      render();
      return;
    }
  }
  f.target = value;
  send(rank, col, f);
}

function step(rank, col, f, dir, large) {
  const c = (view.channels && view.channels[String(rank)]) || {};
  let base = f.target ?? Number(f.input.value);
  if (!Number.isFinite(base)) base = col.toUser(inForce(col, c) ?? 0);
  let next = Number((base + dir * col.step[large ? 1 : 0]).toFixed(6));
  if (col.min !== undefined) next = Math.max(col.min, next);
  f.typed = false;
  f.input.value = fmtCompact(next);
  f.target = next;
  send(rank, col, f);
}

function stepTip(col) {
  const [s, l] = col.step;
  return `↑/↓ or ▴/▾: ±${s} ${col.unit}; Shift+↑/↓, PgUp/PgDn or Shift+click: ±${l} ${col.unit}`;
}

function buildField(rank, col) {
  let input;
  if (col.gain) input = el('select', {}, GAINS.map((g) => el('option', { value: g, text: g })));
  else if (col.bool) input = el('input', { type: 'checkbox' });
  else input = el('input', { type: 'text', inputmode: 'decimal', autocomplete: 'off' });
  input.dataset.rank = rank;
  input.dataset.field = col.name;
  const f = { input, note: fieldNote(), typed: false, busy: false, target: undefined };
  input.addEventListener('input', () => { f.typed = true; f.note.clear(); });
  input.addEventListener('change', () => enter(rank, col, f));
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { input.blur(); return; }
    if (!col.step) return;
    const dir = { ArrowUp: 1, ArrowDown: -1, PageUp: 1, PageDown: -1 }[ev.key];
    if (!dir) return;
    ev.preventDefault();
    step(rank, col, f, dir, ev.shiftKey || ev.key.startsWith('Page'));
  });
  if (!col.step) return { f, node: [input, f.note] };
  input.title = stepTip(col);
  const btn = (dir, text) => el('button', {
    type: 'button', class: 'step', tabindex: '-1', title: stepTip(col), 'data-step': dir > 0 ? 'up' : 'down',
    'aria-label': `${dir > 0 ? 'raise' : 'lower'} ${col.name} of channel ${rank}`,
    onclick: (ev) => step(rank, col, f, dir, ev.shiftKey),
  }, text);
  return { f, node: [el('span', { class: 'stepper' }, input, el('span', { class: 'steps' }, btn(1, '▴'), btn(-1, '▾'))), f.note] };
}

function buildRow(rank) {
  const r = { cells: {}, fields: {} };
  r.select = el('input', { type: 'checkbox', 'aria-label': `select channel ${rank}` });
  const tds = [el('td', {}, r.select), el('td', { class: 'num', text: String(rank) }), (r.cells.unit = el('td', {}))];
  for (const name of ORDER) {
    const col = EDIT[name];
    let td;
    if (col) {
      const { f, node } = buildField(rank, col);
      r.fields[name] = f;
      td = el('td', { 'data-col': name }, node);
    } else {
      td = el('td', { 'data-col': name, class: name === 'rate' ? 'num' : undefined });
    }
    r.cells[name] = td;
    tds.push(td);
  }
  r.tr = el('tr', { 'data-rank': rank }, tds);
  return r;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function render() {
  const chs = view.channels;
  if (!chs) return;
  const ranks = Object.keys(chs).map(Number).sort((a, b) => a - b);
  const key = ranks.join(',');
  if (key !== view.rowsKey) {
    view.rowsKey = key;
    view.rows.clear();
    tbody.replaceChildren();
    for (const rank of ranks) {
      const r = buildRow(rank);
      view.rows.set(rank, r);
      tbody.append(r.tr);
    }
  }
  const hide = hidden();
  for (const th of headRow.children) th.hidden = hide.has(th.dataset.col);
  const now = performance.now();
  const stale = ratesStale(now);
  const live = view.frameAt > 0 && !stale;
  for (const [rank, r] of view.rows) {
    const c = chs[String(rank)] || {};
    setText(r.cells.unit, `${c.mcuId ?? '?'} / ${c.cuId ?? '?'}`);
    for (const name of ORDER) r.cells[name].hidden = hide.has(name);
    for (const col of COLUMNS) {
      const f = r.fields[col.name];
      const v = inForce(col, c);
      f.note.follow(v);
      // A value on its way, or typed and not yet entered, stays in the field.
      if (f.busy || f.target !== undefined || (f.typed && document.activeElement === f.input)) continue;
      if (col.bool) f.input.checked = !!v;
      else {
        const text = userText(col, v);
        if (f.input.value !== text) f.input.value = text;
        f.input.title = col.step ? stepTip(col) : (typeof v === 'number' ? `${String(col.toUser ? col.toUser(v) : v)}` : '');
      }
    }
    const code = statusOf(rank, c, live);
    setText(r.cells.status, STATUS[code] ?? `code ${code}`);
    setText(r.cells.powered, READONLY.powered.get(c));
    setText(r.cells.firmware, READONLY.firmware.get(c));
    r.cells.status.classList.toggle('alert', ALERT.has(code));
    r.cells.powered.classList.toggle('alert', c.powered === false);
    r.tr.classList.toggle('alert', ALERT.has(code) || c.powered === false);
    const rate = view.rates.get(rank);
    setText(r.cells.rate, rate ? Math.round(rate.hz).toLocaleString('en-US').replace(/,/g, '\u202f') : '—');
    r.cells.rate.classList.toggle('stale', stale);
  }
  const age = view.frameAt ? Math.round((now - view.frameAt) / 1000) : 0;
  headRow.querySelector('th[data-col="rate"]').title = !view.frameAt ? 'No count frame yet: acquisition is off or has not started.'
    : stale ? `Not live: the last count frame came ${age} s ago.` : `Live: counts of the last ${view.windowMs} ms window, per second.`;
  setText(pollInfo, view.pollError ? `Board state not refreshed: ${view.pollError}` : '');
}

// Redraws soon (live rates at most every RATE_DRAW_MS), and only while shown.
function schedule() {
  if (view.drawPending || !view.shown) return;
  view.drawPending = true;
  requestAnimationFrame((t) => {
    const wait = RATE_DRAW_MS - (t - view.lastRateDraw);
    if (wait > 0) { setTimeout(() => { view.drawPending = false; schedule(); }, wait); return; }
    view.drawPending = false;
    view.lastRateDraw = t;
    render();
  });
}

// Frames are taken only while the view is shown; shown again, the rates
// read as old until the next frame.
function onFrame(dv) {
  if (!view.shown || dv.getUint8(0) !== COUNTS) return;
  const intSize = dv.byteLength >= 13 ? dv.getUint32(9, true) : 0;
  const windowS = (intSize || 1) * 0.01;
  const res = decodeCounts(dv, (status, rank, counts) => {
    const r = view.rates.get(rank);
    if (r) { r.hz = counts / windowS; r.status = status; } else view.rates.set(rank, { hz: counts / windowS, status });
  });
  if (!res) return;
  view.frameAt = performance.now();
  view.windowMs = res.intSize * 10;
  schedule();
}

// The channels are kept current while the view is shown.
const poll = followChannels(() => view.shown);

function selected() {
  return [...view.rows].filter(([, r]) => r.select.checked).map(([rank]) => rank);
}

// Applies one value to the selected channels with the field's setter, then
// asks for the settings (which tells the other browsers and schedules the
// save) and names the channels that kept their old value.
async function bulkApply(colName, text, n) {
  const col = EDIT[colName];
  const ranks = selected();
  if (!ranks.length) { n.show('Tick the channels to change first (the boxes on the left).'); return; }
  let value;
  if (col.gain) value = text;
  else {
    if (text.trim() === '' || !Number.isFinite(Number(text))) { n.show(`"${text.trim()}" is not a number.`); return; }
    value = Number(text);
    const wrong = wholeProblem(col, value);
    if (wrong) { n.show(wrong.replace('the value in force is kept', 'nothing was changed')); return; }
  }
  try {
    await call(col.setter, { ranks, value });
    await setSettings();
  } catch (e) {
    n.show(refusal(e, field(col.key)));
    return;
  }
  const kept = ranks.filter((rank) => {
    const c = view.channels[String(rank)] || {};
    if (col.gain) return c.pgaGain !== value;
    const got = col.toUser ? col.toUser(c[col.key]) : c[col.key];
    return Math.abs(got - value) > 1e-4 * Math.max(1, Math.abs(value));
  });
  if (kept.length === 1) n.show(`Channel ${kept[0]} kept its old value: the new one is outside the range it accepts.`);
  else if (kept.length) n.show(`Channels ${kept.join(', ')} kept their old values: the new one is outside the range they accept.`);
  else n.show(`Changed on ${ranks.length} channel${ranks.length > 1 ? 's' : ''}.`, 'ok');
}

async function toggleColumn(name, hide) {
  const h = hidden();
  if (hide) h.add(name); else h.delete(name);
  await setSettings({ frontend: { hiddenColumns: [...h] } }).catch(() => { /* shown by the next render */ });
}

export function visible(shown) {
  view.shown = shown;
  if (shown) { poll(); render(); }
}

export function mount(root) {
  const all = el('input', { type: 'checkbox', 'aria-label': 'select all channels' });
  all.addEventListener('change', () => { for (const r of view.rows.values()) r.select.checked = all.checked; });
  headRow = el('tr', {},
    el('th', {}, all), el('th', { text: 'Rank' }), el('th', { text: 'Rack / unit' }),
    ORDER.map((name) => el('th', { 'data-col': name, text: TITLES[name] })));
  tbody = el('tbody');
  pollInfo = el('span', { class: 'note error', role: 'status' });
  const bulkField = el('select', { id: 'bulk-field' }, COLUMNS.filter((c) => c.setter).map((c) => el('option', { value: c.name, text: c.title })));
  const bulkValue = el('input', { id: 'bulk-value', type: 'text', size: 8 });
  const bulkNote = note();
  const cols = el('details', { class: 'columns' }, el('summary', { text: 'Columns' }),
    ORDER.map((name) => {
      const cb = el('input', { type: 'checkbox', checked: true, id: `channels-column-${name}` });
      cb.addEventListener('change', () => toggleColumn(name, !cb.checked));
      on('settings', () => { cb.checked = !hidden().has(name); });
      return el('label', { class: 'inline' }, cb, TITLES[name]);
    }));
  root.append(
    el('h2', { text: 'Channels' }),
    el('div', { class: 'toolbar' },
      el('span', { text: 'Selected channels:' }), bulkField, bulkValue,
      button('Apply to selection', () => bulkApply(bulkField.value, bulkValue.value, bulkNote), { id: 'bulk-apply' }),
      bulkNote, cols, pollInfo),
    el('div', { class: 'scroll', id: 'channel-scroll' }, el('table', { class: 'grid', id: 'channel-table' }, el('thead', {}, headRow), tbody)));
  on('settings', (s) => {
    if (s && s.channels) view.channels = s.channels;
    render();
  });
  // Every refresh also redraws the rates, which turn old when frames stop.
  on('channels-polled', (failure) => {
    view.pollError = failure;
    if (view.shown) render();
  });
  on('frame', onFrame);
}
