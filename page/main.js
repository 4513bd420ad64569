// The main window: title bar, results, keyboard, events; wires the sidebar, the preview column
// with the large view, and the settings dialog.
import { call, listen, desktop } from './bridge.js';
import { h, icon, spinner, highlightTokens, highlighted } from './dom.js';
import { t, setLang, getLang, pickLanguage, fmtNum, fmtSize, relTime } from './i18n.js';
import { cmdKey } from './platform.js';
import {
  state, save, SORTS, isActive, selectedHit, selectedIndex, displayPath, buildRequest, indexedCount,
} from './state.js';
import { tile } from './tiles.js';
import { renderSidebar } from './sidebar.js';
import { renderPreview, renderLarge, previewShown } from './preview.js';
import { renderSettings, openSettings, pickerOpen, closePicker } from './settings.js';

const root = document.documentElement;
root.setAttribute('data-theme', state.theme);

// ---------------------------------------------------------------- skeleton

const input = h('input.q', {
  type: 'text', spellcheck: false, autocomplete: 'off', autofocus: true,
  autocorrect: 'off', autocapitalize: 'off',
});
input.setAttribute('autocorrect', 'off');
input.setAttribute('autocapitalize', 'off');
const chipsBox = h('span.chips');
const clearBtn = h('button.clear', { type: 'button' }, '×');
const badge = h('span.speed');
const searchBox = h('div.searchbox', null, icon('search', 'icon mag'), chipsBox, input, clearBtn, badge);
const titleButtons = h('div.tbtns');
const titlebar = h('header.titlebar', null, searchBox, titleButtons);

const sidebar = h('aside.sidebar');
const statusEl = h('div.status');
const toolsEl = h('div.tools');
const toolbar = h('div.toolbar', null, statusEl, toolsEl);
const area = h('div.area', { tabIndex: -1 });
const results = h('section.results', null, toolbar, area);
const previewCol = h('aside.preview');
const stage = h('main.stage', null, sidebar, results, previewCol);
const overlays = h('div.overlays');
const app = document.getElementById('app');

let cardEls = [];
let shownSel = -1;

// ---------------------------------------------------------------- actions used by all parts

export const A = {
  state,
  render: () => renderAll(),
  search: () => search(),
  select: (i) => select(i),
  open: (hit) => hit && call('open_path', { path: hit.path }).catch(() => {}),
  reveal: (hit) => hit && call('reveal_path', { path: hit.path }).catch(() => {}),
  quicklook: (hit) => hit && call('quicklook', { path: hit.path }).catch(() => {}),
  copyPath: (hit) => copyPath(hit),
  openLarge: () => { if (selectedHit()) { state.largeOpen = true; renderOverlays(); } },
  closeLarge: () => { state.largeOpen = false; renderOverlays(); },
  searchInFolder: (hit) => {
    state.scopes = [hit.kind === 1 ? hit.path : hit.dir];
    setQuery('');
    focusSearch(false);
    changed();
  },
  setKinds: (k) => { state.kinds = k; changed(); },
  setDate: (d) => { state.date = d; changed(); },
  toggleHidden: (path) => {
    const i = state.hiddenRoots.indexOf(path);
    state.hiddenRoots = i >= 0 ? state.hiddenRoots.filter((p) => p !== path) : [...state.hiddenRoots, path];
    save('hiddenRoots', state.hiddenRoots);
    changed();
  },
  setIgnoreAccents: (on) => {
    state.ignoreAccents = on;
    save('ignoreAccents', on);
    renderOverlays();
    changed();
  },
  closeSettings: () => { state.settingsOpen = false; renderOverlays(); focusSearch(false); },
  notice: (text, ms) => showNotice(text, ms),
  renderOverlays: () => renderOverlays(),
};

// ---------------------------------------------------------------- searching

let seq = 0;
let refreshTimer = 0;

