// Channels: every channel's settings, editable per cell ("setSettings", so a
// refusal comes back with the server's text) and for a selection of
// channels at once (the per-channel setter methods).
import { call } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings, channelRanks } from '../state.js';
import { el, note, errorText, button, fmt } from '../ui.js';

const GAINS = ['0.125', '0.25', '0.5', '1', '2', '4', '8', '16', '32', '64', '128'];
const STATUS = { 0: 'normal', 1: 'latched', 2: 'IV sweep', 3: 'IV stop', 10: 'IV start', 100: 'timed out', 200: 'off' };

// Editable columns: key of the channel form, unit conversion between the
// form (A, V) and what the user types (µA, mV), and the setter method that
// takes the user's unit for a selection of channels.
const COLUMNS = [
  { name: 'bias', title: 'Bias (µA)', key: 'biasI', toUser: (v) => v * 1e6, fromUser: (v) => v * 1e-6, setter: 'setBiasCurrent' },
  { name: 'trigger', title: 'Trigger (mV)', key: 'triggerV', toUser: (v) => v * 1e3, fromUser: (v) => v / 1e3, setter: 'setTriggerVoltage' },
  { name: 'latch', title: 'Latch (mV)', key: 'latchV', toUser: (v) => v * 1e3, fromUser: (v) => v / 1e3, setter: 'setLatchingVoltage' },
  { name: 'unlatch', title: 'Unlatch (seq.)', key: 'unlatchT', int: true, setter: 'setUnlatchSequences' },
  { name: 'latchFLow', title: 'Latch f low (Hz)', key: 'latchFLow', setter: 'setLatchFrequencyLowerLimit' },
  { name: 'latchFHigh', title: 'Latch f high (Hz)', key: 'latchFHigh', setter: 'setLatchFrequencyUpperLimit' },
  { name: 'gain', title: 'Gain', key: 'pgaGain', gain: true, setter: 'setPgaGain' },
  { name: 'prescale', title: 'Prescale', key: 'prescale', int: true, setter: 'setPrescale' },
  { name: 'inverted', title: 'Inverted', key: 'inverted', bool: true },
];
const READONLY = [
  { name: 'status', title: 'Status', get: (c) => STATUS[c.cuStatus] ?? String(c.cuStatus ?? '') },
  { name: 'powered', title: 'Powered', get: (c) => (c.powered ? 'yes' : 'no') },
  { name: 'firmware', title: 'Firmware', get: (c) => `${c.major ?? 0}.${c.minor ?? 0}` },
];

let root, tbody, headRow, ranksShown = '';
const rows = new Map(); // rank → {tr, inputs: {name: {input, note}}, cells: {name: td}, select}

function userValue(col, c) {
  const v = c[col.key];
  if (v === undefined || v === null) return '';
  if (col.toUser) return fmt(col.toUser(v));
  return col.gain || col.bool ? v : fmt(v);
}

function hidden() {
  const h = state.settings && state.settings.frontend && state.settings.frontend.hiddenColumns;
  return new Set(Array.isArray(h) ? h : []);
}

async function editCell(rank, col, input, n) {
  let value;
  if (col.bool) value = input.checked;
  else if (col.gain) value = input.value;
  else {
    const t = input.value.trim();
    if (t === '' || !Number.isFinite(Number(t))) { n.show('enter a number'); return; }
    value = Number(t);
    if (col.int) value = Math.trunc(value);
    if (col.fromUser) value = col.fromUser(value);
  }
  n.clear();
  try {
    await setSettings({ channels: { [rank]: { [col.key]: value } } });
  } catch (e) {
    n.show(errorText(e));
  }
}

function buildRow(rank) {
  const r = { inputs: {}, cells: {} };
  r.select = el('input', { type: 'checkbox', 'aria-label': `select channel ${rank}` });
  const tds = [el('td', {}, r.select), el('td', { class: 'num', text: String(rank) }), (r.cells.unit = el('td', {}))];
  for (const col of COLUMNS) {
    let input;
    if (col.gain) input = el('select', {}, GAINS.map((g) => el('option', { value: g, text: g })));
    else if (col.bool) input = el('input', { type: 'checkbox' });
    else input = el('input', { type: 'text', inputmode: 'decimal', size: 7 });
    input.dataset.rank = rank;
    input.dataset.field = col.name;
    const n = note();
    input.addEventListener('change', () => editCell(rank, col, input, n));
    input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') input.blur(); });
    r.inputs[col.name] = { input, note: n };
    const td = el('td', { 'data-col': col.name }, input, n);
    r.cells[col.name] = td;
    tds.push(td);
  }
  for (const col of READONLY) {
    const td = el('td', { 'data-col': col.name });
    r.cells[col.name] = td;
    tds.push(td);
  }
  r.tr = el('tr', { 'data-rank': rank }, tds);
  return r;
}

