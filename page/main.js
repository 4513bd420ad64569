// The main window: title bar, results, keyboard, events; wires the sidebar, the preview column
// with the large view, and the settings dialog.
import { call, listen, desktop, isConnectionLost } from './bridge.js';
import { h, icon, spinner, highlightTokens, nameNode, visible, patch, setText } from './dom.js';
import { t, setLang, getLang, pickLanguage, fmtNum, fmtSize, relTime } from './i18n.js';
import { cmdKey } from './platform.js';
import {
  state, save, SORTS, LIMIT, isActive, selectedHit, selectedIndex, displayPath, buildRequest, indexedCount, kindLabel,
} from './state.js';
import { tile, thumbSize, holdImages } from './tiles.js';
import { renderSidebar } from './sidebar.js';
import { renderPreview, renderLarge, previewShown } from './preview.js';
import { renderSettings, openSettings, pickerOpen, closePicker } from './settings.js';
import { restCaretWhenIdle } from './idle_caret.js';
import { frameWindow } from './frame.js';

const root = document.documentElement;
root.setAttribute('data-theme', state.theme);

// ---------------------------------------------------------------- skeleton

// The search field drives the hit list as a combobox: the selected hit is its active descendant.
const input = h('input.q', {
  type: 'text', spellcheck: false, autocomplete: 'off', autofocus: true,
  autocorrect: 'off', autocapitalize: 'off', role: 'combobox', 'aria-expanded': 'true',
  'aria-controls': 'hits', 'aria-autocomplete': 'list',
});
input.setAttribute('autocorrect', 'off');
input.setAttribute('autocapitalize', 'off');
const chipsBox = h('span.chips');
const clearBtn = h('button.clear', { type: 'button' }, '×');
const badge = h('span.speed');
const searchBox = h('div.searchbox', null, icon('search', 'icon mag'), chipsBox, input, clearBtn, badge);
const titleButtons = h('div.tbtns');
const titlebar = h('header.titlebar', null, searchBox, titleButtons);

const sidebar = h('aside.sidebar', { 'aria-label': t('Filter') });
const statusEl = h('div.status');
const toolsEl = h('div.tools');
const toolbar = h('div.toolbar', null, statusEl, toolsEl);
const area = h('div.area', { tabIndex: -1 });
// Read out by screen readers: the hit count after a search, the selected hit after a move.
const live = h('div.sr', { role: 'status', 'aria-live': 'polite' });
const results = h('section.results', null, toolbar, area);
const previewCol = h('aside.preview');
const stage = h('main.stage', null, sidebar, results, previewCol);
const overlays = h('div.overlays');
const app = document.getElementById('app');

let shownSel = -1;
// Where the focus goes back to when the settings dialog closes.
let returnFocus = null;

// ---------------------------------------------------------------- actions used by all parts

export const A = {
  state,
  render: () => renderAll(),
  search: () => search(),
  select: (i) => select(i),
  open: (hit) => act('open_path', hit, '„{name}“ lässt sich nicht öffnen: {why}'),
  reveal: (hit) => act('reveal_path', hit, '„{name}“ lässt sich nicht im Dateimanager zeigen: {why}'),
  quicklook: (hit) => act('quicklook', hit, '„{name}“ lässt sich nicht in der Vorschau zeigen: {why}'),
  copyPath: (hit) => copyPath(hit),
  openLarge: () => {
    if (!selectedHit() || state.largeOpen) return;
    state.largeOpen = true;
    renderOverlays();
    overlays.querySelector('.lightbox').focus();
  },
  closeLarge: () => { state.largeOpen = false; renderOverlays(); focusSearch(false); },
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
    tellSearchPrefs();
    changed();
  },
  setIgnoreAccents: (on) => {
    state.ignoreAccents = on;
    save('ignoreAccents', on);
    tellSearchPrefs();
    renderOverlays();
    changed();
  },
  closeSettings: () => {
    state.settingsOpen = false;
    renderOverlays();
    if (returnFocus && returnFocus.isConnected && returnFocus !== document.body) returnFocus.focus();
    else focusSearch(false);
    returnFocus = null;
  },
  // Called by the settings dialog when it opens: the focus goes back there on close.
  noteFocus: () => { returnFocus = document.activeElement; },
  notice: (text, ms) => showNotice(text, ms),
  renderOverlays: () => renderOverlays(),
};

