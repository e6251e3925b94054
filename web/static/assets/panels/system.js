// System: time zone, network, serial number, driver setup, settings files,
// camera map, log, disk usage, drop counters, firmware upgrade and restart.
// Every action that restarts the server asks first; the page reconnects by
// itself when the server is back.
//
// What the panel knows is in `view`, its elements in `dom`; render() draws
// the settings, each refresh its own part from the server.
import { call, upload, download } from '../api.js';
import { on } from '../streams.js';
import { state, setting, setSettings, channelRanks } from '../state.js';
import { el, note, act, errorText, button, row, section, fileInput, confirmRestart } from '../ui.js';
import { logTime, logOffsetKnown, setLogOffset, parseLogWall, serverNow, serverClockKnown, formatTime } from '../clock.js';

// Every restart empties the HDF5 file of the last recording when the
// server starts again; its JSON copy stays. Said in every confirmation.
const RESTART_NOTE = 'The HDF5 file of the last recording will be emptied when the server starts again; its JSON copy is kept. '
  + 'Download the HDF5 file first (Recording → Download) if you still need it.';
const confirmRestartNoted = (what) => confirmRestart(`${what}\n\n${RESTART_NOTE}`);

const view = {
  shown: false,
  pending: false, // shown before the settings and the server's clock came: read once they are here
  noNetwork: false, // the controller has no network interface to read
};
const refs = {}; // the panel's elements, made once by mount()

function zones() {
  try { return Intl.supportedValuesOf('timeZone'); } catch { return ['UTC', 'Europe/Amsterdam']; }
}

// What the panel shows from the server is read each time it is shown (and
// when the server is reached again while it is shown), so that it never
// opens on an old snapshot; each part says when it was read.
function readAll() {
  view.pending = false;
  refreshNetwork(); refreshDisk(); refreshDrops(); refreshLog();
}

function readWhenReady() {
  if (!view.shown) return;
  if (state.settings && serverClockKnown()) readAll(); else view.pending = true;
}

const readAt = (node) => { node.textContent = `read at ${formatTime(serverNow(), 'time')}`; };

// A controller without the interface answers -32123, which the server also
// logs as an error: it is asked once, and the form is put away.
const NO_INTERFACE = -32123;
async function refreshNetwork() {
  if (view.noNetwork) return;
  try {
    const n = await call('getNetworkSettings');
    if (!refs.net.form.dataset.touched) {
      refs.net.dhcp.checked = !!n.dhcp;
      refs.net.address.value = n.address || '';
      refs.net.gateway.value = n.gateway || '';
    }
    refs.net.info.textContent = `Interface ${n.name}, MAC ${n.mac || 'unknown'}`;
  } catch (e) {
    if (e.code !== NO_INTERFACE) { refs.net.info.textContent = errorText(e); return; }
    view.noNetwork = true;
    refs.net.info.textContent = 'Not available on this controller.';
    refs.net.form.hidden = true;
  }
}

async function refreshDisk() {
  try {
    const d = await call('getDiskUsage');
    const gib = (b) => `${(b / 2 ** 30).toFixed(2)} GiB`;
    refs.disk.textContent = `${gib(d.used)} used, ${gib(d.free)} free of ${gib(d.total)}`;
    readAt(refs.diskAt);
  } catch (e) { refs.disk.textContent = errorText(e); }
}

async function refreshDrops() {
  try {
    const d = await call('getDropCounters');
    refs.drops.replaceChildren(...Object.keys(d).sort().map((k) => el('tr', {}, el('td', { text: k }), el('td', { class: 'num', text: String(d[k]) }))));
    readAt(refs.dropsAt);
  } catch (e) { refs.drops.replaceChildren(el('tr', {}, el('td', { text: errorText(e) }))); }
}

