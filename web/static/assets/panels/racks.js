// Racks: what each rack's microcontroller board reports (status, error,
// PLL lock, firmware, the temperature sensors read through rack 1) and how
// many of its channels are powered; all racks or one rack switched on, off
// or reset. Status and PLL changes arrive at once with "updateMCUs"; the
// rest is asked for while the view is shown.
//
// All the panel knows is in `view`; render() is the one path that draws it.
import { call } from '../api.js';
import { on } from '../streams.js';
import { el, note, errorText, button, fmtKelvin, poller } from '../ui.js';

// Microcontroller status codes, which are also the commands.
const ON = 0, SYNC = 1, RESET = 2, OFF = 100;
const STATUS = { [ON]: 'on', [SYNC]: 'synchronising', [RESET]: 'resetting', [OFF]: 'off' };
const POLL_MS = 2000;

const view = {
  shown: false,
  mcus: {}, // id (text) → {mcuId, mcuStatus, error, plllock, major, minor}
  channels: {}, // rank (text) → channel form (rack and powered flag)
  temps: {}, // sensor ("1", "2") → {temperature, voltage, time}
  tempsAsked: false,
  settingsMcus: null, // the sections of the settings last taken
  settingsChannels: null,
  updateAt: 0, // when "updateMCUs" last changed a status or PLL flag
  rowsKey: '',
  rows: new Map(), // rack id (text) → {tr, cells}
  pollError: '',
  // Outcome of the last command. "Sent" stays only until the racks it went
  // to report the new state (`done`), or at most WAIT_MS.
  message: { text: '', kind: 'ok', racks: null, done: null, until: 0 },
};
const WAIT_MS = 10000; // two report cycles of the boards
let tbody, msgNote, pollNote;

function applySettings(s, sent = Infinity) {
  if (!s) return;
  if (s.channels) view.channels = s.channels;
  if (!s.mcus) return;
  // Status and PLL flags newer than the request stay.
  const keep = view.updateAt > sent ? view.mcus : null;
  const next = {};
  for (const [id, m] of Object.entries(s.mcus)) {
    next[id] = keep && keep[id] ? { ...m, mcuStatus: keep[id].mcuStatus, plllock: keep[id].plllock } : { ...m };
  }
  view.mcus = next;
}

function onUpdate(p) {
  if (!p) return;
  for (const [id, code] of Object.entries(p.mcuStatus || {})) {
    view.mcus[id] = { ...(view.mcus[id] || { mcuId: Number(id) }), mcuStatus: code };
    view.updateAt = performance.now();
  }
  for (const [id, locked] of Object.entries(p.pllLock || {})) {
    view.mcus[id] = { ...(view.mcus[id] || { mcuId: Number(id) }), plllock: locked };
    view.updateAt = performance.now();
  }
  const temps = Array.isArray(p.temperatures) ? p.temperatures : [];
  const last = temps[temps.length - 1];
  if (last) for (const s of ['1', '2']) if (last[s]) view.temps[s] = { ...last[s], time: last.time };
  if (last && !last['2']) delete view.temps['2'];
  render();
}

async function loadTemperatures() {
  view.tempsAsked = true;
  try {
    const h = await call('getTemperature');
    for (const s of ['1', '2']) {
      const d = h && h[s];
      const n = d && Array.isArray(d.time) ? d.time.length : 0;
      if (n && !view.temps[s]) view.temps[s] = { temperature: d.temperature[n - 1], voltage: d.voltage[n - 1], time: d.time[n - 1] };
    }
  } catch { /* the next report of rack 1 brings them */ }
  render();
}

const poll = poller(async (sent) => {
  try {
    applySettings(await call('getSettings'), sent);
    view.pollError = '';
  } catch (e) {
    view.pollError = errorText(e);
  }
  render();
}, POLL_MS, () => view.shown);

function rackOf(rank, c) {
  return c.mcuId ?? Math.floor((Number(rank) - 1) / 12) + 1;
}