async function search(refresh = false) {
  const mine = ++seq;
  let res;
  try { res = await call('search', { req: buildRequest() }); } catch { return; }
  if (mine !== seq || !res || !Array.isArray(res.hits)) return;
  state.result = {
    hits: res.hits,
    total: Number(res.total) || 0,
    kinds: Array.isArray(res.kinds) ? res.kinds : [],
    years: Array.isArray(res.years) ? res.years : [],
    roots: Array.isArray(res.roots) ? res.roots : [],
    tookMs: Number(res.tookMs) || 0,
    scopeScanning: !!res.scopeScanning,
  };
  if (!refresh) {
    state.selected = 0;
    area.scrollTop = 0;
  }
  renderAfterResult(refresh);
}

function scheduleRefresh() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => search(true), 400);
}

// A filter or the query changed: redraw what shows them and search at once.
function changed() {
  renderSearchBox();
  renderStatus();
  renderSidebar(sidebar, A);
  search();
}

function setQuery(q) {
  state.query = q;
  input.value = q;
}

// ---------------------------------------------------------------- title bar

function renderSearchBox() {
  chipsBox.replaceChildren(...state.scopes.map((p, i) => {
    const trimmed = p.endsWith('/') ? p.slice(0, -1) : p;
    const last = trimmed.slice(trimmed.lastIndexOf('/') + 1) || p;
    const x = h('button.x', {
      type: 'button', 'aria-label': t('Eingrenzung entfernen'), title: t('Eingrenzung entfernen'),
      onclick: () => { state.scopes = state.scopes.filter((_, j) => j !== i); changed(); },
    }, '×');
    return h('span.chip', { title: t('Nur in {p}', { p: displayPath(p) }) }, icon('folder'), h('span.chipname', null, last), x);
  }));
  input.placeholder = state.scopes.length ? t('In diesem Ordner suchen …') : t('Dateien finden … z. B.  logo 2019  oder  *.indd');
  clearBtn.hidden = state.query === '';
  clearBtn.setAttribute('aria-label', t('Leeren'));
  clearBtn.title = t('Leeren');
  const ms = state.result.tookMs;
  badge.title = t('Suchdauer');
  badge.textContent = fmtNum(state.result.total) + ' in ' + (ms < 1 ? '<1' : Math.round(ms)) + ' ms';
}

function seg(label, items) {
  return h('div.seg', { role: 'group', 'aria-label': label }, items);
}

function renderTitleButtons() {
  const lang = getLang();
  const themeBtn = (value, ic, tip) => h('button.ib' + (state.theme === value ? '.on' : ''), {
    type: 'button', title: t(tip), 'aria-label': t(tip), 'aria-pressed': String(state.theme === value),
    onclick: () => setTheme(value),
  }, icon(ic));
  titleButtons.replaceChildren(
    h('button.ib', {
      type: 'button', title: t('In Finder-Auswahl suchen (⇧⌘F, von überall ⌥⇧ Leertaste)'),
      'aria-label': t('In Finder-Auswahl suchen (⇧⌘F, von überall ⌥⇧ Leertaste)'), onclick: finderSelection,
    }, icon('select')),
    h('button.ib' + (state.preview ? '.on' : ''), {
      type: 'button', title: t('Vorschau-Spalte (⌘I)'), 'aria-label': t('Vorschau-Spalte (⌘I)'),
      'aria-pressed': String(state.preview), onclick: togglePreview,
    }, icon('preview')),
    seg(t('Sprache'), [
      h('button.tb' + (lang === 'de' ? '.on' : ''), { type: 'button', title: 'Deutsch', onclick: () => switchLanguage('de') }, 'DE'),
      h('button.tb' + (lang === 'en' ? '.on' : ''), { type: 'button', title: 'English', onclick: () => switchLanguage('en') }, 'EN'),
    ]),
    seg(t('Erscheinungsbild'), [
      themeBtn('light', 'sun', 'Hell'),
      themeBtn('system', 'system', 'Wie das System'),
      themeBtn('dark', 'moon', 'Dunkel'),
    ]),
    h('button.ib.gear', {
      type: 'button', title: t('Einstellungen & Orte'), 'aria-label': t('Einstellungen & Orte'),
      onclick: () => openSettings(A),
    }, icon('gear')),
  );
}

function setTheme(v) {
  state.theme = v;
  root.setAttribute('data-theme', v);
  save('theme', v);
  renderTitleButtons();
}

function togglePreview() {
  state.preview = !state.preview;
  save('preview', state.preview);
  renderTitleButtons();
  renderPreviewCol();
}

