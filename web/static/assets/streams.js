// The live connections: "/updates" (JSON-RPC notifications as text frames),
// "/counts" (binary frames) and "/heartbeat" (server-sent events). Each
// reconnects on its own; the connection indicator follows "/heartbeat", or
// the "/updates" socket while the server offers no heartbeat stream.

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
  constructor(path, binary, onMessage, onState) {
    this.path = path;
    this.binary = binary;
    this.onMessage = onMessage;
    this.onState = onState;
    this.delay = 1000;
    this.open = false;
    this.connect();
  }
  connect() {
    const ws = new WebSocket(wsUrl(this.path));
    if (this.binary) ws.binaryType = 'arraybuffer';
    ws.onopen = () => { this.delay = 1000; this.open = true; this.onState(true); };
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onclose = () => {
      if (this.open) { this.open = false; this.onState(false); }
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    };
    ws.onerror = () => { /* onclose follows */ };
    this.ws = ws;
  }
}

const conn = { heartbeat: null, heartbeatUp: false, updatesUp: false, state: 'connecting', wasUp: false };

function setState() {
  const up = conn.heartbeat === true ? conn.heartbeatUp : conn.updatesUp;
  const state = up ? 'connected' : (conn.wasUp ? 'disconnected' : 'connecting');
  if (state === conn.state) return;
  const reconnected = state === 'connected' && conn.state === 'disconnected';
  conn.state = state;
  if (up) conn.wasUp = true;
  emit('connection', state);
  if (reconnected) emit('reconnected');
}

export function connectionState() { return conn.state; }

// When the last counts frame arrived (performance.now()), -Infinity before any.
const counts = { lastAt: -Infinity };
export const lastCountsFrameAt = () => counts.lastAt;

// "/heartbeat" is used only when the server answers it with an event stream;
// the check is repeated after every loss of the connection.
async function probeHeartbeat() {
  const ctl = new AbortController();
  try {
    const res = await fetch('/heartbeat', { signal: ctl.signal, cache: 'no-store' });
    const type = res.headers.get('content-type') || '';
    ctl.abort();
    return res.ok && type.startsWith('text/event-stream');
  } catch {
    return null; // unreachable: decide later
  }
}

let es = null;
async function startHeartbeat() {
  const available = await probeHeartbeat();
  if (available === false) { conn.heartbeat = false; setState(); return; }
  if (available === null) { setTimeout(startHeartbeat, 2000); return; }
  conn.heartbeat = true;
  es = new EventSource('/heartbeat');
  es.onopen = () => { conn.heartbeatUp = true; setState(); };
  es.onerror = () => {
    conn.heartbeatUp = false;
    setState();
    es.close();
    es = null;
    setTimeout(startHeartbeat, 2000);
  };
}

export function start() {
  new Socket('/updates', false, (text) => {
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (msg && typeof msg.method === 'string') emit('notification:' + msg.method, msg.params);
  }, (up) => {
    conn.updatesUp = up;
    setState();
  });
  new Socket('/counts', true, (data) => {
    if (!(data instanceof ArrayBuffer) || data.byteLength === 0) return;
    const view = new DataView(data);
    if (view.getUint8(0) === 0) counts.lastAt = performance.now();
    emit('frame', view);
  }, () => {});
  startHeartbeat();
}
