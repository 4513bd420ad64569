// The preview column beside the results and the large view over the whole window.
import { call, thumbUrl } from './bridge.js';
import { h, highlightTokens, highlighted, nameNode, visible, patch } from './dom.js';
import { t, cap, fmtSize, fmtDateTime, fmtNum, getLang } from './i18n.js';
import { state, selectedHit, selectedIndex, displayPath, extOf, kindColour, kindLabel } from './state.js';
import { tile, thumbSize } from './tiles.js';

const TEXT_EXTS = new Set(('txt md csv json xml log js ts tsx jsx py rs sh css html htm yml yaml toml ini sql php rb go ' +
  'java c h cpp swift vue svelte conf env').split(' '));
export const isTextFile = (name) => TEXT_EXTS.has(extOf(name));

export const previewShown = () => state.preview && state.result.hits.length > 0;

// Details of the hit shown in the column; reset whenever the selected path changes.
const detail = { path: null, info: null, text: null, imageFailed: false, timer: 0, media: null, mediaText: false };

function loadDetails(hit, redraw) {
  clearTimeout(detail.timer);
  detail.path = hit.path;
  detail.info = null;
  detail.text = null;
  detail.imageFailed = false;
  detail.media = null;
  const path = hit.path;
  // Fast movement through the results sends nothing for the hits passed over.
  detail.timer = setTimeout(() => {
    if (detail.path !== path) return;
    call('file_info', { path }).then((info) => {
      if (detail.path === path && info && typeof info === 'object') { detail.info = info; redraw(); }
    }, () => {});
    if (isTextFile(hit.name)) {
      call('read_text', { path }).then((text) => {
        if (detail.path === path && typeof text === 'string') { detail.text = text; redraw(); }
      }, () => {});
    }
  }, 60);
}

function keyBtn(cls, label, keycap, onclick, title) {
  return h('button.' + cls, { type: 'button', onclick, title }, h('span', null, label), keycap ? h('kbd', null, cap(keycap)) : null);
}

// The media area is kept while the same hit stays selected, so late facts do not restart the image.
function media(hit, A) {
  const withText = detail.text !== null;
  if (detail.media && detail.mediaText === withText) {
    detail.media.title = t('Doppelklick oder Leertaste: groß anzeigen');
    return detail.media;
  }
  detail.mediaText = withText;
  detail.media = makeMedia(hit, A);
  return detail.media;
}

function makeMedia(hit, A) {
  const box = h('div.media', { title: t('Doppelklick oder Leertaste: groß anzeigen'), ondblclick: () => A.openLarge() });
  if (detail.text !== null) {
    box.classList.add('text');
    box.append(h('pre.textview', null, detail.text));
    return box;
  }
  // The column shows the image at most about 310 px wide.
  const fallback = tile(hit, thumbSize(310, 360), true, 'preview');
  box.append(fallback);
  if (hit.kind !== 1 && !detail.imageFailed) {
    const img = h('img.big', { alt: '', decoding: 'async' });
    img.draggable = false;
    img.addEventListener('load', () => { box.classList.add('loaded'); });
    img.addEventListener('error', () => { detail.imageFailed = true; img.remove(); });
    img.src = thumbUrl(hit.path, thumbSize(310, 1100), hit.mtime);
    box.append(img);
  }
  return box;
}

function crumbs(dir) {
  const parts = displayPath(dir).split('/').filter((p) => p !== '');
  const out = [];
  parts.forEach((p, i) => { if (i) out.push(h('span.sep', null, '›')); out.push(h('bdi', null, p)); });
  return h('div.crumbs', { title: visible(dir) }, out);
}

function fact(label, value) {
  return [h('dt', null, t(label)), h('dd', null, value)];
}

// What the column last showed besides the marks in the name: the hit, its facts and the language.
let shown = '';

