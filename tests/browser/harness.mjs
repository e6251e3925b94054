// Shared pieces of the browser tests: the real server with simulated boards
// (on port 8080 of the network namespace the test script made), a headless
// Chromium from the system, and waits on conditions with deadlines.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, firefox } from 'playwright-core';

export const BASE = 'http://127.0.0.1:8080';
export const ARTEFACTS = path.resolve(process.env.QUILLON_ARTEFACTS || 'artefacts');
mkdirSync(ARTEFACTS, { recursive: true });
// A screenshot of what the page shows now, into the artefacts folder.
export const shot = (page, name) => page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`), fullPage: false });

const BIN = path.resolve(process.env.QUILLON_BIN || '../../build/asan/quillon');

export async function waitFor(what, fn, timeoutMs = 10000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// A settings document with `racks` racks of 12 channels each.
export function settingsDocument(racks) {
  const channels = {};
  for (let m = 1; m <= racks; m++) for (let c = 1; c <= 12; c++) {
    channels[String((m - 1) * 12 + c)] = { mcuId: m, cuId: c, pgaGain: '1', inverted: true, triggerV: 0.1, triggerOffset: 0.64, triggerGain: 0.325, unlatchT: 100, prescale: 16, resistorBias: 69900 };
  }
  return JSON.stringify({ channels });
}

export class Server {
  // `env`: more environment for the server process (e.g. a PATH whose first
  // directory holds fake system tools).
  constructor({ racks = 0, env = {} } = {}) {
    this.env = env;
    this.dir = mkdtempSync(path.join(tmpdir(), 'quillon-browser-'));
    if (racks) {
      mkdirSync(path.join(this.dir, 'cfg'), { recursive: true });
      writeFileSync(path.join(this.dir, 'cfg', 'config.json'), settingsDocument(racks));
    }
    this.output = '';
  }
  async start() {
    this.proc = spawn(BIN, ['-sim', '-cfgdir', `${this.dir}/cfg`, '-logdir', `${this.dir}/log`, '-tmpdir', `${this.dir}/tmp`], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0', ...this.env },
    });
    this.exited = new Promise((r) => this.proc.once('exit', (code, sig) => r({ code, sig })));
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => { this.output += d; });
    await waitFor('the server to answer', async () => (await fetch(`${BASE}/`)).ok, 30000, 100);
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    const r = await Promise.race([this.exited, new Promise((res) => setTimeout(() => res(null), 20000))]);
    if (!r) { this.proc.kill('SIGKILL'); await this.exited; }
  }
}

// JSON-RPC from the test itself (to check what the server holds).
export async function rpc(method, params) {
  const body = { jsonrpc: '2.0', id: 't', method };
  if (params !== undefined) body.params = params;
  const res = await fetch(`${BASE}/api`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const ctype = res.headers.get('content-type') || '';
  if (!ctype.includes('json')) return { missing: true, status: res.status };
  return res.json();
}

export async function apiAvailable() {
  const r = await rpc('getSettings');
  return !r.missing && r.result !== undefined;
}

// Whether the server knows a method (answers anything but -32601).
export async function hasMethod(method, params) {
  const r = await rpc(method, params);
  return !r.missing && !(r.error && r.error.code === -32601);
}

// The channels as the server holds them.
export async function channels() {
  const r = await rpc('getChannels');
  if (r.result) return r.result;
  return (await rpc('getSettings')).result.channels;
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // launch() gives every browser a fresh temporary profile (--user-data-dir) of its own.
  });
}

// Debian's Firefox ESR, driven over WebDriver BiDi (the "moz-" channels of
// playwright-core): no patched browser build is needed. Null when it is not
// installed.
export const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
export async function launchFirefox() {
  if (!existsSync(FIREFOX)) return null;
  return firefox.launch({ channel: 'moz-firefox-esr', executablePath: FIREFOX, headless: true });
}

// A page at 1280x800 that collects console errors and uncaught exceptions.
export async function openPage(browser, hash = '', viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  // Console errors and uncaught exceptions. The browser reports every HTTP
  // 400 as a failed resource; replies with an error code the test expects
  // (by default -32601, a method this server does not have yet) are taken
  // out again, any other stays an error. So is the 404 of the recording's
  // JSON copy, which the Recording panel asks for while none may exist.
  const errors = [];
  const replies400 = [];
  let copiesMissing = 0;
  page.allowCodes = new Set([-32601]);
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('response', async (res) => {
    if (res.status() === 404 && new URL(res.url()).pathname === '/download/recording') copiesMissing++;
    if (res.status() !== 400 || !res.url().endsWith('/api')) return;
    try { replies400.push((await res.json()).error.code); } catch { /* not a reply */ }
  });
  Object.defineProperty(page, 'errors', {
    get() {
      let skip = replies400.filter((c) => page.allowCodes.has(c)).length;
      let skip404 = copiesMissing;
      return errors.filter((e) => !(skip > 0 && /status of 400/.test(e) && skip--) && !(skip404 > 0 && /status of 404/.test(e) && skip404--));
    },
  });
  // Dialogs are answered "yes" unless a test sets page.dismissDialogs; their
  // texts are kept in page.dialogs.
  page.dialogs = [];
  page.dismissDialogs = false;
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    return page.dismissDialogs ? d.dismiss() : d.accept();
  });
  await page.goto(`${BASE}/${hash}`);
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 15000 });
  return page;
}

// The system section as the server holds it.
export async function backend() {
  return (await rpc('getSettings')).result.backend;
}

// Records in the page which JSON-RPC methods it sends and how many requests
// of each are on their way at the same time: window.__rpc = {sent: [name,
// ...], inFlight: {name: n}, maxInFlight: {name: n}}.
export async function watchRpc(page) {
  await page.evaluate(() => {
    const send = window.fetch;
    const w = { sent: [], inFlight: {}, maxInFlight: {} };
    window.__rpc = w;
    window.fetch = async (url, opts) => {
      let m = null;
      try { if (String(url).endsWith('/api') && opts && opts.body) m = JSON.parse(opts.body).method; } catch { /* not JSON-RPC */ }
      if (!m) return send(url, opts);
      w.sent.push(m);
      w.inFlight[m] = (w.inFlight[m] || 0) + 1;
      w.maxInFlight[m] = Math.max(w.maxInFlight[m] || 0, w.inFlight[m]);
      try { return await send(url, opts); } finally { w.inFlight[m]--; }
    };
  });
  return () => page.evaluate(() => window.__rpc);
}

// The manual's pictures are taken by the tests: with QUILLON_DOC_IMAGES=1
// a test's docImage() writes web/static/docs/images/<name>.png (commit them
// with the change they show); otherwise it does nothing.
export const DOC_IMAGES = path.resolve(process.env.QUILLON_DOC_IMAGES_DIR || new URL('../../web/static/docs/images', import.meta.url).pathname);
export async function docImage(page, name) {
  if (process.env.QUILLON_DOC_IMAGES !== '1') return;
  mkdirSync(DOC_IMAGES, { recursive: true });
  await page.screenshot({ path: path.join(DOC_IMAGES, `${name}.png`) });
}

// How many pixel bytes of the waterfall, as painted bit by bit while the
// frames came, differ from it painted whole from the same data.
export const waterfallRepainted = (page) => page.evaluate(() => {
  const wf = document.querySelector('#live-waterfall').waterfall;
  const pixels = () => wf.canvas.getContext('2d').getImageData(0, 0, wf.canvas.width, wf.canvas.height).data;
  wf.paint(); // what came since the last redraw
  const bit = pixels();
  wf.repaint();
  const whole = pixels();
  let n = 0;
  for (let i = 0; i < bit.length; i++) if (bit[i] !== whole[i]) n++;
  return n;
});
