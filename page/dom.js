// Small DOM helpers. Everything that comes from files is set as text, never parsed as markup.

// h('div.card.sel', {title: p, onmousedown: fn}, child, 'text', [more]) → element.
export function h(selector, props, ...children) {
  const [tag, ...classes] = selector.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (props) setProps(el, props);
  append(el, children);
  return el;
}

function setProps(el, props) {
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'style') for (const [p, val] of Object.entries(v)) el.style.setProperty(p, val);
    else if (k === 'class') el.className += (el.className ? ' ' : '') + v;
    else if (k in el && k !== 'list' && k !== 'role' && !k.startsWith('aria') && !k.startsWith('data')) el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
}

// Brings el's children in line with a freshly built list: a node whose tag and data-* keys match
// the new one at its place is kept (with its listeners, which therefore name what they act on by
// those keys and read the state when they run) and takes the new attributes and text; the rest is
// replaced. Only what changed is touched, so an answer that changes a count lays out that count.
export function patch(el, next) {
  const old = el.childNodes;
  for (let i = 0; i < next.length; i++) {
    const n = next[i], o = old[i];
    if (!o) el.append(n);
    else if (o === n) continue;  // a kept node passed back in
    else if (sameNode(o, n)) update(o, n);
    else el.replaceChild(n, o);
  }
  while (old.length > next.length) el.lastChild.remove();
  return el;
}

// Attribute names as strings: walking el.attributes makes an Attr object per attribute, which was
// most of the time a patch took.
function keys(el) {
  let k = '';
  for (const name of el.getAttributeNames()) if (name.startsWith('data-')) k += name + '=' + el.getAttribute(name) + '\n';
  return k;
}

function sameNode(o, n) {
  if (o.nodeType !== n.nodeType) return false;
  if (o.nodeType !== 1) return true;
  return o.nodeName === n.nodeName && keys(o) === keys(n);
}

function update(o, n) {
  if (o.nodeType !== 1) { if (o.data !== n.data) o.data = n.data; return; }
  for (const name of o.getAttributeNames()) if (!n.hasAttribute(name)) o.removeAttribute(name);
  for (const name of n.getAttributeNames()) {
    const v = n.getAttribute(name);
    if (o.getAttribute(name) !== v) o.setAttribute(name, v);
  }
  patch(o, [...n.childNodes]);
}

// Sets a text only when it differs (an equal text set again still lays out its box).
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

const SVG = 'http://www.w3.org/2000/svg';
// Icons as stroke paths on a 24-unit grid.
const ICONS = {
  search: ['M10.5 3a7.5 7.5 0 1 1 0 15 7.5 7.5 0 0 1 0-15z', 'M16 16l5 5'],
  folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.2h8.8A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z'],
  select: ['M4 5h16v11H4z', 'M9 20h6', 'M12 16v4', 'M10 8l4 4-2 .5 1 2'],
  preview: ['M3 5h18v14H3z', 'M15 5v14'],
  sun: ['M12 8a4 4 0 1 1 0 8 4 4 0 0 1 0-8z', 'M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4'],
  system: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'],
  moon: ['M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z'],
  gear: ['M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6z', 'M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1'],
  grid: ['M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z'],
  list: ['M4 6h16M4 12h16M4 18h16'],
};

export function icon(name, cls = 'icon') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICONS[name] || []) {
    const p = document.createElementNS(SVG, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  return svg;
}

export const spinner = (big) => h(big ? 'span.spinner.big' : 'span.spinner');

// The search's second fold when accents are ignored, one character at a time as the server
// does it: decomposed, the combining diacritics removed, recomposed; and the plain spellings of
// letters that have no decomposition.
const DIACRITICS = /[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]/g;
const PLAIN = { 'ß': 'ss', 'ẞ': 'ss', 'æ': 'ae', 'œ': 'oe', 'ø': 'o', 'ł': 'l', 'đ': 'd', 'ð': 'd', 'ħ': 'h', 'ı': 'i', 'þ': 'th', 'ŧ': 't' };
export function stripAccents(text) {
  let out = '';
  for (const ch of String(text)) {
    let plain = '';
    for (const c of ch.normalize('NFD').replace(DIACRITICS, '')) plain += PLAIN[c] || c;
    out += plain.normalize('NFC');
  }
  return out;
}

// Search tokens for highlighting: NFC, lower case, split at white space; extension tokens are
// dropped and the "*" around words removed. plain: accents are ignored (the tokens say so).
export function highlightTokens(query, plain = false) {
  const out = [];
  let text = String(query).normalize('NFC').toLowerCase();
  if (plain) text = stripAccents(text);
  for (let tok of text.split(/\s+/)) {
    if (!tok || tok.startsWith('*.') || tok.startsWith('ext:') || /^\.[^.]+$/.test(tok)) continue;
    tok = tok.replace(/^\*+|\*+$/g, '');
    if (tok) out.push(tok);
  }
  if (plain) out.plain = true;
  return out;
}

// Bidi controls in a name would reorder what the user reads ("invoice‮fdp.exe" shows as
// "invoiceexe.pdf"), so they are shown as visible marks, as file managers do.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
export const visible = (text) => String(text).normalize('NFC')
  .replace(BIDI, (c) => '[U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0') + ']');

