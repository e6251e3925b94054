// Entry point of the interface: header, tabs and panels.
import { on, start as startStreams, connectionState, lastHeardAt } from './streams.js';
import { state, loadSettings, applySettings, setting } from './state.js';
import { el } from './ui.js';
import { formatTime, serverNow, serverTimeAt, serverClockKnown, zoneName } from './clock.js';
import { liveness } from './liveness.js';
import { render as renderMarkdown } from './markdown.js';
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

// Header: serial number, version, clock in the server's zone (named here
// once for the whole page), acquisition with its integration time, recording.
function header(s) {
  const b = s.backend || {};
  document.getElementById('serial').textContent = b.serialNumber ? `#${b.serialNumber}` : '';
  document.getElementById('version').textContent = b.version ? `v${b.version}${b.commitId ? ' (' + b.commitId.slice(0, 8) + ')' : ''}` : '';
  const rec = document.getElementById('recording-indicator');
  rec.dataset.state = b.isRecording ? 'on' : 'off';
  rec.textContent = b.isRecording ? 'REC on' : 'REC off';
  acquisition(liveness());
  const cd = document.getElementById('tab-cooldown');
  cd.hidden = !(s.frontend && s.frontend.autoCooldownEnabled);
  if (cd.hidden && current === 'cooldown') show('channels');
  tick();
}

function acquisition(l) {
  const acq = document.getElementById('acquisition-indicator');
  const int = l.intMs ? ` · ${l.intMs} ms` : '';
  acq.dataset.state = !l.running ? 'off' : l.stale ? 'stale' : 'on';
  acq.textContent = !l.running ? `ACQ off${int}` : l.stale ? `ACQ on${int} · no counts` : `ACQ on${int}`;
  acq.title = !l.running ? 'Acquisition is off: no counts are integrated or recorded'
    : l.stale ? 'Acquisition is on but no counts have arrived lately' : 'Acquisition is on; integration time';
}

// The clock shows the server's time once a pulse has brought it, and never
// runs back. While the server does not answer, it stops where it stood and
// is marked old with everything else it fed.
let clockShown = null;
function tick() {
  const c = document.getElementById('clock');
  if (!serverClockKnown()) return;
  const old = !answering();
  if (!old || clockShown === null) clockShown = serverNow();
  c.textContent = `${formatTime(clockShown, 'full')} ${zoneName()}`;
  c.title = old ? `The server's clock when the page last saw it; the server has not answered since ${formatTime(serverTimeAt(lastHeardAt()), 'time')}`
    : 'Every time on this page is in this time zone, the server\'s (System → Time zone)';
}

const answering = () => !['silent', 'disconnected'].includes(connectionState());

// The connection in the header; when the server stopped answering, a
// notice says since when, and every value it fed is marked old (the page's
// style greys what lies under body.old-values).
function connection(st) {
  const c = document.getElementById('connection');
  c.dataset.state = st;
  c.textContent = st === 'silent' ? 'not answering' : st;
  document.body.dataset.server = st;
  document.body.classList.toggle('old-values', !answering());
  const n = document.getElementById('server-notice');
  const since = formatTime(serverTimeAt(lastHeardAt()), 'time');
  n.hidden = answering();
  n.dataset.state = st;
  n.textContent = st === 'silent'
    ? `The server has not answered since ${since}. Everything shown is as it was then; the page keeps trying to reach the server and carries on by itself when it answers.`
    : st === 'disconnected'
      ? `The connection to the server was lost at ${since}. Everything shown is as it was then; the page reconnects by itself.` : '';
  if (!answering() && !away) {
    // A loss begins: remembered for the note when the server is back.
    away = { since: serverTimeAt(lastHeardAt()), running: !!setting('backend', 'isRunning') };
    backNotice(null);
  }
  tick();
}

// When the server answers again after a loss, a note says so with both
// times. A restart may lie in between (the page cannot tell a restart from
// a long silence): where acquisition was on before and is off now, the note
// adds what a restart does to it. The note stays until it is closed or
// acquisition is started.
let away = null; // {since, running} of the loss under way
async function cameBack(reload) {
  const lost = away;
  away = null;
  if (!lost) { await reload(); return; }
  const back = serverNow();
  await reload();
  const stopped = lost.running && !setting('backend', 'isRunning');
  backNotice({ since: lost.since, back, stopped });
}

function backNotice(n) {
  const box = document.getElementById('back-notice');
  box.hidden = !n;
  box.dataset.restart = n && n.stopped ? 'yes' : 'no';
  if (!n) return;
  let text = `The page lost the server at ${formatTime(n.since, 'time')} and reached it again at ${formatTime(n.back, 'time')}.`;
  if (n.stopped) {
    text += ' Acquisition was on before and is off now: a restart of the server turns acquisition off and sets the integration time to 1000 ms. '
      + 'Set the integration time and start acquisition again on Live counts.';
  }
  document.getElementById('back-notice-text').textContent = text;
}

// The pulse brings the system section once a second: what a script or
// another page changed without a notification (the serial number, the
// time zone, a recording) shows within a second.
function pulse(b) {
  const cur = state.settings && state.settings.backend;
  if (!b || !cur) return;
  const same = JSON.stringify({ ...b, time: 0 }) === JSON.stringify({ ...cur, time: 0 });
  if (!same) applySettings({ ...state.settings, backend: b });
}

// The quick guide, rendered from the file the server serves as it stands.
async function showGuide(ev) {
  ev.preventDefault();
  const dlg = document.getElementById('guide');
  const body = document.getElementById('guide-body');
  if (!body.childElementCount) {
    try {
      const res = await fetch('/quickguide.md');
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      body.replaceChildren(renderMarkdown(await res.text()));
    } catch (e) {
      body.replaceChildren(el('p', { class: 'warn', text: `The quick guide could not be loaded: ${e.message}` }));
    }
  }
  dlg.showModal();
}

async function init() {
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => show(b.dataset.panel));
  for (const [name, p] of Object.entries(panels)) p.mount(document.getElementById(`panel-${name}`));
  on('settings', header);
  on('settings', (s) => { if (s && s.backend && s.backend.isRunning) backNotice(null); });
  document.getElementById('back-notice-close').addEventListener('click', () => backNotice(null));
  on('liveness', acquisition);
  document.getElementById('guide-link').addEventListener('click', showGuide);
  document.getElementById('guide-close').addEventListener('click', () => document.getElementById('guide').close());
  on('connection', connection);
  on('pulse', pulse);
  on('pulse', tick); // the first one brings the server's clock
  // The settings, at start and after every reconnect; a failure in the banner.
  const reload = () => loadSettings().then(() => banner(''), (e) => banner(`Settings not loaded: ${e.message}`));
  on('reconnected', () => cameBack(reload));
  startStreams();
  await reload();
  show(location.hash.slice(1) || 'channels');
  tick();
  setInterval(tick, 1000);
}

init();