// The log's times are the server process's wall clock, in a zone the server
// does not report. The page learns it once: a heartbeat probe makes the
// server log "Client connected for SSE heartbeat" now; that line's wall
// clock against the server's own time gives the zone's offset.
const PROBE_LINE = 'Client connected for SSE heartbeat';
async function learnLogZone() {
  if (logOffsetKnown()) return;
  const ctl = new AbortController();
  const at = serverNow();
  try { await fetch('/heartbeat', { signal: ctl.signal, cache: 'no-store' }); } catch { return; } finally { ctl.abort(); }
  try {
    const lines = await call('getLog', { lines: 50, filter: ['INFO'] });
    const probe = (lines || []).filter((l) => l.text.startsWith(PROBE_LINE)).pop();
    const wall = probe ? parseLogWall(probe.date, probe.time) : NaN;
    if (!Number.isNaN(wall)) setLogOffset(wall, at);
  } catch { /* times are shown as the log writes them */ }
}

// The log, newest line first unless the user chose file order; warnings and
// errors marked. Read when the panel opens, by Refresh and on every change
// of the form; the time it was read stands beside it.
let logReads = 0; // a read overtaken by a newer one shows nothing
async function refreshLog() {
  const read = ++logReads;
  refs.logNote.clear();
  const levels = [...refs.levels].filter(([, cb]) => cb.checked).map(([l]) => l);
  // The server reads an empty filter as "every level".
  if (!levels.length) { refs.log.replaceChildren(); refs.logNote.show('Choose at least one level.'); return; }
  await learnLogZone();
  try {
    const lines = (await call('getLog', { lines: Number(refs.logLines.value) || 200, filter: levels })) || [];
    if (read !== logReads) return;
    if (refs.newestFirst.checked) lines.reverse();
    refs.log.replaceChildren(...lines.map((l) => el('span', { class: `log-line level-${l.level}`, 'data-level': l.level },
      `${logTime(l.date, l.time)} ${l.level} ${l.text}\n`)));
    refs.log.dataset.order = refs.newestFirst.checked ? 'newest-first' : 'file';
    readAt(refs.logAt);
  } catch (e) {
    if (read !== logReads) return;
    refs.log.replaceChildren();
    refs.logAt.textContent = '';
    refs.logNote.show(errorText(e));
  }
}

function render() {
  const s = state.settings;
  if (!s) return;
  const b = s.backend || {};
  if (document.activeElement !== refs.tz && b.timezone) refs.tz.value = b.timezone;
  if (document.activeElement !== refs.serial) refs.serial.value = b.serialNumber || '';
  if (!refs.setup.dataset.touched) {
    const racks = new Map();
    for (const r of channelRanks()) {
      const c = s.channels[String(r)];
      const m = c.mcuId ?? Math.floor((r - 1) / 12) + 1;
      if (!racks.has(m)) racks.set(m, []);
      racks.get(m).push(c.cuId ?? r - (m - 1) * 12);
    }
    refs.setup.value = [...racks].map(([m, cus]) => `${m}: ${cus.sort((a, b) => a - b).join(' ')}`).join('\n');
  }
  refs.cooldownOffer.checked = !!setting('frontend', 'autoCooldownEnabled');
  if (view.pending) readWhenReady();
}

function parseSetup(text) {
  const setup = {};
  for (const line of text.split('\n').map((l) => l.trim()).filter(Boolean)) {
    const m = /^(\d+)\s*:\s*([\d\s,]*)$/.exec(line);
    if (!m) throw new Error(`not "rack: units": ${line}`);
    setup[m[1]] = m[2].split(/[\s,]+/).filter(Boolean).map(Number);
  }
  return setup;
}

function box(title, ...children) { return section(title, ...children); }

