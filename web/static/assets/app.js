// Entry point of the interface: header, tabs and panels.
import { call, forgetMissing } from './api.js';
import { on, start as startStreams } from './streams.js';
import { state, loadSettings, applySettings } from './state.js';
import { el } from './ui.js';
import * as channels from './panels/channels.js';
import * as racks from './panels/racks.js';
import * as live from './panels/live.js';
import * as iv from './panels/iv.js';
import * as temperatures from './panels/temperatures.js';
import * as recording from './panels/recording.js';
import * as cooldown from './panels/cooldown.js';
import * as system from './panels/system.js';

const panels = { channels, racks, live, iv, temperatures, recording, cooldown, system };
let current = 'channels';

function show(name) {
  if (!panels[name]) name = 'channels';
  current = name;
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.panel === name);
  for (const p of document.querySelectorAll('main .panel')) p.classList.toggle('active', p.id === `panel-${name}`);
  for (const [k, p] of Object.entries(panels)) if (p.visible) p.visible(k === name);
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function banner(text) {
  const b = document.getElementById('banner');
  b.textContent = text || '';
  b.hidden = !text;
}

// Header: serial number, version, clock in the configured zone, recording.
let clockOffsetMs = 0;
let zone = 'UTC';
function header(s) {
  const b = s.backend || {};
  document.getElementById('serial').textContent = b.serialNumber ? `#${b.serialNumber}` : '';
  document.getElementById('version').textContent = b.version ? `v${b.version}${b.commitId ? ' (' + b.commitId.slice(0, 8) + ')' : ''}` : '';
  if (typeof b.time === 'number' && b.time > 0) clockOffsetMs = b.time - Date.now();
  if (b.timezone) zone = b.timezone;
  const rec = document.getElementById('recording-indicator');
  rec.dataset.state = b.isRecording ? 'on' : 'off';
  rec.textContent = b.isRecording ? 'REC on' : 'REC off';
  const cd = document.getElementById('tab-cooldown');
  cd.hidden = !(s.frontend && s.frontend.autoCooldownEnabled);
  if (cd.hidden && current === 'cooldown') show('channels');
}

function tick() {
  let text;
  try {
    text = new Intl.DateTimeFormat('en-GB', {
      timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
    }).format(new Date(Date.now() + clockOffsetMs));
    text += ` ${zone}`;
  } catch {
    text = new Date(Date.now() + clockOffsetMs).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
  }
  document.getElementById('clock').textContent = text;
}

async function refreshBackend() {
  try {
    const b = await call('getBackend');
    if (b && state.settings) applySettings({ ...state.settings, backend: b });
  } catch { /* the indicator shows a lost connection */ }
}

async function init() {
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => show(b.dataset.panel));
  for (const [name, p] of Object.entries(panels)) p.mount(document.getElementById(`panel-${name}`));
  on('settings', header);
  on('connection', (st) => {
    const c = document.getElementById('connection');
    c.dataset.state = st;
    c.textContent = st;
  });
  on('reconnected', () => forgetMissing());
  on('reconnected', () => loadSettings().then(() => banner('')).catch((e) => banner(`Settings not loaded: ${e.message}`)));
  startStreams();
  try {
    await loadSettings();
  } catch (e) {
    banner(e.notAvailable ? 'This server does not answer JSON-RPC requests on /api yet: settings cannot be shown.'
      : `Settings not loaded: ${e.message}`);
  }
  show(location.hash.slice(1) || 'channels');
  tick();
  setInterval(tick, 1000);
  setInterval(refreshBackend, 5000);
}

init();
