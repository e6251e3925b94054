// A small Markdown reader for the quick guide: headings, paragraphs,
// ordered and bulleted lists (items may hold paragraphs and code), indented
// and fenced code, **strong**, *emphasis*, `code` and [links](url). It
// builds DOM nodes; every piece of text becomes a text node, so nothing in
// the file is ever read as HTML.
import { el } from './ui.js';

const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const ITEM = /^(\s*)(\d+[.)]|[-*+])\s+(.*)$/;
const FENCE = /^\s*```/;

const indentOf = (line) => line.length - line.trimStart().length;
const blank = (line) => line.trim() === '';

// Inline markup of one paragraph's text → nodes.
export function inline(text) {
  const out = [];
  const re = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0, m;
  while ((m = re.exec(text))) {
    if (m.index > at) out.push(text.slice(at, m.index));
    if (m[1] !== undefined) out.push(el('code', { text: m[1] }));
    else if (m[2] !== undefined) out.push(el('strong', {}, inline(m[2])));
    else if (m[3] !== undefined) out.push(el('em', {}, inline(m[3])));
    else out.push(el('a', { href: safeHref(m[5]), target: '_blank' }, inline(m[4])));
    at = re.lastIndex;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// Links go to pages of this server or to http(s) addresses only.
function safeHref(url) {
  return /^(https?:\/\/|\/|#|[\w./-]+$)/i.test(url) && !/^javascript:/i.test(url) ? url : '#';
}

// The lines of a block → block nodes.
function blocks(lines) {
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (blank(line)) { i++; continue; }
    let m;
    if ((m = HEADING.exec(line))) {
      out.push(el(`h${m[1].length}`, {}, inline(m[2])));
      i++;
    } else if (FENCE.test(line)) {
      const body = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) body.push(lines[i]);
      i++;
      out.push(el('pre', {}, el('code', { text: body.join('\n') })));
    } else if (indentOf(line) >= 4) {
      const body = [];
      const cut = indentOf(line);
      while (i < lines.length && (blank(lines[i]) || indentOf(lines[i]) >= cut)) body.push(lines[i++].slice(cut));
      while (body.length && blank(body[body.length - 1])) body.pop();
      out.push(el('pre', {}, el('code', { text: body.join('\n') })));
    } else if ((m = ITEM.exec(line))) {
      const ordered = /\d/.test(m[2]);
      const list = el(ordered ? 'ol' : 'ul');
      if (ordered && parseInt(m[2], 10) !== 1) list.setAttribute('start', String(parseInt(m[2], 10)));
      const base = m[1].length;
      while (i < lines.length) {
        const im = ITEM.exec(lines[i]);
        if (!im || im[1].length !== base || /\d/.test(im[2]) !== ordered) break;
        // The item's own lines: its first line's text, then every line
        // indented past the marker (blank lines inside included).
        const content = base + im[2].length + 1;
        const body = [im[3]];
        for (i++; i < lines.length; i++) {
          if (blank(lines[i])) { body.push(''); continue; }
          if (indentOf(lines[i]) <= base) break;
          body.push(lines[i].slice(Math.min(content, indentOf(lines[i]))));
        }
        while (body.length && blank(body[body.length - 1])) body.pop();
        const li = el('li');
        const inner = blocks(body);
        // A one-paragraph item is shown without a paragraph of its own.
        if (inner.length === 1 && inner[0].tagName === 'P') li.append(...inner[0].childNodes);
        else li.append(...inner);
        list.append(li);
        while (i < lines.length && blank(lines[i])) {
          const next = lines.slice(i).find((l) => !blank(l));
          const nm = next !== undefined && ITEM.exec(next);
          if (!nm || nm[1].length !== base) break;
          i++;
        }
      }
      out.push(list);
    } else {
      const para = [];
      while (i < lines.length && !blank(lines[i]) && !HEADING.test(lines[i]) && !FENCE.test(lines[i]) && !(para.length && ITEM.test(lines[i]))) {
        para.push(lines[i++].trim());
      }
      out.push(el('p', {}, inline(para.join(' '))));
    }
  }
  return out;
}

// A Markdown text → a fragment of DOM nodes.
export function render(text) {
  const frag = document.createDocumentFragment();
  frag.append(...blocks(String(text).replace(/\r\n?/g, '\n').split('\n')));
  return frag;
}