export function mount(root) {
  const n = () => note();
  // Time zone
  const tzNote = n();
  refs.tz = el('input', { type: 'text', list: 'tz-list', id: 'timezone', size: 24 });
  refs.tz.addEventListener('input', () => tzNote.clear());
  const tzList = el('datalist', { id: 'tz-list' }, zones().map((z) => el('option', { value: z })));
  const tzBox = box('Time zone', el('div', { class: 'toolbar' }, refs.tz, tzList,
    // Refused or taken, the field then shows the zone in force.
    button('Set', () => act(tzNote, async () => {
      const r = await call('updateTimezone', { timezone: refs.tz.value });
      await setSettings();
      return r;
    }, (r) => r.reply).then(render)),
    tzNote));
  // Serial number
  const snNote = n();
  refs.serial = el('input', { type: 'text', id: 'serial-number', size: 16 });
  refs.serial.addEventListener('input', () => snNote.clear());
  const snBox = box('Serial number', el('div', { class: 'toolbar' }, refs.serial,
    button('Set', () => act(snNote, async () => { await call('setSerialNumber', { value: refs.serial.value }); await setSettings(); }, 'stored').then(render)),
    snNote));
  // Network
  const netNote = n();
  refs.net = { dhcp: el('input', { type: 'checkbox' }), address: el('input', { type: 'text', size: 18, placeholder: '192.168.1.20/24' }), gateway: el('input', { type: 'text', size: 16 }), info: el('div', { class: 'muted' }) };
  refs.net.info.id = 'network-info';
  const netBox = box('Network (WAN)', refs.net.info,
    refs.net.form = el('div', { class: 'toolbar' }, row('DHCP', refs.net.dhcp), row('Address/prefix', refs.net.address), row('Gateway', refs.net.gateway),
      button('Apply', async () => {
        if (!window.confirm('Change the controller\'s network address?\nThe page may lose its connection and must then be opened at the new address.')) return;
        await act(netNote, async () => {
          await call('setNetworkSettings', { dhcp: refs.net.dhcp.checked, address: refs.net.address.value, gateway: refs.net.gateway.value });
          delete refs.net.form.dataset.touched;
        }, 'applied');
      }), netNote));
  // A read while the user edits the form leaves what was typed.
  refs.net.form.addEventListener('input', () => { refs.net.form.dataset.touched = '1'; });
  // Driver setup
  const setupNote = n();
  refs.setup = el('textarea', { rows: 4, cols: 40, id: 'driver-setup' });
  refs.setup.addEventListener('input', () => { refs.setup.dataset.touched = '1'; });
  const setupBox = box('Driver setup', el('p', { class: 'muted', text: 'One line per rack: the rack (microcontroller) id, a colon and its channel units 1 to 12, e.g. "1: 1 2 3 4".' }),
    refs.setup,
    el('div', { class: 'toolbar' }, button('Apply and restart', async () => {
      let setup;
      try { setup = parseSetup(refs.setup.value); } catch (e) { setupNote.show(e.message); return; }
      if (!confirmRestartNoted('Rewrite the set of channels? Channels not listed are removed from the settings.')) return;
      await act(setupNote, async () => { await call('updateDriverSetup', { setup }); delete refs.setup.dataset.touched; }, 'restarting');
    }), setupNote));
  // Settings files
  const cfgNote = n();
  cfgNote.id = 'config-note';
  const cfgBox = box('Settings',
    el('div', { class: 'toolbar' },
      button('Export settings', () => act(cfgNote, () => download('config')), { id: 'config-download' }),
      el('span', { text: 'Import (.json):' }),
      Object.assign(fileInput('.json', async (f) => {
        if (!confirmRestartNoted(`Import ${f.name} as the settings?`)) return;
        await act(cfgNote, () => upload('config', f), 'imported; restarting');
      }), { id: 'config-file' })),
    el('div', { class: 'toolbar' },
      button('Create restore point', () => act(cfgNote, () => call('backupSettings'), 'restore point written')),
      button('Restore', () => confirmRestartNoted('Go back to the restore point?') && act(cfgNote, () => call('restoreSettings'), 'restored; restarting')),
      button('Factory defaults', () => confirmRestartNoted('Delete the settings and start with the defaults?') && act(cfgNote, () => call('loadDefaults'), 'restarting with the defaults')),
      cfgNote));
  // Camera map
  const camNote = n();
  const camBox = box('Camera map', el('div', { class: 'toolbar' },
    button('Download', () => act(camNote, () => download('cameraMap')), { id: 'camera-map-download' }),
    el('span', { text: 'Upload (.json):' }),
    Object.assign(fileInput('.json', (f) => act(camNote, () => upload('cameraMap', f), 'camera map replaced')), { id: 'camera-map-file' }),
    camNote));
  camNote.id = 'camera-map-note';
  // Interface
  refs.cooldownOffer = el('input', { type: 'checkbox', id: 'offer-cooldown' });
  refs.cooldownOffer.addEventListener('change', () => setSettings({ frontend: { autoCooldownEnabled: refs.cooldownOffer.checked } }).catch(() => {}));
  const uiBox = box('Interface', row('Offer the automatic cooldown', refs.cooldownOffer));
  // Log
  refs.logNote = n();
  refs.logLines = el('input', { type: 'number', value: 200, min: 1, size: 5 });
  refs.levels = new Map(['INFO', 'WARN', 'ERROR'].map((l) => [l, el('input', { type: 'checkbox', checked: true, id: `log-level-${l}` })]));
  refs.newestFirst = el('input', { type: 'checkbox', checked: true, id: 'log-newest-first' });
  for (const i of [refs.logLines, refs.newestFirst, ...refs.levels.values()]) i.addEventListener('change', refreshLog);
  refs.log = el('pre', { class: 'log', id: 'log-view' });
  refs.logAt = el('span', { class: 'muted read-at', id: 'log-read-at' });
  const logBox = box('Log',
    el('div', { class: 'toolbar' }, row('Lines', refs.logLines), [...refs.levels].map(([l, cb]) => el('label', { class: 'inline' }, cb, l)),
      row('Newest first', refs.newestFirst),
      button('Refresh', refreshLog, { id: 'log-show' }), refs.logAt,
      button('Download log file', () => act(refs.logNote, () => download('log'))),
      refs.logNote),
    refs.log);
  // Disk, drop counters
  refs.disk = el('div', { id: 'disk-usage' });
  refs.drops = el('tbody');
  refs.diskAt = el('span', { class: 'muted read-at', id: 'disk-read-at' });
  refs.dropsAt = el('span', { class: 'muted read-at', id: 'drops-read-at' });
  const diagBox = box('Disk and drop counters', el('div', {}, refs.disk, ' ', refs.diskAt),
    el('table', { class: 'grid', id: 'drop-counters' }, refs.drops), el('div', {}, refs.dropsAt),
    button('Refresh', () => { refreshDisk(); refreshDrops(); }));
  // Firmware
  const fwNote = n();
  fwNote.id = 'upgrade-note';
  const fwReset = el('input', { type: 'checkbox' });
  const fwOut = el('pre', { class: 'log', id: 'upgrade-output' });
  let termSource = null;
  const fwBox = box('Firmware upgrade',
    el('p', { class: 'muted', text: 'Installs an OpenWrt image on the controller, which then reboots. The installer\'s output appears below.' }),
    el('div', { class: 'toolbar' }, row('Drop the settings', fwReset),
      Object.assign(fileInput('', async (f) => {
        if (!window.confirm(`Install ${f.name}? The controller reboots when the installation ends; the page reconnects by itself.\n\n${RESTART_NOTE}`)) return;
        fwOut.textContent = '';
        if (!termSource) {
          termSource = new EventSource('/terminal_output');
          termSource.onmessage = (ev) => { fwOut.textContent += ev.data + '\n'; fwOut.scrollTop = fwOut.scrollHeight; };
          termSource.onerror = () => { termSource.close(); termSource = null; };
        }
        await act(fwNote, () => upload('upgrade', f, fwReset.checked ? 'reset=true' : ''), (r) => r.message || 'started');
      }), { id: 'upgrade-file' }), fwNote),
    fwOut);
  // Restart
  const rbNote = n();
  rbNote.id = 'restart-note';
  const rbDelay = el('input', { type: 'number', min: 0, value: 0, size: 4 });
  const rbBox = box('Restart', el('div', { class: 'toolbar' }, row('after (s)', rbDelay),
    button('Restart the server', async () => {
      if (!confirmRestartNoted('Restart the server now?')) return;
      const delay = Math.trunc(Number(rbDelay.value) || 0);
      await act(rbNote, () => call('reboot', delay > 0 ? { delay } : undefined), 'restarting');
    }, { id: 'restart-server' }), rbNote));
  root.append(el('h2', { text: 'System' }),
    el('div', { class: 'cols' }, tzBox, snBox, netBox, setupBox, cfgBox, camBox, uiBox, diagBox, fwBox, rbBox), logBox);
  on('settings', render);
  on('reconnected', readWhenReady);
  on('pulse', () => { if (view.pending) readWhenReady(); });
}

export { setVisible as visible };
function setVisible(v) {
  view.shown = v;
  if (v) readWhenReady();
}