// ---------------------------------------------------------------- searching

let seq = 0;
let refreshTimer = 0;

// A keystroke's answer first brings only the hits the first screen shows, so that it stays small
// whatever the number of matches; the rest follow at once in a second answer to the same request
// (counts and facets are exact in both), and the list is complete before anyone scrolls far.
async function search(refresh = false) {
  const mine = ++seq;
  const first = refresh ? LIMIT : firstScreen();
  const res = await ask(mine, first);
  if (!res) return;
  const total = Number(res.total) || 0;
  state.result = {
    hits: res.hits,
    count: res.hits.length < first ? res.hits.length : Math.min(total, LIMIT),
    total,
    kinds: Array.isArray(res.kinds) ? res.kinds : [],
    years: Array.isArray(res.years) ? res.years : [],
    roots: Array.isArray(res.roots) ? res.roots : [],
    tookMs: Number(res.tookMs) || 0,
    scopeScanning: !!res.scopeScanning,
  };
  if (!refresh) {
    state.selected = 0;
    area.scrollTop = 0;
    V.top = 0;
  }
  renderAfterResult(refresh);
  if (!refresh) announce(statusEl.textContent);
  if (res.hits.length < first || first >= LIMIT) return;
  // The rest is asked once the first screen is painted: made and read meanwhile, the long answer
  // took the processor from that frame.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  if (mine !== seq) return;
  const rest = await ask(mine, LIMIT);
  if (!rest) return;
  state.result.hits = rest.hits;
  state.result.count = rest.hits.length;
  moreResults();
}

async function ask(mine, limit) {
  let res;
  try { res = await call('search', { req: buildRequest(limit) }); } catch (e) {
    if (mine === seq && isConnectionLost(e)) connectionLost();
    return null;
  }
  if (mine !== seq || !res || !Array.isArray(res.hits)) return null;
  if (state.offline) connectionBack();
  return res;
}

// Hits for the rows in view and one screen more, from the last layout (or the zoom before the first).
function firstScreen() {
  areaSize();
  const grid = state.view === 'grid';
  const step = grid ? (V.rh || state.zoom + 60) + 12 : LIST_ROW + 2;
  const cols = grid ? Math.max(1, state.columns) : 1;
  return Math.min(LIMIT, Math.max(24, cols * (2 * Math.ceil((V.h || 800) / step) + 1)));
}

// ---------------------------------------------------------------- connection (browser face)

// The server of the browser face can go away (stopped, restarted). Old hits under a new query
// would lie, so they are cleared and the page says so; it asks again every second and searches
// as soon as the server answers.
let retryTimer = 0;

function connectionLost() {
  if (state.offline) return;
  state.offline = true;
  state.result = { ...state.result, hits: [], count: 0, total: 0, kinds: [], years: [], roots: [] };
  renderAfterResult(false);
  announce(t('Verbindung zu Zelvo verloren – neuer Versuch läuft …'));
  retry();
}

function retry() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => {
    call('home_dir', {}).then(() => { if (state.offline) search(); }, retry);
  }, 1000);
}

function connectionBack() {
  state.offline = false;
  clearTimeout(retryTimer);
  call('status', {}).then(setRoots, () => {});
}

function announce(text) {
  live.textContent = text;
}

// Open, reveal and preview say in the page what went wrong: nothing else would on Linux.
function act(cmd, hit, failText) {
  if (!hit) return;
  call(cmd, { path: hit.path }).catch((e) => {
    if (isConnectionLost(e)) { connectionLost(); return; }
    showNotice(t(failText, { name: nameOf(hit.path), why: String(e) }), 6000);
  });
}

const nameOf = (path) => visible(path.slice(path.lastIndexOf('/', path.length - 2) + 1));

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

// GNOME's overview and KRunner search with the page's hidden places and accents switch, which
// live here: the core is told at start and on every change.
function tellSearchPrefs() {
  call('set_search_prefs', { hiddenRoots: state.hiddenRoots, ignoreAccents: state.ignoreAccents }).catch(() => {});
}

function setQuery(q) {
  state.query = q;
  input.value = q;
}