// Where the tokens occur in the name with accents ignored, as ranges of the NFC name: the name
// is folded a character at a time, and every folded character points back at the character it
// came from (both "s" of "ß"), a dropped mark joins the character before it.
function plainRanges(nfc, tokens) {
  const whole = nfc.toLowerCase();
  let folded = '';
  const from = []; // per UTF-16 unit of folded: [start, end] in nfc
  let i = 0;
  for (const ch of nfc) {
    const low = whole.length === nfc.length ? whole.slice(i, i + ch.length) : ch.toLowerCase();
    const f = stripAccents(low.normalize('NFC'));
    if (f === '' && from.length) from[from.length - 1][1] = i + ch.length;
    else if (f !== '') {
      const span = [i, i + ch.length];
      for (let k = 0; k < f.length; k++) from.push(span);
    }
    folded += f;
    i += ch.length;
  }
  const ranges = [];
  for (const tok of tokens) {
    let at = folded.indexOf(tok);
    while (at >= 0) {
      ranges.push([from[at][0], from[at + tok.length - 1][1]]);
      at = folded.indexOf(tok, at + tok.length);
    }
  }
  return ranges;
}

// Where each search token occurs in text, as sorted [start, end) ranges; none when lower-casing
// changed the length (the marks could land in the wrong place).
function tokenRanges(text, tokens) {
  if (tokens.plain) return plainRanges(text, tokens).sort((a, b) => a[0] - b[0]);
  const low = text.toLowerCase();
  const ranges = [];
  if (low.length !== text.length) return ranges;
  for (const tok of tokens) {
    let at = low.indexOf(tok);
    while (at >= 0) { ranges.push([at, at + tok.length]); at = low.indexOf(tok, at + tok.length); }
  }
  return ranges.sort((a, b) => a[0] - b[0]);
}

// Text with a line-break chance after each separator ("_", "-", ".", "/"), so long names wrap
// there before they are cut inside a word.
function breakable(parent, text) {
  let pos = 0;
  for (const m of text.matchAll(/[_\-./]+/g)) {
    const end = m.index + m[0].length;
    if (end >= text.length) break;
    parent.append(text.slice(pos, end), document.createElement('wbr'));
    pos = end;
  }
  if (pos < text.length) parent.append(text.slice(pos));
}

const plain = (parent, text) => parent.append(text);

// text[from, to) with the ranges marked, appended to parent; put adds each plain piece.
function markInto(parent, text, ranges, from, to, put = breakable) {
  let pos = from;
  for (let [s, e] of ranges) {
    s = Math.max(s, pos);
    e = Math.min(e, to);
    if (e <= s) continue;
    if (s > pos) put(parent, text.slice(pos, s));
    const m = document.createElement('mark');
    put(m, text.slice(s, e));
    parent.append(m);
    pos = e;
  }
  if (pos < to) put(parent, text.slice(pos, to));
}

// Where the kept tail of an elided name starts: the extension with up to four characters before it.
function tailStart(text) {
  const dot = text.lastIndexOf('.');
  const ext = dot > 0 && text.length - dot <= 12 ? dot : text.length;
  return Math.max(0, ext - 4);
}

// A file name for display, isolated from the text around it (<bdi>), with the search tokens
// marked. Options: max — elide the middle beyond this many characters, keeping the extension
// (grid captions); split — a head that the stylesheet elides and a tail that always shows
// (list rows).
export function nameNode(name, tokens, { max = 0, split = false } = {}) {
  let text = visible(name);
  if (max && text.length > max) {
    const tail = text.slice(tailStart(text));
    text = text.slice(0, Math.max(1, max - tail.length - 1)) + '…' + tail;
  }
  const ranges = tokenRanges(text, tokens);
  const el = document.createElement('bdi');
  if (!split) { markInto(el, text, ranges, 0, text.length); return el; }
  const cut = text.length > 16 ? tailStart(text) : text.length;
  const head = h('span.head'), tail = h('span.tail');
  markInto(head, text, ranges, 0, cut, plain);
  markInto(tail, text, ranges, cut, text.length, plain);
  el.className = 'split';
  el.append(head, tail);
  return el;
}

// A name with the search tokens marked (no elision).
export const highlighted = (name, tokens) => nameNode(name, tokens);