// ---------------------------------------------------------------- toolbar

function renderStatus() {
  const r = state.result;
  const parts = [];
  if (r.scopeScanning) parts.push(h('span.pill', null, spinner(), t('Ordner wird eingelesen …')));
  if (isActive()) {
    parts.push(h('b', null, t('{n} Treffer', { n: fmtNum(r.total) })));
    if (r.total > r.hits.length) parts.push(h('span.dot', null, '·'), h('span.muted', null, t('die besten {n} angezeigt', { n: fmtNum(r.hits.length) })));
  } else {
    parts.push(h('b', null, t('Zuletzt geändert')), h('span.dot', null, '·'),
      h('span.muted', null, t('{n} Dateien im Index', { n: fmtNum(indexedCount()) })));
  }
  statusEl.replaceChildren(...parts);
}

function renderTools() {
  const sel = h('select.sort', {
    title: t('Sortierung'), 'aria-label': t('Sortierung'),
    onchange: (e) => { state.sort = e.target.value; search(); },
  }, SORTS.map(([v, key]) => h('option', { value: v, selected: state.sort === v }, t(key))));
  sel.value = state.sort;
  const zoom = state.view === 'grid' ? h('input.zoom', {
    type: 'range', min: 110, max: 340, step: 10, value: state.zoom, title: t('Größe der Vorschaubilder'),
    'aria-label': t('Größe der Vorschaubilder'),
    oninput: (e) => setZoom(Number(e.target.value)),
  }) : null;
  const viewBtn = (v, ic, tip) => h('button.tb' + (state.view === v ? '.on' : ''), {
    type: 'button', title: t(tip), 'aria-label': t(tip), 'aria-pressed': String(state.view === v),
    onclick: () => setView(v),
  }, icon(ic));
  toolsEl.replaceChildren(sel, zoom || '', seg('', [viewBtn('grid', 'grid', 'Raster'), viewBtn('list', 'list', 'Liste')]));
}

function setView(v) {
  if (state.view === v) return;
  state.view = v;
  save('view', v);
  renderTools();
  renderResults();
  measureColumns();
}

function setZoom(z) {
  state.zoom = Math.max(110, Math.min(340, Math.round(z / 10) * 10));
  save('zoom', state.zoom);
  renderResults();
  measureColumns();
}

// ---------------------------------------------------------------- results

function emptyState() {
  const enabled = state.roots.filter((r) => r.enabled);
  const loading = state.roots.length === 0 || state.result.scopeScanning ||
    (indexedCount() === 0 && enabled.some((r) => r.scanning));
  if (loading) {
    return h('div.empty', null, spinner(true), h('div.big', null, t('Dateien werden eingelesen …')),
      h('div.muted', null, t('Beim ersten Start dauert das einen Moment. Danach ist alles sofort da.')));
  }
  if (isActive()) {
    return h('div.empty', null, h('div.glyph', null, '∅'), h('div.big', null, t('Nichts gefunden.')),
      h('div.muted', null, t('Weniger Wörter probieren oder Filter links lösen.')));
  }
  return h('div.empty', null, h('div.big', null, t('Noch keine Dateien im Index.')));
}

function offlineBadge(hit) {
  return hit.online === false ? h('span.offline', null, t('offline')) : null;
}

function gridCard(hit, i, tokens, size) {
  const folder = hit.kind === 1;
  return h('div.card' + (hit.online === false ? '.off' : ''), { title: hit.path, 'data-i': i },
    h('div.thumb', null, tile(hit, size, i < 24, 'grid'), offlineBadge(hit)),
    h('div.name', null, highlighted(hit.name, tokens)),
    h('div.meta', null, h('span', null, relTime(hit.mtime)), folder ? null : h('span', null, fmtSize(hit.size))));
}

function listRow(hit, i, tokens) {
  const folder = hit.kind === 1;
  return h('div.row' + (hit.online === false ? '.off' : ''), { title: hit.path, 'data-i': i },
    h('div.thumb', null, tile(hit, 96, i < 24, 'list'), offlineBadge(hit)),
    h('div.nm', null, h('div.name', null, highlighted(hit.name, tokens)), h('div.dir', null, displayPath(hit.dir))),
    h('div.size', null, folder ? t('Ordner|einzeln') : fmtSize(hit.size)),
    h('div.when', null, relTime(hit.mtime)));
}