function statusText(code) {
  if (code === undefined || code === null) return 'not reported';
  return STATUS[code] ?? `code ${code}`;
}

function tempText(id) {
  if (Number(id) !== 1) return '—';
  const parts = ['1', '2'].filter((s) => view.temps[s]).map((s) => {
    const t = view.temps[s].temperature;
    return `sensor ${s}: ${Number.isFinite(t) ? fmtKelvin(t) : 'no reading'}`;
  });
  return parts.length ? parts.join(', ') : 'no reading yet';
}

const CONFIRM = {
  [OFF]: (who) => `Switch off ${who}?\n\nTheir channels lose power: the detectors are not biased and no counts come until the racks are switched on again.`,
  [RESET]: (who) => `Reset ${who}?\n\nThe boards restart: counts stop for a moment and the channels are set up again.`,
};
const DONE = { [ON]: 'switched on', [OFF]: 'switched off', [RESET]: 'reset' };
// Whether a rack's reported status shows a command carried out. A reset
// need not show at all (a board may be back before it reports again): its
// message simply lasts the wait.
const CARRIED = {
  [ON]: (code) => code === ON || code === SYNC,
  [OFF]: (code) => code === OFF,
};

// The message of a command goes once every rack it went to reports the
// new state; a rack that has not after the wait is named.
function settle() {
  const m = view.message;
  if (!m.racks) return;
  const late = m.done ? m.racks.filter((id) => !m.done((view.mcus[id] || {}).mcuStatus)) : m.racks;
  if (m.done && !late.length) view.message = { text: '', kind: 'ok', racks: null };
  else if (performance.now() > m.until) {
    view.message = !m.done ? { text: '', kind: 'ok', racks: null }
      : { text: `Rack${late.length > 1 ? 's' : ''} ${late.join(', ')} did not report being ${m.what} within ${WAIT_MS / 1000} s: the table shows what the boards report.`, kind: 'error', racks: null };
  }
}

async function command(code, id) {
  const all = id === undefined;
  const who = all ? 'all racks' : `rack ${id}`;
  if (CONFIRM[code] && !window.confirm(CONFIRM[code](who))) return;
  try {
    if (all) await call({ [ON]: 'turnOnAllMcus', [OFF]: 'turnOffAllMcus', [RESET]: 'resetAllMcus' }[code]);
    else await call('setMcuStatus', { id: Number(id), status: code });
    view.message = { text: `Sent: ${who} ${DONE[code]}. The new state shows when the boards report it (within about 5 s).`, kind: 'ok',
      racks: all ? Object.keys(view.mcus) : [String(id)], done: CARRIED[code], what: DONE[code], until: performance.now() + WAIT_MS };
    setTimeout(render, WAIT_MS + 100);
  } catch (e) {
    view.message = { text: `Not sent (${who} ${DONE[code]}): ${errorText(e)}`, kind: 'error', racks: null };
  }
  render();
}

function buildRow(id) {
  const td = (col) => el('td', { 'data-col': col });
  const r = { cells: { status: td('status'), pll: td('pll'), error: td('error'), firmware: td('firmware'), powered: td('powered'), temperature: td('temperature') } };
  r.tr = el('tr', { 'data-rack': id },
    el('td', { class: 'num', text: id }), Object.values(r.cells),
    el('td', { class: 'actions' },
      button('On', () => command(ON, id), { 'data-action': 'on', title: `Switch rack ${id} on` }),
      button('Off…', () => command(OFF, id), { 'data-action': 'off', title: `Switch rack ${id} off (asks first)` }),
      button('Reset…', () => command(RESET, id), { 'data-action': 'reset', title: `Reset rack ${id} (asks first)` })));
  return r;
}

function cell(node, text, alert) {
  if (node.textContent !== text) node.textContent = text;
  node.classList.toggle('alert', !!alert);
}

