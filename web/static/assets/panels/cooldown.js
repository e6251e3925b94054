// Cooldown: device kinds and addresses, durations and targets (the cooldown
// section of the settings), start, stop and the live status, polled once a
// second while the panel is shown.
//
// All the panel knows is in `view`; render() draws the settings, the poll
// the status.
import { call } from '../api.js';
import { on } from '../streams.js';
import { setting, setSettings } from '../state.js';
import { el, note, act, errorText, button, row, fmt, poller, settingField } from '../ui.js';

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

const view = {
  shown: false,
  devices: null, // the device kinds the server offers, once asked
};
const dom = { inputs: {}, statusCells: {} }; // the panel's elements, made once by mount()
const POLL_MS = 1000;
const NONE = '\u2014', NOT_CONNECTED = 'not connected';

// A reading as the panel shows it. The server sends 0 for a reading it does
// not have: no gauge reads exactly 0 hPa and no sensor 0 K, so those are
// shown as missing; without a pump station configured its readings are
// "not connected" (a stopped turbo of a working station still reads 0 rps).
function shown(k, s) {
  const a = setting('autocool') || {};
  const main = !!(a.mainType && a.mainIp);
  const v = s[k];
  switch (k) {
    case 'mainPressure': return !main ? NOT_CONNECTED : v > 0 ? fmt(v, 6) : NONE;
    case 'mainRps': return !main ? NOT_CONNECTED : !(s.mainPressure > 0) && !(v > 0) ? NONE : fmt(v, 6);
    case 'temperature': return v > 0 ? v.toFixed(3) : NONE; // the page's three decimals of a temperature
    case 'compressorStatus': return v === 'Unconnected' || !v ? NOT_CONNECTED : String(v);
    case 'running': return v ? 'yes' : 'no';
    default: return typeof v === 'number' ? fmt(v, 6) : v === undefined || v === null || v === '' ? NONE : String(v);
  }
}

// The status, asked for once a second while the panel is shown: however
// often the panel is shown or a button is pressed, never more often.
const poll = poller(async () => {
  try {
    const s = await call('getAutoCoolStatus');
    for (const [k] of STATUS) {
      const text = shown(k, s);
      dom.statusCells[k].textContent = text;
      dom.statusCells[k].classList.toggle('missing', text === NONE || text === NOT_CONNECTED);
    }
    dom.statusNote.clear();
  } catch (e) { dom.statusNote.show(errorText(e)); }
}, POLL_MS, () => view.shown);

async function loadDevices() {
  try {
    view.devices = await call('getAutoCoolDevices');
    for (const [key, , kind] of FIELDS) {
      if (!kind.startsWith('kind:')) continue;
      const list = view.devices[kind.slice(5)] || [];
      dom.inputs[key].replaceChildren(...list.map((d) => el('option', { value: d, text: d })));
    }
    render();
  } catch (e) { dom.statusNote.show(errorText(e)); }
}

function render() {
  const a = setting('autocool');
  if (!a) return;
  for (const [key, , kind] of FIELDS) {
    const i = dom.inputs[key];
    if (kind.startsWith('kind:') && ![...i.options].some((o) => o.value === a[key])) i.append(el('option', { value: a[key], text: a[key] }));
    dom.fields[key].render();
  }
}

export function mount(root) {
  dom.statusNote = note();
  const actNote = note();
  actNote.id = 'cooldown-note';
  const form = el('div', { class: 'form' });
  dom.fields = {};
  for (const [key, label, kind] of FIELDS) {
    let i;
    if (kind === 'bool') i = el('input', { type: 'checkbox' });
    else if (kind.startsWith('kind:')) i = el('select');
    else i = el('input', { type: kind === 'num' ? 'number' : 'text', step: 'any' });
    i.id = `cooldown-${key}`;
    const f = settingField(i, {
      read: () => (setting('autocool') || {})[key],
      save: (v) => setSettings({ autocool: { [key]: v } }),
      about: { name: label.replace(/ \(.*\)$/, '') },
      ...(kind === 'num' ? {} : { parse: (v) => v }),
    });
    dom.inputs[key] = i;
    dom.fields[key] = f;
    form.append(row(label, i, f.note));
  }
  const table = el('table', { class: 'grid', id: 'cooldown-status' },
    el('tbody', {}, STATUS.map(([k, label]) => el('tr', {}, el('th', { text: label }), (dom.statusCells[k] = el('td'))))));
  // Start and stop answer with a text to show; the status follows.
  const command = (method) => act(actNote, () => call(method), (r) => r).then(poll);
  root.append(
    el('h2', { text: 'Cooldown' }),
    el('div', { class: 'toolbar' },
      button('Start cooldown', () => command('startAutoCool'), { id: 'cooldown-start' }),
      button('Stop cooldown', () => command('stopAutoCool'), { id: 'cooldown-stop' }),
      actNote),
    el('div', { class: 'cols' },
      el('div', { class: 'box' }, el('h3', { text: 'Status' }), table, dom.statusNote),
      el('div', { class: 'box' }, el('h3', { text: 'Devices and sequence' }),
        el('p', { class: 'muted', text: 'A change of device kind or address takes effect at the next start of the server.' }), form)));
  on('settings', render);
}

export { setVisible as visible };
function setVisible(v) {
  view.shown = v;
  if (v) {
    if (!view.devices) loadDevices();
    poll();
  }
}