// The first cards are built at once and painted; the rest follow right after that paint, so a
// keystroke shows its new hits without waiting for all 600 cards. Refreshes build everything at
// once to keep the scroll position.
const FIRST_CARDS = 60;
let renderGen = 0;

function renderResults(whole = true) {
  const hits = state.result.hits;
  const gen = ++renderGen;
  shownSel = -1;
  if (!hits.length) {
    cardEls = [];
    area.replaceChildren(emptyState());
    return;
  }
  const tokens = highlightTokens(state.query, state.ignoreAccents);
  const grid = state.view === 'grid';
  const size = state.zoom > 220 ? 640 : 360;
  const make = grid ? (hit, i) => gridCard(hit, i, tokens, size) : (hit, i) => listRow(hit, i, tokens);
  const box = grid ? h('div.grid', { style: { '--zoom': state.zoom + 'px' } }) : h('div.list');
  const first = whole ? hits.length : Math.min(hits.length, FIRST_CARDS);
  cardEls = hits.slice(0, first).map(make);
  box.append(...cardEls);
  area.replaceChildren(box);
  markSelection(false);
  if (first < hits.length) {
    // Two frames: the first paints the first cards, the second builds the rest.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (gen !== renderGen) return;
      const rest = hits.slice(first).map((hit, j) => make(hit, first + j));
      cardEls.push(...rest);
      box.append(...rest);
      if (selectedIndex() >= first) markSelection(true);
    }));
  }
}

function markSelection(scroll) {
  const i = state.result.hits.length ? selectedIndex() : -1;
  if (shownSel >= 0 && cardEls[shownSel]) cardEls[shownSel].classList.remove('sel');
  shownSel = i;
  const el = cardEls[i];
  if (!el) return;
  el.classList.add('sel');
  if (scroll) el.scrollIntoView({ block: 'nearest' });
}

function select(i) {
  const n = state.result.hits.length;
  if (!n) return;
  const next = Math.max(0, Math.min(n - 1, i));
  state.selected = next;
  markSelection(true);
  renderPreviewCol();
  if (state.largeOpen) renderOverlays();
}

area.addEventListener('mousedown', (e) => {
  const el = e.target.closest('[data-i]');
  if (!el) return;
  const i = Number(el.dataset.i);
  if (e.altKey && state.view === 'grid' && e.detail === 1 && i === selectedIndex()) {
    e.preventDefault();
    A.openLarge();
    return;
  }
  select(i);
});
area.addEventListener('dblclick', (e) => {
  const el = e.target.closest('[data-i]');
  if (el) A.open(state.result.hits[Number(el.dataset.i)]);
});

// Column count as the grid lays it out: cells of at least zoom px with 12 px gaps.
function measureColumns() {
  if (state.view !== 'grid') { state.columns = 1; return; }
  const w = area.clientWidth - 24;
  state.columns = Math.max(1, Math.floor((w + 12) / (state.zoom + 12)));
}
new ResizeObserver(measureColumns).observe(area);

// ---------------------------------------------------------------- preview column, overlays

function renderPreviewCol() {
  const shown = previewShown();
  if (previewCol.hidden === shown) {
    previewCol.hidden = !shown;
    requestAnimationFrame(measureColumns);
  }
  if (shown) renderPreview(previewCol, A);
}

let noticeTimer = 0;
function showNotice(text, ms = 1600) {
  state.notice = String(text);
  renderOverlays();
  clearTimeout(noticeTimer);
  const shownText = state.notice;
  noticeTimer = setTimeout(() => {
    if (state.notice === shownText) { state.notice = null; renderOverlays(); }
  }, ms);
}

