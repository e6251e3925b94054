// Small DOM helpers shared by the panels.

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

// A message element beside a field: shows the server's text of a failure
// (class "error") or a short confirmation (class "ok").
export function note() {
  const n = el('span', { class: 'note', role: 'status' });
  n.show = (text, kind = 'error') => {
    n.textContent = text || '';
    n.className = `note ${text ? kind : ''}`;
  };
  n.clear = () => n.show('');
  return n;
}

// A note beside a field whose value the server holds. A refusal stays only
// while it is news: it goes once the field's value is accepted, whichever
// path brought the new value (this page, another page, a script through the
// API, seen when the panel redraws with the value now in force).
//   n.refuse(text, inForce) shows the server's refusal and remembers the
//     value that was in force when it came;
//   n.follow(inForce), called by every redraw, drops the refusal as soon as
//     the value in force differs from the remembered one;
//   n.accepted() drops it at once (a value of this page was taken).
export function fieldNote() {
  const n = note();
  let refusedAt = null; // JSON text of the value in force at the refusal
  n.refuse = (text, inForce) => {
    refusedAt = JSON.stringify(inForce ?? null);
    n.show(text, 'error');
  };
  n.accepted = () => {
    refusedAt = null;
    n.clear();
  };
  n.follow = (inForce) => {
    if (refusedAt !== null && JSON.stringify(inForce ?? null) !== refusedAt) n.accepted();
  };
  n.refused = () => refusedAt !== null;
  return n;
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

// Runs an action and reports its failure (or its success text) in `n`,
// which is cleared while the action runs. Resolves with the action's result,
// undefined after a failure. `okText` may be a function of the result.
export async function act(n, fn, okText = '') {
  n.clear();
  try {
    const r = await fn();
    n.show(typeof okText === 'function' ? okText(r) : okText, 'ok');
    return r;
  } catch (e) {
    n.show(errorText(e), 'error');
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