// ---------------------------------------------------------------- title bar

let shownScopes = '';
function renderSearchBox() {
  // Typing changes only the count and time: the chips are drawn again only when the scopes change.
  const scopes = JSON.stringify([state.scopes, getLang()]);
  if (scopes !== shownScopes) renderChips();
  shownScopes = scopes;
  clearBtn.hidden = state.query === '';
  const ms = state.result.tookMs;
  setText(badge, fmtNum(state.result.total) + ' in ' + (ms < 1 ? '<1' : Math.round(ms)) + ' ms');
}

function renderChips() {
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
  input.setAttribute('aria-label', t('Dateien suchen'));
  clearBtn.setAttribute('aria-label', t('Leeren'));
  clearBtn.title = t('Leeren');
  badge.title = t('Suchdauer');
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

// Drawn again only when what it says changed (typing mostly keeps it until the answer comes).
let shownStatus = '';
function renderStatus() {
  const r = state.result;
  const active = isActive();
  const key = [r.scopeScanning, active, r.total, r.count, active || indexedCount(), getLang()].join();
  if (key === shownStatus && statusEl.firstChild) return;
  shownStatus = key;
  const parts = [];
  if (r.scopeScanning) parts.push(h('span.pill', null, spinner(), t('Ordner wird eingelesen …')));
  if (active) {
    parts.push(h('b', null, t('{n} Treffer', { n: fmtNum(r.total) })));
    if (r.total > r.count) parts.push(h('span.dot', null, '·'), h('span.muted', null, t('die besten {n} angezeigt', { n: fmtNum(r.count) })));
  } else {
    parts.push(h('b', null, t('Zuletzt geändert')), h('span.dot', null, '·'),
      h('span.muted', null, t('{n} Dateien im Index', { n: fmtNum(indexedCount()) })));
  }
  patch(statusEl, parts);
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
  countColumns();
  renderResults();
}

function setZoom(z) {
  state.zoom = Math.max(110, Math.min(340, Math.round(z / 10) * 10));
  save('zoom', state.zoom);
  countColumns();
  renderResults();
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

// What a screen reader says for a hit: name, kind, folder.
const hitLabel = (hit) => visible(hit.name) + ', ' + t(kindLabel(hit.kind)) + ', ' + displayPath(hit.dir);

// The hit each built card shows.
const cardHit = new WeakMap();

// The parts of a card that change when it serves another hit or answer.
const cardParts = new WeakMap();

// The name as the search marks it; a card keeps it while the marks stay the same.
const cardName = new WeakMap();
function nameOfCard(el, hit) {
  const marks = V.marks;
  if (cardName.get(el) === marks) return null;
  cardName.set(el, marks);
  return V.grid ? nameNode(hit.name, V.tokens, { max: V.chars }) : nameNode(hit.name, V.tokens, { split: true });
}

// An empty card (grid) or row (list); fill() makes it show a hit. Scrolling fills the cards that
// left the range again rather than building new ones.
function shell() {
  const parts = { thumb: h('div.thumb'), name: h('div.name'), when: null, size: null, dir: null, i: -1 };
  let el;
  if (V.grid) {
    parts.when = h('span');
    parts.size = h('span');
    el = h('div.card', { role: 'option' }, parts.thumb, parts.name, h('div.meta', null, parts.when, parts.size));
  } else {
    parts.when = h('div.when');
    parts.size = h('div.size');
    parts.dir = h('div.dir');
    el = h('div.row', { role: 'option' }, parts.thumb, h('div.nm', null, parts.name, parts.dir), parts.size, parts.when);
  }
  cardParts.set(el, parts);
  return el;
}

function fill(el, hit, i) {
  const parts = cardParts.get(el);
  el.className = (V.grid ? 'card' : 'row') + (hit.online === false ? ' off' : '');
  el.title = visible(hit.path);
  el.setAttribute('aria-selected', 'false');
  el.setAttribute('aria-label', hitLabel(hit));
  el.setAttribute('aria-setsize', V.n);
  parts.i = i;
  el.dataset.i = i;
  el.id = 'hit-' + i;
  el.setAttribute('aria-posinset', i + 1);
  cardHit.set(el, hit);
  const folder = hit.kind === 1;
  parts.thumb.replaceChildren(...[tile(hit, V.size, true, V.grid ? 'grid' : 'list'), offlineBadge(hit)].filter(Boolean));
  cardName.delete(el);
  parts.name.replaceChildren(nameOfCard(el, hit));
  parts.when.textContent = relTime(hit.mtime);
  if (V.grid) parts.size.textContent = folder ? '' : fmtSize(hit.size);
  else {
    parts.size.textContent = folder ? t('Ordner|einzeln') : fmtSize(hit.size);
    parts.dir.textContent = displayPath(hit.dir);
  }
  return el;
}

// What a card shows of its hit besides the place in the list (a card with the same content can
// serve the next answer).
const hitKey = (hit) => hit.path + '\n' + hit.mtime + '\n' + hit.size + '\n' + hit.kind + '\n' + hit.online;

// A card of the last answer taken over for hit i of this one: its place, index and marks change.
// Only what differs is written: most cards keep their place while typing narrows the hits.
function refit(el, hit, i) {
  cardHit.set(el, hit);
  const parts = cardParts.get(el);
  if (parts.i !== i) {
    parts.i = i;
    el.dataset.i = i;
    el.id = 'hit-' + i;
    el.setAttribute('aria-posinset', i + 1);
    place(el, i);
  }
  if (el.getAttribute('aria-setsize') !== String(V.n)) el.setAttribute('aria-setsize', V.n);
  if (el.classList.contains('sel')) { el.classList.remove('sel'); el.setAttribute('aria-selected', 'false'); }
  const name = nameOfCard(el, hit);
  if (name) parts.name.replaceChildren(name);
  const when = relTime(hit.mtime);
  if (parts.when.textContent !== when) parts.when.textContent = when;
  return el;
}

// The hits are laid out by arithmetic: every card (row) has the same height, so only the rows
// in view and a margin of half a screen above and below exist in the document. Scrolling keeps
// the cards still in range, drops the ones that left it and builds the few that came in; the
// selected hit always stays built (it is the search field's active descendant).
// The area's padding: above the first row (PAD) and beside the cards (SIDE; the area itself
// stands 4 px clear of the panel's sides, see style.css).
const PAD = 12, SIDE = 8;
const LIST_ROW = 56;
// The area's size and scroll position are kept here (from the resize observer and the scroll
// event) so that building the cards never forces a layout of its own.
// spare: the last answer's cards by hitKey while a new answer is drawn (with their order in the
// document, ord); kept: the order of the last spare card kept where it stands; pool: cards that
// left the range, to be filled again for hits that come into it.
const V = {
  box: null, els: new Map(), n: 0, cols: 1, cw: 0, rh: 0, gap: 0,
  tokens: [], marks: '', size: 0, chars: 0, grid: true, w: -1, h: 0, top: 0, spare: null, kept: -1, pool: [],
};

function areaSize() {
  if (V.w < 0) { V.w = area.clientWidth; V.h = area.clientHeight; }
}

function layoutResults() {
  V.grid = state.view === 'grid';
  areaSize();
  const w = Math.max(0, V.w - 2 * SIDE);
  if (V.grid) {
    V.cols = state.columns;
    V.gap = 12;
    V.cw = Math.max(0, (w - (V.cols - 1) * V.gap) / V.cols);
    // Padding and border 14 px, the square thumbnail, a two-line name and the meta line.
    V.rh = Math.round(V.cw) + 60;
    V.size = thumbSize(V.cw - 14, state.zoom > 220 ? 640 : 360);
    // Two lines of a wide-ish 7.6 px character, less what breaking after separators wastes.
    V.chars = Math.max(14, Math.floor((V.cw - 12) / 7.6) * 2 - 8);
  } else {
    V.cols = 1;
    V.gap = 2;
    V.cw = w;
    V.rh = LIST_ROW;
    V.size = thumbSize(44, 96);
  }
  if (V.box) V.box.style.height = Math.max(0, Math.ceil(V.n / V.cols) * (V.rh + V.gap) - V.gap) + 'px';
}

function place(el, i) {
  const r = Math.floor(i / V.cols), c = i % V.cols;
  el.style.top = r * (V.rh + V.gap) + 'px';
  if (V.grid) {
    el.style.left = c * (V.cw + V.gap) + 'px';
    el.style.width = V.cw + 'px';
    el.style.height = V.rh + 'px';
  }
}

// Builds what is in view now (and half a screen above and below, unless only the view is asked
// for) and drops what is further away than that half screen.
function fillView(viewOnly = false) {
  if (!V.box) return;
  const hits = state.result.hits;
  const step = V.rh + V.gap;
  areaSize();
  const rows = Math.ceil(V.n / V.cols);
  const range = (margin) => {
    const r0 = Math.max(0, Math.floor((V.top - PAD - margin) / step));
    const r1 = Math.min(rows - 1, Math.floor((V.top - PAD + V.h + margin) / step));
    return [r0 * V.cols, Math.min(V.n - 1, (r1 + 1) * V.cols - 1)];
  };
  const [k0, k1] = range(V.h / 2);
  const [i0, i1] = viewOnly ? range(0) : [k0, k1];
  const sel = selectedIndex();
  for (const [i, el] of V.els) {
    if ((i < k0 || i > k1) && i !== sel) { el.remove(); V.els.delete(i); spare(el); }
  }
  const add = [];
  const selected = (el, i) => {
    if (i === sel) { el.classList.add('sel'); el.setAttribute('aria-selected', 'true'); }
    return el;
  };
  // In the margins only cards of the last answer are taken over (they cost little); new ones
  // there wait for the full fill.
  const want = (i, build) => {
    if (V.els.has(i) || i < 0 || i >= V.n || !hits[i]) return;
    const key = V.spare && hitKey(hits[i]);
    const old = key && V.spare.get(key);
    if (old) {
      V.spare.delete(key);
      selected(refit(old.el, hits[i], i), i);
      // Still in order behind the cards kept before it: it stays where it stands.
      if (old.ord > V.kept) { V.kept = old.ord; V.els.set(i, old.el); return; }
      old.el.remove();
      add.push([i, old.el]);
      return;
    }
    if (!build) return;
    const el = fill(V.pool.pop() || shell(), hits[i], i);
    place(el, i);
    add.push([i, selected(el, i)]);
  };
  if (sel < k0) want(sel, true);
  for (let i = k0; i <= k1; i++) want(i, (i >= i0 && i <= i1) || i === sel);
  if (sel > k1) want(sel, true);
  if (!add.length) return;
  // The document keeps the hits' order (screen readers read it): new cards go before the first
  // built card with a higher index.
  const built = [...V.els.keys()].sort((a, b) => a - b);
  let k = 0;
  let run = [];
  const flush = (before) => { if (run.length) { V.box.insertBefore(frag(run), before); run = []; } };
  for (const [i, el] of add) {
    while (k < built.length && built[k] < i) { flush(V.els.get(built[k])); k++; }
    run.push(el);
    V.els.set(i, el);
  }
  flush(k < built.length ? V.els.get(built[k]) : null);
}

// The rest of the hits came: the cards built stay unless their place now holds another hit (the
// core may break ties at the cut differently), the list takes its full height, and what is in
// view gets its cards.
function moreResults() {
  renderStatus();
  if (!V.box) { renderResults(); return; }
  const hits = state.result.hits;
  for (const [i, el] of V.els) {
    const had = cardHit.get(el);
    if (!hits[i] || !had || had.path !== hits[i].path || had.mtime !== hits[i].mtime) { el.remove(); V.els.delete(i); spare(el); }
  }
  V.n = state.result.count;
  for (const el of V.els.values()) el.setAttribute('aria-setsize', V.n);
  layoutResults();
  fillView();
  markSelection(false);
}

// Keeps a card that left the list for the next one that comes in (a few screens' worth).
function spare(el) {
  if (V.pool.length < 400) V.pool.push(el);
}

function frag(els) {
  const f = document.createDocumentFragment();
  f.append(...els);
  return f;
}

// reuse: a new answer in the same view; cards of hits that are still there are kept (moved to
// their new place) instead of built again.
function renderResults(reuse = false) {
  const hits = state.result.hits;
  shownSel = -1;
  const old = V.els;
  V.els = new Map();
  V.n = hits.length ? state.result.count : 0;
  input.removeAttribute('aria-activedescendant');
  if (!hits.length) {
    V.box = null;
    area.replaceChildren(state.offline ? offlineState() : emptyState());
    return;
  }
  V.tokens = highlightTokens(state.query, state.ignoreAccents);
  const shape = () => [V.grid, V.cols, V.cw, V.rh, V.size, V.chars].join();
  const before = shape();
  layoutResults();
  V.marks = JSON.stringify([V.tokens, !!V.tokens.plain, V.chars, V.grid]);
  if (reuse && V.box && V.box.isConnected && shape() === before) {
    const ord = [...old.keys()].sort((a, b) => a - b);
    V.spare = new Map(ord.map((i, k) => [hitKey(cardHit.get(old.get(i))), { el: old.get(i), ord: k }]));
    V.kept = -1;
  } else {
    V.pool = [];
    V.box = h('div.hits' + (state.view === 'grid' ? '.grid' : '.list'), {
      id: 'hits', role: 'listbox', 'aria-label': t('Treffer|Liste'),
    });
    layoutResults();
    area.replaceChildren(V.box);
  }
  // A new answer paints the cards in view first; the margin follows after that frame.
  fillView(true);
  if (V.spare) {
    for (const { el } of V.spare.values()) { el.remove(); spare(el); }
    V.spare = null;
  }
  markSelection(false);
  afterPaint(fillView);
}

let afterPaintId = 0;
function afterPaint(fn) {
  const id = ++afterPaintId;
  requestAnimationFrame(() => setTimeout(() => { if (id === afterPaintId) fn(); }, 0));
}

// A new width or zoom: every built card moves, and the rows in view may change.
function relayout() {
  if (!V.box) return;
  const before = [V.cols, V.cw, V.rh].join();
  layoutResults();
  if ([V.cols, V.cw, V.rh].join() === before) { fillView(); return; }
  renderResults();
}

// While scrolling only what comes into view is built; the margins once the scrolling rests.
let scrollRest = 0;
area.addEventListener('scroll', () => {
  V.top = area.scrollTop;
  holdImages(true);
  fillView(true);
  holdImages(false);
  clearTimeout(scrollRest);
  scrollRest = setTimeout(fillView, 120);
}, { passive: true });

function offlineState() {
  return h('div.empty', null, h('div.glyph', null, '⚠'), h('div.big', null, t('Verbindung zu Zelvo verloren')),
    h('div.muted', null, spinner(), ' ', t('Neuer Versuch läuft … Die Treffer erscheinen wieder, sobald Zelvo antwortet.')));
}

// Scrolls the area just enough to show hit i.
function reveal(i) {
  const top = PAD + Math.floor(i / V.cols) * (V.rh + V.gap);
  let to = V.top;
  if (top - PAD < V.top) to = top - PAD;
  else if (top + V.rh + PAD > V.top + V.h) to = top + V.rh + PAD - V.h;
  if (to !== V.top) { area.scrollTop = to; V.top = Math.max(0, to); }
}

function markSelection(scroll) {
  const i = state.result.hits.length ? selectedIndex() : -1;
  const old = V.els.get(shownSel);
  if (old) { old.classList.remove('sel'); old.setAttribute('aria-selected', 'false'); }
  shownSel = i;
  if (i < 0) return;
  if (scroll) reveal(i);
  fillView(!scroll);
  const el = V.els.get(i);
  if (!el) return;
  el.classList.add('sel');
  el.setAttribute('aria-selected', 'true');
  input.setAttribute('aria-activedescendant', el.id);
}

let announceTimer = 0;
function select(i) {
  const n = state.result.hits.length;
  if (!n) return;
  const next = Math.max(0, Math.min(n - 1, i));
  state.selected = next;
  markSelection(true);
  renderPreviewCol();
  if (state.largeOpen) renderOverlays();
  // Holding an arrow key says only where it stopped.
  clearTimeout(announceTimer);
  announceTimer = setTimeout(() => { const hit = selectedHit(); if (hit) announce(hitLabel(hit)); }, 250);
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
function countColumns() {
  if (state.view !== 'grid') { state.columns = 1; return; }
  areaSize();
  const w = V.w - 2 * SIDE;
  state.columns = Math.max(1, Math.floor((w + 12) / (state.zoom + 12)));
}
function measureColumns() {
  countColumns();
  relayout();
}
new ResizeObserver((entries) => {
  const r = entries[entries.length - 1].contentRect;
  V.w = r.width + 2 * SIDE;
  V.h = r.height + PAD + SIDE;
  measureColumns();
}).observe(area);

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

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, a[href], [tabindex]:not([tabindex="-1"])';

// The topmost open dialog layer (the folder field over the settings, the settings, the large view).
function topDialog() {
  return overlays.querySelector('.picker') || overlays.querySelector('.modal .dialog') || overlays.querySelector('.lightbox');
}

// Tab and Shift+Tab go round inside the open dialog.
function trapTab(e) {
  const layer = topDialog();
  if (!layer) return;
  const items = [...layer.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
  e.preventDefault();
  if (!items.length) { layer.focus(); return; }
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
  items[next].focus();
}

function renderOverlays() {
  // Redraws from status events keep the dialog where the user scrolled it, and the focus: the
  // same field (with its caret) when it is reused, else the control at the same place in the
  // rebuilt dialog, so that the Enter or Tab that follows still goes somewhere.
  const active = document.activeElement;
  const focused = overlays.contains(active) ? active : null;
  const caret = focused && typeof focused.selectionStart === 'number' ? [focused.selectionStart, focused.selectionEnd] : null;
  const oldLayer = focused && topDialog();
  const at = oldLayer ? (focused === oldLayer ? -1 : [...oldLayer.querySelectorAll(FOCUSABLE)].indexOf(focused)) : -2;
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
  // Behind an open dialog nothing can be reached: not by Tab, not by a click, not by typing.
  const modal = state.settingsOpen || state.largeOpen;
  titlebar.inert = modal;
  stage.inert = modal;
  if (focused && focused !== document.activeElement && overlays.contains(focused)) {
    focused.focus();
    if (caret) focused.setSelectionRange(caret[0], caret[1]);
  } else if (at > -2 && !overlays.contains(document.activeElement)) {
    const layer = topDialog();
    const items = layer ? [...layer.querySelectorAll(FOCUSABLE)] : [];
    if (at >= 0 && items[at]) items[at].focus();
    else if (layer) layer.focus();
  }
}

// ---------------------------------------------------------------- whole page

function renderAfterResult(refresh) {
  renderSearchBox();
  renderStatus();
  sidebarSoon();
  renderResults(true);
  renderPreviewCol();
  if (state.largeOpen) renderOverlays();
}

// An answer's counts go into the sidebar in the frame after its hits: the hits are what the eye
// is on, and drawing the filters with them made every keystroke's first painted frame later.
let sidebarDue = false;
function sidebarSoon() {
  if (sidebarDue) return;
  sidebarDue = true;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    sidebarDue = false;
    renderSidebar(sidebar, A);
  }));
}

function renderAll() {
  renderSearchBox();
  renderTitleButtons();
  renderStatus();
  renderTools();
  renderSidebar(sidebar, A);
  renderResults();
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

// The notice says "copied" only when something was copied.
async function copyPath(hit) {
  if (!hit) return;
  try {
    await call('copy_text', { text: hit.path });
  } catch (e) {
    // The browser face has no clipboard of its own to reach: use the browser's.
    if (desktop || !(await browserCopy(hit.path))) {
      showNotice(t('Pfad konnte nicht kopiert werden') + (desktop ? ': ' + e : ''), 4000);
      return;
    }
  }
  showNotice(t('Pfad kopiert'), 1600);
}

// The browser's clipboard, or the older copy command where that is refused.
async function browserCopy(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch { /* not allowed or not there: try the copy command */ }
  const field = h('textarea.sr', { readOnly: true }, text);
  const back = document.activeElement;
  document.body.append(field);
  field.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch { ok = false; }
  field.remove();
  if (back && back.focus) back.focus();
  return ok;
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

// Controls that answer Enter and Space themselves when they have the focus.
const OWN_KEYS = 'button, a[href], select, textarea, input, summary, [role="switch"], [role="button"]';

function onKey(e) {
  if (e.key === 'Tab' && (state.settingsOpen || state.largeOpen)) { trapTab(e); return; }
  if (state.settingsOpen) {
    if (e.key === 'Escape') {
      e.preventDefault();
      if (pickerOpen()) closePicker(A); else A.closeSettings();
    }
    return;
  }
  const cmd = cmdKey(e);
  const inSearch = document.activeElement === input;
  const target = e.target instanceof Element ? e.target : null;
  // A focused button, link or field keeps its own Enter and Space.
  if (!inSearch && target && target.closest(OWN_KEYS) && (e.key === 'Enter' || e.key === ' ')) return;
  // Other fields (sort menu, zoom slider) keep their own keys, all but Escape and shortcuts;
  // after a choice with the mouse the focus is back in the search field anyway.
  const tag = target && target.tagName;
  if (!inSearch && (tag === 'SELECT' || tag === 'INPUT' || tag === 'TEXTAREA') && e.key !== 'Escape' && !cmd) return;
  const hits = state.result.hits;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (state.largeOpen) A.closeLarge();
    else if (state.query !== '') { setQuery(''); changed(); }
    else if (state.kinds.length || state.date) { state.kinds = []; state.date = null; changed(); }
    else if (state.scopes.length) { state.scopes = []; changed(); }
    else call('hide_app', {}).catch(() => {});
    if (!inSearch && !state.largeOpen) focusSearch(false);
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
  if (e.key.length === 1 && !e.metaKey && !e.ctrlKey && !inSearch && !state.largeOpen) input.focus();
}

// ---------------------------------------------------------------- wiring

// The search goes out first; the search box and status are redrawn while it runs.
input.addEventListener('input', () => { state.query = input.value; search(); renderSearchBox(); renderStatus(); });
input.addEventListener('keydown', (e) => {
  if (e.key === 'Backspace' && input.value === '' && state.scopes.length) {
    e.preventDefault();
    state.scopes = state.scopes.slice(0, -1);
    changed();
  }
});
clearBtn.addEventListener('click', () => { setQuery(''); changed(); focusSearch(false); });
searchBox.addEventListener('mousedown', (e) => e.stopPropagation());
// Buttons of the main window do not take the focus from a click, and a click on one brings the
// focus back to the search field, so the window-wide keys work after any mouse choice.
document.addEventListener('mousedown', (e) => {
  const btn = e.target.closest && e.target.closest('button');
  if (!btn || e.target.closest('.modal')) return;
  e.preventDefault();
  // In the large view the focus stays on the view, whose keys (Space, Enter, arrows) go on working.
  if (!state.largeOpen && document.activeElement !== input) focusSearch(false);
}, true);
// The sort menu and the size slider: after a choice with the mouse the focus goes back to the
// search field; chosen with the keyboard they keep it (their arrows are theirs).
let pointerChoice = false;
toolsEl.addEventListener('pointerdown', () => { pointerChoice = true; }, true);
toolsEl.addEventListener('keydown', () => { pointerChoice = false; }, true);
toolsEl.addEventListener('change', () => { if (pointerChoice) { pointerChoice = false; focusSearch(false); } });
// The page offers no context menu of its own, and hides the browser's (fields keep theirs,
// for pasting).
document.addEventListener('contextmenu', (e) => {
  if (!(e.target instanceof Element && e.target.closest('input, textarea'))) e.preventDefault();
});
window.addEventListener('keydown', onKey);
restCaretWhenIdle(input, searchBox);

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
  app.replaceChildren(titlebar, stage, overlays, live);
  frameWindow(titlebar);
  renderAll();
  focusSearch(false);
  told.then(() => call('status', {})).then(setRoots, () => {});
  tellSearchPrefs();
  try {
    listen('status', onStatus);
    listen('index-changed', scheduleRefresh);
    listen('focus-search', () => focusSearch(true));
    listen('notice', (text) => showNotice(text, 6000));
    // "Show all" in GNOME's overview: its terms become the query.
    listen('set-query', (q) => { if (typeof q === 'string') { setQuery(q); renderSearchBox(); changed(); } });
    listen('set-scope', (dirs) => { if (setScope(dirs)) call('take_pending_scope', {}).catch(() => {}); });
    call('take_pending_scope', {}).then(setScope, () => {});
  } catch { /* no events: the page still searches */ }
}

start();