function render() {
  const s = state.settings;
  if (!s || !s.channels) return;
  const ranks = channelRanks();
  const key = ranks.join(',');
  if (key !== ranksShown) {
    ranksShown = key;
    rows.clear();
    tbody.replaceChildren();
    for (const rank of ranks) {
      const r = buildRow(rank);
      rows.set(rank, r);
      tbody.append(r.tr);
    }
  }
  const hide = hidden();
  for (const th of headRow.children) th.hidden = hide.has(th.dataset.col);
  for (const [rank, r] of rows) {
    const c = s.channels[String(rank)] || {};
    r.cells.unit.textContent = `${c.mcuId ?? '?'} / ${c.cuId ?? '?'}`;
    for (const col of COLUMNS) {
      const { input } = r.inputs[col.name];
      r.cells[col.name].hidden = hide.has(col.name);
      if (document.activeElement === input) continue;
      if (col.bool) input.checked = !!c[col.key];
      else input.value = userValue(col, c);
    }
    for (const col of READONLY) {
      r.cells[col.name].textContent = col.get(c);
      r.cells[col.name].hidden = hide.has(col.name);
    }
  }
}

function selected() {
  return [...rows].filter(([, r]) => r.select.checked).map(([rank]) => rank);
}

// Applies one value to the selected channels with the field's setter, then
// asks for the settings (which tells the other browsers and schedules the
// save) and names the channels that kept their old value.
async function bulkApply(colName, text, n) {
  const col = COLUMNS.find((c) => c.name === colName);
  const ranks = selected();
  if (!ranks.length) { n.show('select channels first'); return; }
  let value;
  if (col.gain) value = text;
  else {
    if (text.trim() === '' || !Number.isFinite(Number(text))) { n.show('enter a number'); return; }
    value = Number(text);
  }
  try {
    await call(col.setter, { ranks, value });
    await setSettings();
  } catch (e) {
    n.show(errorText(e));
    return;
  }
  const kept = ranks.filter((rank) => {
    const c = state.settings.channels[String(rank)] || {};
    if (col.gain) return c.pgaGain !== value;
    const got = col.toUser ? col.toUser(c[col.key]) : c[col.key];
    const want = col.int ? Math.trunc(value) : value;
    return Math.abs(got - want) > 1e-4 * Math.max(1, Math.abs(want));
  });
  if (kept.length) n.show(`channel ${kept.join(', ')} kept its value: outside the range the channel accepts`);
  else n.show(`applied to ${ranks.length} channel${ranks.length > 1 ? 's' : ''}`, 'ok');
}

async function toggleColumn(name, hide) {
  const h = hidden();
  if (hide) h.add(name); else h.delete(name);
  try { await setSettings({ frontend: { hiddenColumns: [...h] } }); } catch { /* shown by the next render */ }
}

export function mount(el0) {
  root = el0;
  const all = el('input', { type: 'checkbox', 'aria-label': 'select all channels' });
  all.addEventListener('change', () => { for (const r of rows.values()) r.select.checked = all.checked; });
  headRow = el('tr', {},
    el('th', {}, all), el('th', { text: 'Rank' }), el('th', { text: 'Rack / unit' }),
    COLUMNS.map((c) => el('th', { 'data-col': c.name, text: c.title })),
    READONLY.map((c) => el('th', { 'data-col': c.name, text: c.title })));
  tbody = el('tbody');
  const bulkField = el('select', { id: 'bulk-field' }, COLUMNS.filter((c) => c.setter).map((c) => el('option', { value: c.name, text: c.title })));
  const bulkValue = el('input', { id: 'bulk-value', type: 'text', size: 8 });
  const bulkNote = note();
  const cols = el('details', { class: 'columns' }, el('summary', { text: 'Columns' }),
    [...COLUMNS, ...READONLY].map((c) => {
      const cb = el('input', { type: 'checkbox', checked: true });
      cb.addEventListener('change', () => toggleColumn(c.name, !cb.checked));
      on('settings', () => { cb.checked = !hidden().has(c.name); });
      return el('label', { class: 'inline' }, cb, c.title);
    }));
  root.append(
    el('h2', { text: 'Channels' }),
    el('div', { class: 'toolbar' },
      el('span', { text: 'Selected channels:' }), bulkField, bulkValue,
      button('Apply to selection', () => bulkApply(bulkField.value, bulkValue.value, bulkNote), { id: 'bulk-apply' }),
      bulkNote, cols),
    el('div', { class: 'scroll' }, el('table', { class: 'grid', id: 'channel-table' }, el('thead', {}, headRow), tbody)));
  on('settings', render);
}
