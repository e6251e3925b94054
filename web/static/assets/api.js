// JSON-RPC 2.0 over POST /api, plus the download and upload routes.

let nextId = 1;

// Methods this server answered with -32601: not asked again until the page
// reconnects (a restarted server may be a newer build).
const missing = new Set();
export function forgetMissing() { missing.clear(); }

// A failed call. `code` is the JSON-RPC error code (0 for transport
// failures); `notAvailable` is set when this server has no such method or
// route, so panels can say so instead of failing.
export class RpcError extends Error {
  constructor(message, code = 0, data = undefined, result = undefined) {
    super(message);
    this.code = code;
    this.data = data;
    this.result = result;
    this.notAvailable = code === -32601 || code === 404 || code === 405;
  }
}

// Calls one method; resolves with its result (undefined when the reply has
// none) or rejects with an RpcError carrying the server's message.
export async function call(method, params) {
  if (missing.has(method)) throw new RpcError('Method Not Found', -32601);
  const body = { jsonrpc: '2.0', method, id: String(nextId++) };
  if (params !== undefined) body.params = params;
  let res;
  try {
    res = await fetch('/api', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new RpcError('server not reachable');
  }
  let reply;
  try {
    reply = await res.json();
  } catch {
    if (res.status === 404 || res.status === 405) throw new RpcError('not available on this server', res.status);
    throw new RpcError(`HTTP ${res.status}`, res.status);
  }
  if (reply && reply.error && typeof reply.error === 'object') {
    if (reply.error.code === -32601) missing.add(method);
    throw new RpcError(reply.error.message, reply.error.code, reply.error.data, reply.result);
  }
  if (reply && typeof reply.error === 'string') throw new RpcError(reply.error, res.status);
  return reply ? reply.result : undefined;
}

// Uploads one file as the multipart member "file" to /upload/<type>.
// Resolves with the JSON answer; rejects with the server's "error" text.
export async function upload(type, file, query = '') {
  const form = new FormData();
  form.append('file', file, file.name);
  let res;
  try {
    res = await fetch(`/upload/${type}${query ? '?' + query : ''}`, { method: 'POST', body: form });
  } catch {
    throw new RpcError('server not reachable');
  }
  let reply = null;
  try { reply = await res.json(); } catch { /* not JSON: the route is missing */ }
  if (!res.ok || !reply) {
    if (!reply) throw new RpcError('not available on this server', res.status === 200 ? 404 : res.status);
    throw new RpcError(reply.error || `HTTP ${res.status}`, res.status);
  }
  return reply;
}

// The address of a download; the browser saves the file.
export function downloadUrl(type, query = {}) {
  const q = new URLSearchParams(query).toString();
  return `/download/${type}${q ? '?' + q : ''}`;
}

// Starts a download, after checking that the route answers with a file and
// not with an error object; returns the error text or null.
export async function download(type, query = {}) {
  const url = downloadUrl(type, query);
  let res;
  try { res = await fetch(url); } catch { return 'server not reachable'; }
  const ctype = res.headers.get('content-type') || '';
  if (!res.ok) {
    try { const j = await res.json(); return j.error || `HTTP ${res.status}`; } catch { return `HTTP ${res.status}`; }
  }
  if (ctype.startsWith('text/html')) return 'not available on this server';
  const blob = await res.blob();
  const cd = res.headers.get('content-disposition') || '';
  const m = /filename="([^"]*)"/.exec(cd);
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = m ? m[1] : `${type}.bin`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  return null;
}