function renderOverlays() {
  // Redraws from status events keep the dialog where the user scrolled it, and the focus and
  // caret of a field that is reused (the in-page picker's path): building the new layer moves it,
  // which blurs it, and the Enter that follows would go nowhere.
  const focused = overlays.contains(document.activeElement) ? document.activeElement : null;
  const caret = focused && typeof focused.selectionStart === 'number' ? [focused.selectionStart, focused.selectionEnd] : null;
  const layers = [];
  if (state.largeOpen && selectedHit()) layers.push(renderLarge(A));
  else state.largeOpen = false;
  if (state.settingsOpen) layers.push(renderSettings(A));
  if (state.notice) layers.push(h('div.notice', { role: 'status' }, state.notice));
  const old = overlays.querySelector('.dialog');
  const top = old ? old.scrollTop : 0;
  overlays.replaceChildren(...layers);
  const now = overlays.querySelector('.dialog');
  if (now) now.scrollTop = top;
  if (focused && focused !== document.activeElement && overlays.contains(focused)) {
    focused.focus();
    if (caret) focused.setSelectionRange(caret[0], caret[1]);
  }
}

// ---------------------------------------------------------------- whole page

function renderAfterResult(refresh) {
  renderSearchBox();
  renderStatus();
  renderSidebar(sidebar, A);
  renderResults(refresh);
  renderPreviewCol();
  if (state.largeOpen) renderOverlays();
}

function renderAll(whole = true) {
  renderSearchBox();
  renderTitleButtons();
  renderStatus();
  renderTools();
  renderSidebar(sidebar, A);
  renderResults(whole);
  renderPreviewCol();
  renderOverlays();
}

// ---------------------------------------------------------------- commands from the title bar

function focusSearch(selectAll) {
  input.focus();
  if (selectAll) input.select();
}

async function finderSelection() {
  let dirs;
  try { dirs = await call('finder_selection', {}); } catch (e) { showNotice(e, 6000); return; }
  if (!Array.isArray(dirs) || dirs.length === 0) { showNotice(t('Im Finder ist nichts ausgewählt'), 2500); return; }
  state.scopes = dirs.slice();
  focusSearch(false);
  changed();
}

async function copyPath(hit) {
  if (!hit) return;
  try {
    await call('copy_text', { text: hit.path });
  } catch {
    // The browser face has no clipboard of its own to reach: use the browser's.
    if (desktop || !navigator.clipboard) return;
    try { await navigator.clipboard.writeText(hit.path); } catch { return; }
  }
  showNotice(t('Pfad kopiert'), 1600);
}

// Tells the core too; the promise settles once it has switched, so that a following "status"
// brings the root labels in the new language.
function applyLanguage(l) {
  setLang(l);
  root.setAttribute('lang', getLang());
  save('lang', getLang());
  return call('set_language', { lang: getLang() }).catch(() => {});
}

async function switchLanguage(l) {
  const told = applyLanguage(l);
  renderAll();
  await told;
  call('status', {}).then(setRoots, () => {});
}

function setScope(dirs) {
  if (!Array.isArray(dirs) || dirs.length === 0) return false;
  state.scopes = dirs.filter((d) => typeof d === 'string');
  setQuery('');
  changed();
  focusSearch(false);
  return true;
}

function setRoots(rows) {
  if (!Array.isArray(rows)) return;
  state.roots = rows;
  renderStatus();
  renderSidebar(sidebar, A);
  if (!state.result.hits.length) renderResults();
  if (state.settingsOpen) renderOverlays();
}

function onStatus(rows) {
  if (!Array.isArray(rows)) return;
  const before = new Map(state.roots.map((r) => [r.path, r]));
  const moved = rows.some((r) => {
    const b = before.get(r.path);
    return !b || b.count !== r.count || (b.scanning && !r.scanning);
  });
  setRoots(rows);
  if (moved) scheduleRefresh();
}

// ---------------------------------------------------------------- keyboard