function render() {
  if (!tbody) return;
  const byRack = new Map();
  for (const [rank, c] of Object.entries(view.channels || {})) {
    const id = String(rackOf(rank, c));
    const n = byRack.get(id) || { all: 0, powered: 0 };
    n.all++;
    if (c.powered) n.powered++;
    byRack.set(id, n);
  }
  const ids = [...new Set([...Object.keys(view.mcus), ...byRack.keys()])].sort((a, b) => a - b);
  if (ids.join(',') !== view.rowsKey) {
    view.rowsKey = ids.join(',');
    view.rows = new Map(ids.map((id) => [id, buildRow(id)]));
    tbody.replaceChildren(...(ids.length ? [...view.rows.values()].map((r) => r.tr)
      : [el('tr', {}, el('td', { colspan: 8, class: 'muted', text: 'No rack is set up: see Driver setup in the System panel.' }))]));
  }
  for (const [id, r] of view.rows) {
    const m = view.mcus[id] || {};
    const n = byRack.get(id) || { all: 0, powered: 0 };
    const code = m.mcuStatus;
    const on = code === ON || code === SYNC;
    const unlocked = on && m.plllock === false;
    cell(r.cells.status, statusText(code), code === OFF);
    cell(r.cells.pll, m.plllock === true ? 'locked' : m.plllock === false ? 'not locked' : 'not reported', unlocked);
    cell(r.cells.error, m.error ? `code ${m.error}` : 'none', m.error);
    cell(r.cells.firmware, `${m.major ?? 0}.${m.minor ?? 0}`);
    cell(r.cells.powered, `${n.powered} of ${n.all}`, n.powered < n.all);
    cell(r.cells.temperature, tempText(id));
    r.tr.classList.toggle('alert', code === OFF || unlocked || !!m.error);
  }
  settle();
  msgNote.show(view.message.text, view.message.kind, 0);
  pollNote.show(view.pollError ? `Rack state not refreshed: ${view.pollError}` : '');
}

export function visible(shown) {
  view.shown = shown;
  if (!shown) return;
  if (!view.tempsAsked) loadTemperatures();
  poll();
  render();
}

export function mount(root) {
  tbody = el('tbody');
  msgNote = note();
  msgNote.id = 'racks-note';
  pollNote = note();
  root.append(
    el('h2', { text: 'Racks' }),
    el('div', { class: 'toolbar' },
      el('span', { text: 'All racks:' }),
      button('Switch all on', () => command(ON), { id: 'racks-all-on' }),
      button('Switch all off…', () => command(OFF), { id: 'racks-all-off', title: 'Asks first' }),
      button('Reset all…', () => command(RESET), { id: 'racks-all-reset', title: 'Asks first' }),
      msgNote, pollNote),
    el('div', { class: 'scroll' }, el('table', { class: 'grid', id: 'racks-table' },
      el('thead', {}, el('tr', {}, ['Rack', 'Status', 'PLL', 'Error', 'Firmware', 'Channels powered', 'Temperature', 'Switch'].map((t) => el('th', { text: t })))),
      tbody)),
    el('p', { class: 'muted', text: 'The temperature sensors are read through rack 1\'s board. Switching a rack off removes the power of all its channels.' }));
  on('settings', (s) => {
    // Settings passed on again with a fresher part elsewhere would put back
    // board state older than the last refresh: only a part that changed is
    // taken.
    if (!s || (s.mcus === view.settingsMcus && s.channels === view.settingsChannels)) return;
    applySettings({ channels: s.channels !== view.settingsChannels ? s.channels : null, mcus: s.mcus !== view.settingsMcus ? s.mcus : null });
    view.settingsMcus = s.mcus;
    view.settingsChannels = s.channels;
    render();
  });
  on('notification:updateMCUs', onUpdate);
  // After a loss the command's message is about the server before.
  on('reconnected', () => { view.message = { text: '', kind: 'ok', racks: null }; render(); });
}
