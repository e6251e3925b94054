// Small DOM helpers shared by the panels.
import { on } from './streams.js';
import { refusal } from './words.js';

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'value') e.value = v;
    else if (k === 'checked') e.checked = !!v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// A message element beside a field: a failure (class "error"), a remark
// that needs the user's eye ("info") or a short confirmation ("ok"). A
// confirmation says that something has just happened and goes after
// OK_MS, or after `ms` when given; every note goes when the page reaches
// the server again after losing it (what it said was about the server
// before, which may have restarted meanwhile).
const OK_MS = 10000;
export function note() {
  const n = el('span', { class: 'note', role: 'status' });
  let timer = 0;
  n.show = (text, kind = 'error', ms = kind === 'ok' ? OK_MS : 0) => {
    clearTimeout(timer);
    n.textContent = text || '';
    n.className = `note ${text ? kind : ''}`;
    if (text && ms) timer = setTimeout(() => n.clear(), ms);
  };
  n.clear = () => n.show('');
  return n;
}

on('reconnected', () => {
  for (const n of document.querySelectorAll('.note')) if (n.clear) n.clear();
});

// A note beside a field whose value the server holds. A refusal stays only
// while it is news: it goes when the field is edited again, once the value
// in force changes, whichever path brought the new value (this page,
// another page, a script through the API, seen when the panel redraws with
// the value now in force), and when the server is reached again after a loss.
//   n.refuse(text, inForce, kind) shows the refusal (or, kind "info", a
//     remark on the value taken) and remembers the value that was in force
//     when it came;
//   n.follow(inForce), called by every redraw, drops it as soon as the
//     value in force differs from the remembered one;
//   n.accepted() / n.clear() drop it at once.
export function fieldNote() {
  const n = note();
  const show = n.show;
  let refusedAt = null; // JSON text of the value in force at the refusal
  n.refuse = (text, inForce, kind = 'error') => {
    refusedAt = JSON.stringify(inForce ?? null);
    show(text, kind);
  };
  n.clear = n.accepted = () => {
    refusedAt = null;
    show('');
  };
  n.follow = (inForce) => {
    if (refusedAt !== null && JSON.stringify(inForce ?? null) !== refusedAt) n.accepted();
  };
  n.refused = () => refusedAt !== null;
  return n;
}

// A field that shows a setting the server holds. Once the server has
// answered it shows the value in force: after a change typed here was
// taken, rounded or refused, and after a change from anywhere else; only
// while the user is typing in it (focused and edited) it keeps the text
// typed. A refusal is said beside it in the page's words (fieldNote).
//   read(): the value in force
//   save(v): sends a value; resolves once the server took it (the
//     settings then hold the value in force), rejects with its refusal
//   parse(text or checked): the value to send; throws an Error whose
//     message is the plain reason to send nothing (default: a number)
//   show(v): the field's text for a value (default: as it is)
//   about: the field (words.js) its refusals name
//   remark(sent, inForce): what to say when the server took the value
//     otherwise than sent (default: nothing)
// Returns {note, render}; render() belongs in the panel's redraw.
export function settingField(input, { read, save, parse = parseNumber, show = plainText, about = null, remark = () => '' }) {
  const n = fieldNote();
  const box = input.type === 'checkbox';
  let typed = false, busy = false;
  input.addEventListener('input', () => { typed = true; n.clear(); });
  input.addEventListener('change', async () => {
    typed = false;
    let v;
    try { v = parse(box ? input.checked : input.value); } catch (e) {
      n.refuse(e.message, read());
      render();
      return;
    }
    busy = true;
    try {
      await save(v);
      const said = remark(v, read());
      if (said) n.refuse(said, read(), 'info'); else n.accepted();
    } catch (e) {
      n.refuse(refusal(e, about), read());
    }
    busy = false;
    render();
  });
  function render() {
    const v = read();
    n.follow(v);
    if (busy || (typed && document.activeElement === input)) return;
    if (box) input.checked = !!v;
    else {
      const t = show(v);
      if (input.value !== t) input.value = t;
    }
  }
  return { note: n, render };
}

