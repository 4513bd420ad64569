// The filter sidebar: kinds, date presets with the year histogram, and places.
import { h, spinner, patch } from './dom.js';
import { t, fmtNum } from './i18n.js';
import { state, kindColour, kindLabel } from './state.js';
import { cmdKey } from './platform.js';

const KIND_ORDER = [2, 3, 4, 5, 6, 7, 9, 8, 1, 0];
const DAY = 86400;

function heading(key, resetShown, onReset) {
  return h('div.sh', null, h('span', null, t(key)),
    resetShown ? h('button.reset', { type: 'button', onclick: onReset }, t('alle')) : null);
}

function localMidnight(d) {
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 1000);
}

// The presets with their bounds as of now; a chosen range keeps the bounds it was chosen with.
export function datePresets(nowMs = Date.now()) {
  const now = Math.floor(nowMs / 1000);
  return [
    { id: 'today', label: 'Heute', from: localMidnight(new Date(nowMs)), to: null },
    { id: '7d', label: 'Letzte 7 Tage', from: now - 7 * DAY, to: null },
    { id: '30d', label: 'Letzte 30 Tage', from: now - 30 * DAY, to: null },
    { id: '1y', label: 'Letzte 12 Monate', from: now - 365 * DAY, to: null },
    { id: 'old1', label: 'Älter als 1 Jahr', from: null, to: now - 365 * DAY },
    { id: 'old5', label: 'Älter als 5 Jahre', from: null, to: now - 5 * 365 * DAY },
  ];
}

export function yearRange(y) {
  return {
    id: 'y' + y, label: y,
    from: Math.floor(new Date(y, 0, 1).getTime() / 1000),
    to: Math.floor(new Date(y + 1, 0, 1).getTime() / 1000),
  };
}

// Bars from the first to the last year since 1990; null when fewer than two.
export function yearBars(years) {
  const kept = (years || []).filter((p) => Array.isArray(p) && p[0] >= 1990);
  if (!kept.length) return null;
  const first = kept[0][0], last = kept[kept.length - 1][0];
  if (last - first + 1 < 2) return null;
  const counts = new Map(kept.map(([y, n]) => [y, n]));
  const bars = [];
  for (let y = first; y <= last; y++) bars.push([y, counts.get(y) || 0]);
  const max = Math.max(1, ...bars.map((b) => b[1]));
  return bars.map(([y, n]) => ({ year: y, count: n, pct: n === 0 ? 0 : Math.max(6, Math.sqrt(n / max) * 100) }));
}

function kindsSection(A) {
  const counts = state.result.kinds;
  const rows = [];
  for (const k of KIND_ORDER) {
    const n = Number(counts[k]) || 0;
    const on = state.kinds.includes(k);
    if (n <= 0 && !on) continue;
    rows.push(h('button.facet' + (on ? '.on' : ''), {
      type: 'button', title: t('Klick: nur diese Art · ⌘-Klick: mehrere'), 'data-kind': k, 'aria-pressed': String(on),
      onclick: (e) => {
        const on = state.kinds.includes(k);
        let next;
        if (cmdKey(e) || e.shiftKey) next = on ? state.kinds.filter((x) => x !== k) : [...state.kinds, k];
        else next = state.kinds.length === 1 && on ? [] : [k];
        A.setKinds(next);
      },
    }, h('span.sw', { style: { background: kindColour(k) } }), h('span.fl', null, t(kindLabel(k))), h('span.cnt', null, fmtNum(n))));
  }
  // No hits and no kind chosen: no heading over an empty list.
  if (!rows.length) return null;
  return h('section.sec', { 'data-sec': 'kinds' }, heading('Art', state.kinds.length > 0, () => A.setKinds([])), rows);
}

