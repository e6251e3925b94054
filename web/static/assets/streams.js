// The live connections: "/updates" (JSON-RPC notifications as text frames),
// "/counts" (binary frames) and "/heartbeat" (server-sent events), and the
// pulse that tells whether the server still answers. Each connection
// reconnects on its own; the connection indicator follows "/heartbeat" and
// the pulse.
import { call } from './api.js';

const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
}

export function emit(event, arg) {
  const set = listeners.get(event);
  if (set) for (const fn of set) {
    try { fn(arg); } catch (e) { console.warn(`listener of ${event} failed`, e); }
  }
}

function wsUrl(path) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}`;
}

// One WebSocket that reconnects after 1 s, then 2 s, ... up to 5 s.
class Socket {
  constructor(path, binary, onMessage) {
    this.path = path;
    this.binary = binary;
    this.onMessage = onMessage;
    this.delay = 1000;
    this.timer = 0;
    this.connect();
  }
  connect() {
    this.timer = 0;
    const ws = new WebSocket(wsUrl(this.path));
    if (this.binary) ws.binaryType = 'arraybuffer';
    ws.onopen = () => { this.delay = 1000; };
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onclose = () => {
      this.timer = setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    };
    ws.onerror = () => { /* onclose follows */ };
    this.ws = ws;
  }
  // A connection the server may have stopped serving without closing it
  // (a frozen process, a network that drops packets) is dropped at once
  // and a new one opened: waiting for the browser to notice takes minutes.
  renew() {
    const old = this.ws;
    old.onopen = old.onmessage = old.onclose = old.onerror = null;
    old.close();
    clearTimeout(this.timer);
    this.delay = 1000;
    this.connect();
  }
}

// The connection indicator: "connecting" until "/heartbeat" first opens,
// "disconnected" while it is closed, "silent" while it is open but the
// server does not answer the pulse, else "connected".
const conn = { wasUp: false, up: false, silent: false, state: 'connecting' };

function update() {
  const state = !conn.wasUp ? 'connecting' : !conn.up ? 'disconnected' : conn.silent ? 'silent' : 'connected';
  if (state === conn.state) return;
  const back = state === 'connected' && (conn.state === 'disconnected' || conn.state === 'silent');
  conn.state = state;
  emit('connection', state);
  // Reached again after a loss: the server may have restarted meanwhile
  // (a lost connection and a long silence look alike from here).
  if (back) emit('reconnected');
}

function setUp(up) {
  conn.up = up;
  if (up) {
    conn.wasUp = true;
    heard();
  }
  update();
}

export function connectionState() { return conn.state; }

// When the last counts frame arrived (performance.now()), -Infinity before any.
const counts = { lastAt: -Infinity };
export const lastCountsFrameAt = () => counts.lastAt;

// One request to "/heartbeat" per connect: after a loss the stream is closed
// (the browser would retry it on its own schedule) and opened again 2 s later.
const heartbeat = { es: null, timer: 0 };
function startHeartbeat() {
  heartbeat.timer = 0;
  const es = new EventSource('/heartbeat');
  es.onopen = () => setUp(true);
  es.onerror = () => {
    es.close();
    setUp(false);
    heartbeat.timer = setTimeout(startHeartbeat, 2000);
  };
  heartbeat.es = es;
}
function renewHeartbeat() {
  heartbeat.es.onopen = heartbeat.es.onerror = null;
  heartbeat.es.close();
  clearTimeout(heartbeat.timer);
  startHeartbeat();
}

// The pulse: while the page is shown, a small request once a second, never
// two at a time. The server counts as silent when nothing has answered for
// 2 s; the page then drops its connections and opens new ones (again every
// 10 s while the silence lasts), and is back to normal as soon as a pulse
// is answered. A pulse still unanswered after 5 s is given up.
const PULSE_MS = 1000;
const SILENT_MS = 2000;
const GIVE_UP_MS = 5000;
const RENEW_MS = 10000;
const pulse = { inFlight: false, sentAt: -Infinity, heardAt: performance.now(), renewedAt: -Infinity };
const shown = () => document.visibilityState === 'visible';

function heard() {
  pulse.heardAt = performance.now();
  if (conn.silent) {
    conn.silent = false;
    update();
  }
}

// When the server last answered (performance.now()).
export const lastHeardAt = () => pulse.heardAt;

async function beat() {
  if (pulse.inFlight || !shown()) return;
  pulse.inFlight = true;
  pulse.sentAt = performance.now();
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), GIVE_UP_MS);
  try {
    const backend = await call('getBackend', undefined, { signal: ctl.signal });
    heard();
    emit('pulse', backend);
  } catch (e) {
    // A refusal is an answer too; a lost connection or a given-up wait is not.
    if (e.code && !ctl.signal.aborted) heard();
  } finally {
    clearTimeout(timer);
    pulse.inFlight = false;
  }
}

function check() {
  const now = performance.now();
  const silent = shown() && now - pulse.heardAt > SILENT_MS;
  if (silent !== conn.silent) {
    conn.silent = silent;
    update();
  }
  if (conn.state === 'silent' && now - pulse.renewedAt >= RENEW_MS) {
    pulse.renewedAt = now;
    for (const s of sockets) s.renew();
    renewHeartbeat();
  }
  if (!conn.silent) pulse.renewedAt = -Infinity;
  if (now - pulse.sentAt >= PULSE_MS) beat();
}

const sockets = [];

export function start() {
  sockets.push(new Socket('/updates', false, (text) => {
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (msg && typeof msg.method === 'string') emit('notification:' + msg.method, msg.params);
  }));
  sockets.push(new Socket('/counts', true, (data) => {
    if (!(data instanceof ArrayBuffer) || data.byteLength === 0) return;
    const view = new DataView(data);
    if (view.getUint8(0) === 0) counts.lastAt = performance.now();
    emit('frame', view);
  }));
  startHeartbeat();
  // A page that was hidden asked nothing meanwhile: it starts a fresh wait.
  document.addEventListener('visibilitychange', () => {
    if (!shown()) return;
    if (!conn.silent) heard();
    beat();
  });
  setInterval(check, 250);
  beat();
}