const plainText = (v) => (v === undefined || v === null ? '' : String(v));

// A typed number; anything else is said and not sent.
export function parseNumber(text) {
  const t = String(text).trim();
  if (t === '' || !Number.isFinite(Number(t))) throw new Error(`"${t}" is not a number; the value in force is kept.`);
  return Number(t);
}

// Refreshes a view while it is shown: `step(sentAt)` (async, reports its own
// failures) runs once every `periodMs`, start to start, never two at once.
// The returned function starts the loop; a start while it runs does nothing.
// Its `now()` cuts the current wait short (after an action whose outcome
// should show at once); a step still on its way is never doubled.
export function poller(step, periodMs, shown) {
  let running = false, wake = null;
  const start = async () => {
    if (running) return;
    running = true;
    while (shown()) {
      const sent = performance.now();
      await step(sent);
      await new Promise((res) => {
        wake = res;
        setTimeout(res, Math.max(0, periodMs - (performance.now() - sent)));
      });
      wake = null;
    }
    running = false;
  };
  start.now = () => { if (wake) wake(); else start(); };
  return start;
}

// The text to show for a failure: the server's message as it stands.
export function errorText(e) {
  return (e && e.message) || String(e);
}

// Runs an action and reports its failure (in the page's words) or its
// success text in `n`, which is cleared while the action runs. Resolves
// with the action's result, undefined after a failure. `okText` may be a
// function of the result.
export async function act(n, fn, okText = '') {
  n.clear();
  try {
    const r = await fn();
    n.show(typeof okText === 'function' ? okText(r) : okText, 'ok');
    return r;
  } catch (e) {
    n.show(refusal(e), 'error');
    return undefined;
  }
}

export function section(title, ...children) {
  return el('div', { class: 'box' }, el('h3', { text: title }), ...children);
}

export function row(label, ...children) {
  return el('label', { class: 'row' }, el('span', { class: 'lbl', text: label }), ...children);
}

export function button(text, onclick, attrs = {}) {
  return el('button', { type: 'button', ...attrs, onclick }, text);
}

// Number shown with up to `digits` significant digits, without float noise.
export function fmt(v, digits = 6) {
  if (v === null || v === undefined || Number.isNaN(v)) return '';
  if (v === 0) return '0';
  return String(Number(Number(v).toPrecision(digits)));
}

// A temperature, everywhere with the same three decimals (millikelvin):
// "2.534 K", "295.100 K".
export function fmtKelvin(v) {
  return Number.isFinite(v) ? `${v.toFixed(3)} K` : '';
}

// A number for a narrow cell: exact to `digits` significant digits and
// never longer than about nine characters, so it is not clipped. Large and
// tiny magnitudes use the exponent form a field accepts back ("1e10",
// "2.5e-7"); the rest is plain decimal.
export function fmtCompact(v, digits = 6) {
  if (v === null || v === undefined || Number.isNaN(Number(v))) return '';
  const x = Number(Number(v).toPrecision(digits));
  if (x === 0) return '0';
  const a = Math.abs(x);
  if (a >= 1e6 || a < 1e-3) {
    const [m, e] = x.toExponential(digits - 1).split('e');
    return `${String(Number(m))}e${Number(e)}`;
  }
  return String(x);
}

export function confirmRestart(what) {
  return window.confirm(`${what}\n\nThe server restarts after this; the page reconnects by itself.`);
}

export function fileInput(accept, onfile) {
  const input = el('input', { type: 'file', accept });
  input.addEventListener('change', () => {
    if (input.files && input.files[0]) onfile(input.files[0]);
    input.value = '';
  });
  return input;
}

// A ranks field: "1-4, 7" → [1, 2, 3, 4, 7].
export function parseRanks(text) {
  const out = [];
  for (const part of text.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) throw new Error(`not a channel list: ${part}`);
    const a = Number(m[1]);
    const b = m[2] ? Number(m[2]) : a;
    for (let r = Math.min(a, b); r <= Math.max(a, b); r++) out.push(r);
  }
  return [...new Set(out)];
}