function dateSection(A) {
  const chips = datePresets().map((p) => h('button.chipbtn' + (state.date && state.date.id === p.id ? '.on' : ''), {
    type: 'button', 'data-date': p.id, 'aria-pressed': String(!!(state.date && state.date.id === p.id)),
    // The bounds as of the click (the button may have been drawn long before).
    onclick: () => A.setDate(state.date && state.date.id === p.id ? null : datePresets().find((x) => x.id === p.id)),
  }, t(p.label)));
  const bars = yearBars(state.result.years);
  let histo = null;
  if (bars) {
    const selYear = state.date && /^y\d+$/.test(state.date.id) ? Number(state.date.id.slice(1)) : null;
    histo = h('div.histo', { title: t('Jahr der letzten Änderung') },
      // A chosen year keeps a visible bar even when it has no hits now.
      h('div.bars', null, bars.map((b) => h('div.bar' + (b.year === selYear ? '.on' : '') + (b.count === 0 ? '.zero' : ''), {
        title: t('{y}: {n} Dateien', { y: b.year, n: fmtNum(b.count) }), 'data-year': b.year,
        role: 'button', 'aria-pressed': String(b.year === selYear), 'aria-label': t('{y}: {n} Dateien', { y: b.year, n: fmtNum(b.count) }),
        onclick: () => A.setDate(state.date && state.date.id === 'y' + b.year ? null : yearRange(b.year)),
      }, h('div.fill', { style: { height: (b.year === selYear ? Math.max(6, b.pct) : b.pct) + '%' } })))),
      h('div.axis', null, h('span', null, String(bars[0].year)),
        selYear !== null ? h('b', null, String(selYear)) : h('span'),
        h('span', null, String(bars[bars.length - 1].year))));
  }
  return h('section.sec', { 'data-sec': 'date' }, heading('Zeitraum', state.date !== null, () => A.setDate(null)),
    h('div.chips', null, chips), histo);
}

function dotClass(r) {
  if (r.scanning) return 'scan';
  if (r.online && r.network) return 'net';
  if (r.online) return 'local';
  return 'gone';
}

function placesSection(A) {
  const counts = new Map((state.result.roots || []).filter(Array.isArray).map(([p, n]) => [p, n]));
  const rows = state.roots.filter((r) => r.enabled).map((r) => {
    const hidden = state.hiddenRoots.includes(r.path);
    let right;
    if (r.scanning) right = h('span.cnt', { title: t('Wird gerade eingelesen') }, spinner(), fmtNum(Number(r.progress) || 0));
    else if (hidden) right = h('span.cnt', null, t('aus'));
    else right = h('span.cnt', null, fmtNum(counts.get(r.path) || 0));
    const tip = [r.path, r.online ? '' : t('Nicht verbunden – Treffer aus dem letzten Stand'), t('Klick: in der Suche ein-/ausblenden')].join('\n');
    return h('button.facet.place' + (hidden ? '.hid' : ''), {
      type: 'button', title: tip, 'data-root': r.path, 'aria-pressed': String(!hidden), onclick: () => A.toggleHidden(r.path),
    }, h('span.sdot.' + dotClass(r)), h('span.fl', null, h('bdi', null, r.label || r.path)), right);
  });
  const legend = h('div.legend', null,
    h('span', null, h('span.sdot.local'), t('Mac')),
    h('span', null, h('span.sdot.net'), t('Netzwerk')),
    h('span', null, h('span.sdot.gone'), t('getrennt')));
  return h('section.sec', { 'data-sec': 'places' }, heading('Orte', false), rows, legend);
}

// Redrawn on every answer: the rows that stay are updated in place (counts, bars), so that typing
// lays out only the numbers that changed.
let drawn = '';
export function renderSidebar(el, A) {
  // Typing on often keeps every count: then there is nothing to draw.
  const r = state.result;
  const now = JSON.stringify([r.kinds, r.years, r.roots, state.kinds, state.date, state.roots, state.hiddenRoots, t('Art')]);
  if (now === drawn && el.firstChild) return;
  drawn = now;
  patch(el, [kindsSection(A), dateSection(A), placesSection(A)].filter(Boolean));
}