function onKey(e) {
  if (state.settingsOpen) {
    if (e.key === 'Escape') {
      e.preventDefault();
      if (pickerOpen()) closePicker(A); else A.closeSettings();
    }
    return;
  }
  const cmd = cmdKey(e);
  const inSearch = document.activeElement === input;
  // Other fields (sort menu, zoom slider) keep their own keys.
  const tag = e.target && e.target.tagName;
  if (!inSearch && (tag === 'SELECT' || tag === 'INPUT' || tag === 'TEXTAREA')) return;
  const hits = state.result.hits;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (state.largeOpen) A.closeLarge();
    else if (state.query !== '') { setQuery(''); changed(); }
    else if (state.kinds.length || state.date) { state.kinds = []; state.date = null; changed(); }
    else if (state.scopes.length) { state.scopes = []; changed(); }
    else call('hide_app', {}).catch(() => {});
    return;
  }
  if (state.largeOpen && !cmd) {
    if (e.key === ' ') { e.preventDefault(); A.closeLarge(); return; }
    if (e.key === 'Enter') { e.preventDefault(); A.open(selectedHit()); return; }
  }
  const step = state.view === 'grid' ? state.columns : 1;
  const sideways = (state.view === 'grid' || state.largeOpen) && (!inSearch || state.query === '' || state.largeOpen);
  const moves = { ArrowDown: step, ArrowUp: -step, PageDown: 4 * step, PageUp: -4 * step };
  if (sideways) { moves.ArrowRight = 1; moves.ArrowLeft = -1; }
  if (e.key in moves && !cmd && !e.altKey) {
    e.preventDefault();
    if (hits.length) select(selectedIndex() + moves[e.key]);
    return;
  }
  const hit = selectedHit();
  if (!hit) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.key === 'Enter') { e.preventDefault(); if (cmd) A.reveal(hit); else A.open(hit); return; }
  if (e.key === ' ' && !cmd && (!inSearch || e.shiftKey)) { e.preventDefault(); A.openLarge(); return; }
  if (cmd && !e.altKey) {
    if (key === 'y' && !e.shiftKey) { e.preventDefault(); A.quicklook(hit); return; }
    if (key === 'c' && e.shiftKey) { e.preventDefault(); copyPath(hit); return; }
    if (key === 'r' && !e.shiftKey) { e.preventDefault(); A.reveal(hit); return; }
    if (key === 'f' && e.shiftKey) { e.preventDefault(); finderSelection(); return; }
    if (key === 'i' && !e.shiftKey) { e.preventDefault(); togglePreview(); return; }
  }
  if (e.key.length === 1 && !e.metaKey && !e.ctrlKey && !inSearch) input.focus();
}

// ---------------------------------------------------------------- wiring

input.addEventListener('input', () => { state.query = input.value; renderSearchBox(); renderStatus(); search(); });
input.addEventListener('keydown', (e) => {
  if (e.key === 'Backspace' && input.value === '' && state.scopes.length) {
    e.preventDefault();
    state.scopes = state.scopes.slice(0, -1);
    changed();
  }
});
clearBtn.addEventListener('click', () => { setQuery(''); changed(); focusSearch(false); });
searchBox.addEventListener('mousedown', (e) => e.stopPropagation());
// Buttons of the main window do not take the focus, so Space and Enter keep meaning the hits.
document.addEventListener('mousedown', (e) => {
  if (e.target.closest && e.target.closest('button') && !e.target.closest('.modal')) e.preventDefault();
}, true);
window.addEventListener('keydown', onKey);

async function start() {
  setLang(pickLanguage(localStorage.getItem('zelvo.lang'), (navigator.languages && navigator.languages[0]) || navigator.language));
  // The first search goes out beside the home folder's question; the page is shown with its first
  // hits when they come within a blink, and only the first rows go into the first frame.
  const firstHits = search();
  try {
    let home = await call('home_dir', {});
    if (typeof home === 'string') {
      if (home.length > 1 && home.endsWith('/')) home = home.slice(0, -1);
      state.home = home;
    }
  } catch { /* paths stay unabbreviated */ }
  await Promise.race([firstHits, new Promise((r) => setTimeout(r, 250))]);
  const told = applyLanguage(getLang());
  app.replaceChildren(titlebar, stage, overlays);
  renderAll(false);
  focusSearch(false);
  told.then(() => call('status', {})).then(setRoots, () => {});
  try {
    listen('status', onStatus);
    listen('index-changed', scheduleRefresh);
    listen('focus-search', () => focusSearch(true));
    listen('notice', (text) => showNotice(text, 6000));
    listen('set-scope', (dirs) => { if (setScope(dirs)) call('take_pending_scope', {}).catch(() => {}); });
    call('take_pending_scope', {}).then(setScope, () => {});
  } catch { /* no events: the page still searches */ }
}

start();
