// JSON-RPC 2.0 over POST /api, plus the download and upload routes.

let nextId = 1;

// A failed call. `code` is the JSON-RPC error code (0 for transport
// failures, the HTTP status for a reply that is not JSON-RPC).
export class RpcError extends Error {
  constructor(message, code = 0, data = undefined, result = undefined) {
    super(message);
    this.code = code;
    this.data = data;
    this.result = result;
  }
}

// Calls one method; resolves with its result (undefined when the reply has
// none) or rejects with an RpcError carrying the server's message. `signal`
// (an AbortSignal) gives up waiting; that rejects like a lost connection.
export async function call(method, params, { signal } = {}) {
  const body = { jsonrpc: '2.0', method, id: String(nextId++) };
  if (params !== undefined) body.params = params;
  let res;
  try {
    res = await fetch('/api', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal,
    });
  } catch (e) {
    throw new RpcError('server not reachable');
  }
  let reply;
  try {
    reply = await res.json();
  } catch {
    throw new RpcError(`HTTP ${res.status}`, res.status);
  }
  if (reply && reply.error && typeof reply.error === 'object') {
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
  try { reply = await res.json(); } catch { /* not JSON: only the status says what happened */ }
  if (!res.ok || !reply) throw new RpcError((reply && reply.error) || `HTTP ${res.status}`, res.status);
  return reply;
}

// The address of a download; the browser saves the file.
export function downloadUrl(type, query = {}) {
  const q = new URLSearchParams(query).toString();
  return `/download/${type}${q ? '?' + q : ''}`;
}

// Starts a download, after checking that the route answers with a file and
// not with an error object; rejects with the server's "error" text.
export async function download(type, query = {}) {
  const url = downloadUrl(type, query);
  let res;
  try { res = await fetch(url); } catch { throw new RpcError('server not reachable'); }
  if (!res.ok) {
    let text = `HTTP ${res.status}`;
    try { text = (await res.json()).error || text; } catch { /* not JSON: the status says it */ }
    throw new RpcError(text, res.status);
  }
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
}
