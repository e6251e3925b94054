// The live connections: "/updates" (JSON-RPC notifications as text frames),
// "/counts" (binary frames) and "/heartbeat" (server-sent events). Each
// reconnects on its own; the connection indicator follows "/heartbeat".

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
    this.connect();
  }
  connect() {
    const ws = new WebSocket(wsUrl(this.path));
    if (this.binary) ws.binaryType = 'arraybuffer';
    ws.onopen = () => { this.delay = 1000; };
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onclose = () => {
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 5000);
    };
    ws.onerror = () => { /* onclose follows */ };
    this.ws = ws;
  }
}

// The connection indicator follows "/heartbeat": "connecting" until it first
// opens, then "connected" or "disconnected".
const conn = { wasUp: false, state: 'connecting' };

function setUp(up) {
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

// One request to "/heartbeat" per connect: after a loss the stream is closed
// (the browser would retry it on its own schedule) and opened again 2 s later.
function startHeartbeat() {
  const es = new EventSource('/heartbeat');
  es.onopen = () => setUp(true);
  es.onerror = () => {
    es.close();
    setUp(false);
    setTimeout(startHeartbeat, 2000);
  };
}

export function start() {
  new Socket('/updates', false, (text) => {
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (msg && typeof msg.method === 'string') emit('notification:' + msg.method, msg.params);
  });
  new Socket('/counts', true, (data) => {
    if (!(data instanceof ArrayBuffer) || data.byteLength === 0) return;
    const view = new DataView(data);
    if (view.getUint8(0) === 0) counts.lastAt = performance.now();
    emit('frame', view);
  });
  startHeartbeat();
}
