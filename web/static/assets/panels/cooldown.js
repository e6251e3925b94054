// Cooldown: device kinds and addresses, durations and targets (the cooldown
// section of the settings), start, stop and the live status, polled once a
// second while the panel is shown.
import { call } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings } from '../state.js';
import { el, note, errorText, button, row, fmt } from '../ui.js';

const FIELDS = [
  ['compressorType', 'Compressor kind', 'kind:compressor'],
  ['compressorIp', 'Compressor address', 'text'],
  ['mainType', 'Pump station kind', 'kind:main'],
  ['mainIp', 'Pump station address', 'text'],
  ['temperatureOverride', 'Skip temperature checks, wait a fixed time', 'bool'],
  ['temperatureOverrideTimeHours', 'Fixed wait (h)', 'num'],
  ['baseTemperature', 'Base temperature (K)', 'num'],
  ['backingPumpDelayMinutes', 'Backing pump delay (min)', 'num'],
  ['turboDelayMinutes', 'Turbo delay (min)', 'num'],
  ['delayBallastValveMinutes', 'Ballast valve delay (min)', 'num'],
  ['timeToReachVacuumMinutes', 'Time to reach vacuum (min)', 'num'],
  ['targetPumpRps', 'Target turbo speed (rps)', 'num'],
  ['pressureOverride', 'Judge the vacuum by turbo speed', 'bool'],
  ['pressureOverrideTimeMinutes', 'Wait after turbo speed reached (min)', 'num'],
  ['targetPressure', 'Target pressure (hPa)', 'num'],
];
const STATUS = [['status', 'Step'], ['stepTime', 'Time in step (s)'], ['mainPressure', 'Pressure (hPa)'],
  ['mainRps', 'Turbo speed (rps)'], ['temperature', 'Temperature (K)'], ['compressorStatus', 'Compressor'],
  ['running', 'Running'], ['error', 'Last failure']];

let visible = false, timer = null, inputs = {}, statusCells = {}, statusNote, actNote, devices = null;
let lastPoll = -Infinity, polling = false;
const POLL_MS = 1000;
const NONE = '\u2014', NOT_CONNECTED = 'not connected';

// A reading as the panel shows it. The server sends 0 for a reading it does
// not have: no gauge reads exactly 0 hPa and no sensor 0 K, so those are
// shown as missing; without a pump station configured its readings are
// "not connected" (a stopped turbo of a working station still reads 0 rps).
function shown(k, s) {
  const a = (state.settings && state.settings.autocool) || {};
  const main = !!(a.mainType && a.mainIp);
  const v = s[k];
  switch (k) {
    case 'mainPressure': return !main ? NOT_CONNECTED : v > 0 ? fmt(v, 6) : NONE;
    case 'mainRps': return !main ? NOT_CONNECTED : !(s.mainPressure > 0) && !(v > 0) ? NONE : fmt(v, 6);
    case 'temperature': return v > 0 ? fmt(v, 6) : NONE;
    case 'compressorStatus': return v === 'Unconnected' || !v ? NOT_CONNECTED : String(v);
    case 'running': return v ? 'yes' : 'no';
    default: return typeof v === 'number' ? fmt(v, 6) : v === undefined || v === null || v === '' ? NONE : String(v);
  }
}

// Asks for the status at once, or as soon as a second has passed since the
// last request: however often the panel is shown or a button is pressed, the
// status is never asked for more than once a second.
function schedulePoll() {
  if (timer || polling || !visible) return;
  timer = setTimeout(() => { timer = null; poll(); }, Math.max(0, lastPoll + POLL_MS - performance.now()));
}

async function poll() {
  if (!visible) return;
  polling = true;
  lastPoll = performance.now();
  try {
    const s = await call('getAutoCoolStatus');
    for (const [k] of STATUS) {
      const text = shown(k, s);
      statusCells[k].textContent = text;
      statusCells[k].classList.toggle('missing', text === NONE || text === NOT_CONNECTED);
    }
    statusNote.clear();
  } catch (e) { statusNote.show(errorText(e)); }
  polling = false;
  schedulePoll();
}

async function loadDevices() {
  try {
    devices = await call('getAutoCoolDevices');
    for (const [key, , kind] of FIELDS) {
      if (!kind.startsWith('kind:')) continue;
      const list = devices[kind.slice(5)] || [];
      inputs[key].replaceChildren(...list.map((d) => el('option', { value: d, text: d })));
    }
    render();
  } catch (e) { statusNote.show(errorText(e)); }
}

function render() {
  const a = state.settings && state.settings.autocool;
  if (!a) return;
  for (const [key, , kind] of FIELDS) {
    const i = inputs[key];
    if (document.activeElement === i) continue;
    if (kind === 'bool') i.checked = !!a[key];
    else if (kind.startsWith('kind:')) {
      if (![...i.options].some((o) => o.value === a[key])) i.append(el('option', { value: a[key], text: a[key] }));
      i.value = a[key];
    } else i.value = a[key] ?? '';
  }
}

export function mount(root) {
  statusNote = note(); actNote = note();
  actNote.id = 'cooldown-note';
  const form = el('div', { class: 'form' });
  for (const [key, label, kind] of FIELDS) {
    let i;
    if (kind === 'bool') i = el('input', { type: 'checkbox' });
    else if (kind.startsWith('kind:')) i = el('select');
    else i = el('input', { type: kind === 'num' ? 'number' : 'text', step: 'any' });
    i.id = `cooldown-${key}`;
    const n = note();
    i.addEventListener('change', async () => {
      n.clear();
      const v = kind === 'bool' ? i.checked : kind === 'num' ? Number(i.value) : i.value;
      try { await setSettings({ autocool: { [key]: v } }); n.show('saved', 'ok'); } catch (e) { n.show(errorText(e)); }
    });
    inputs[key] = i;
    form.append(row(label, i, n));
  }
  const table = el('table', { class: 'grid', id: 'cooldown-status' },
    el('tbody', {}, STATUS.map(([k, label]) => el('tr', {}, el('th', { text: label }), (statusCells[k] = el('td')))))) ;
  root.append(
    el('h2', { text: 'Cooldown' }),
    el('div', { class: 'toolbar' },
      button('Start cooldown', async () => { actNote.clear(); try { actNote.show(await call('startAutoCool'), 'ok'); } catch (e) { actNote.show(errorText(e)); } schedulePoll(); }, { id: 'cooldown-start' }),
      button('Stop cooldown', async () => { actNote.clear(); try { actNote.show(await call('stopAutoCool'), 'ok'); } catch (e) { actNote.show(errorText(e)); } schedulePoll(); }, { id: 'cooldown-stop' }),
      actNote),
    el('div', { class: 'cols' },
      el('div', { class: 'box' }, el('h3', { text: 'Status' }), table, statusNote),
      el('div', { class: 'box' }, el('h3', { text: 'Devices and sequence' }),
        el('p', { class: 'muted', text: 'A change of device kind or address takes effect at the next start of the server.' }), form)));
  on('settings', render);
}

export { setVisible as visible };
function setVisible(v) {
  visible = v;
  if (v) {
    if (!devices) loadDevices();
    schedulePoll();
  }
}