export function renderPreview(el, A) {
  const hit = selectedHit();
  if (!hit) { el.replaceChildren(); return; }
  const redraw = () => { if (selectedHit() === hit || (selectedHit() && selectedHit().path === hit.path)) renderPreview(el, A); };
  if (detail.path !== hit.path) loadDetails(hit, redraw);
  const folder = hit.kind === 1;
  const info = detail.info;
  const exists = !!(info && info.exists);
  const ext = extOf(hit.name);
  const tokens = highlightTokens(state.query, state.ignoreAccents);
  // Typing on with the same hit first changes only the marks in its name: nothing else is built.
  const m = media(hit, A);
  const key = JSON.stringify([hit, info, getLang()]);
  const name = el.firstChild === m && shown === key && el.querySelector('.pname');
  if (name) { name.replaceChildren(highlighted(hit.name, tokens)); return; }
  shown = key;

  const facts = [
    ...fact('Art', [h('span.sw', { style: { background: kindColour(hit.kind) } }), t(kindLabel(hit.kind)),
      !folder && ext ? h('span.muted', null, ' · .' + ext) : null]),
  ];
  if (!folder) facts.push(...fact('Größe', fmtSize(exists ? info.size : hit.size)));
  facts.push(...fact('Geändert', fmtDateTime(exists ? info.modified : hit.mtime)));
  if (exists && info.created > 0) facts.push(...fact('Erstellt', fmtDateTime(info.created)));
  facts.push(...fact('Ort', [h('bdi', null, displayPath(hit.root)), hit.online === false ? h('span.care', null, ' · ' + t('nicht verbunden')) : null]));

  const warnings = [];
  if (info && !info.exists && hit.online !== false) {
    warnings.push(h('div.warn.danger', null, t('Diese Datei gibt es nicht mehr (wurde verschoben oder gelöscht).')));
  }
  if (hit.online === false) {
    warnings.push(h('div.warn.care', null, t('Das Laufwerk ist gerade nicht verbunden. Gezeigt wird der zuletzt bekannte Stand.')));
  }

  const body = h('div.pbody', null,
    h('div.pname', null, highlighted(hit.name, tokens)),
    crumbs(hit.dir),
    h('div.actions', null,
      keyBtn('primary', t('Öffnen'), '↵', () => A.open(hit)),
      keyBtn('btn', t('Im Finder'), '⌘↵', () => A.reveal(hit))),
    h('div.actions.minor', null,
      keyBtn('btn', t('Groß ansehen'), '␣', () => A.openLarge()),
      keyBtn('btn', 'Quick Look', '⌘Y', () => A.quicklook(hit)),
      keyBtn('btn', t('Pfad kopieren'), '⇧⌘C', () => A.copyPath(hit)),
      keyBtn('btn', t(folder ? 'In diesem Ordner suchen' : 'Im selben Ordner suchen'), null, () => A.searchInFolder(hit))),
    h('dl.facts', null, facts),
    warnings);
  // The same hit again (typing on kept it first): its column is updated in place, so that only
  // what changed (mostly the marks in its name) is laid out again. The buttons it keeps act on
  // the same path.
  if (el.firstChild === m) patch(el, [m, body]);
  else el.replaceChildren(m, body);
}

// The large view's media is kept while the same hit stays selected (redraws after searches).
const large = { key: null, media: null };

function largeMedia(hit) {
  const key = hit.path + '\n' + hit.mtime;
  if (large.key === key) return large.media;
  const stage = h('div.lbmedia');
  stage.append(h('div.lbtile', null, tile(hit, thumbSize(420, 640), true, 'large')));
  if (hit.kind !== 1) {
    const img = h('img.lbimg', { alt: '', decoding: 'async' });
    img.draggable = false;
    img.addEventListener('load', () => { stage.classList.add('loaded'); });
    img.addEventListener('error', () => img.remove());
    img.src = thumbUrl(hit.path, thumbSize(Math.max(window.innerWidth - 128, window.innerHeight - 140), 2000), hit.mtime);
    stage.append(img);
  }
  large.key = key;
  large.media = stage;
  return stage;
}

export function renderLarge(A) {
  const hit = selectedHit();
  const i = selectedIndex();
  const n = state.result.hits.length;
  const folder = hit.kind === 1;
  const stage = largeMedia(hit);
  const nav = (dir, glyph, label, disabled) => h('button.lbnav', {
    type: 'button', disabled, 'aria-label': t(label), title: t(label),
    onclick: () => A.select(selectedIndex() + dir),
  }, glyph);
  // Name and folder are isolated from the date and size beside them.
  const meta = [h('bdi', null, displayPath(hit.dir)), ' · ', fmtDateTime(hit.mtime)];
  if (!folder) meta.push(' · ', fmtSize(hit.size));
  const caption = h('div.lbcap', null,
    h('b', null, nameNode(hit.name, [])),
    h('span.muted', null, meta),
    h('span.pos', null, fmtNum(i + 1) + ' / ' + fmtNum(n)),
    h('button.x.lbclose', { type: 'button', 'aria-label': t('Schließen'), title: t('Schließen'), onclick: () => A.closeLarge() }, '×'));
  const layer = h('div.lightbox', {
    role: 'dialog', 'aria-modal': 'true', 'aria-label': visible(hit.name), tabIndex: -1,
  }, h('div.lbside', null, nav(-1, '‹', 'Vorheriger Treffer', i <= 0)), stage,
  h('div.lbside', null, nav(1, '›', 'Nächster Treffer', i >= n - 1)), caption);
  layer.addEventListener('mousedown', (e) => {
    const at = e.target;
    if (at === layer || at.classList.contains('lbside') || at.classList.contains('lbmedia')) A.closeLarge();
  });
  return layer;
}
