// Page state, what of it is remembered, and small facts derived from it.
import { visible } from './dom.js';

// Preferences live in local storage under "zelvo." + name, as JSON text.
export function load(name, fallback, valid) {
  try {
    const raw = localStorage.getItem('zelvo.' + name);
    if (raw === null) return fallback;
    const v = JSON.parse(raw);
    return valid(v) ? v : fallback;
  } catch { return fallback; }
}

export function save(name, value) {
  try { localStorage.setItem('zelvo.' + name, JSON.stringify(value)); } catch { /* ignored */ }
}

const isStrList = (v) => Array.isArray(v) && v.every((x) => typeof x === 'string');

export const state = {
  query: '',
  kinds: [],
  date: null, // {id, label, from, to}
  hiddenRoots: load('hiddenRoots', [], isStrList),
  sort: 'relevance',
  scopes: [],
  view: load('view', 'grid', (v) => v === 'grid' || v === 'list'),
  zoom: load('zoom', 180, (v) => Number.isInteger(v) && v >= 110 && v <= 340 && v % 10 === 0),
  preview: load('preview', true, (v) => typeof v === 'boolean'),
  theme: load('theme', 'system', (v) => v === 'light' || v === 'system' || v === 'dark'),
  ignoreAccents: load('ignoreAccents', false, (v) => typeof v === 'boolean'),
  // count: how many hits the list holds once all have come (hits may still be the first part).
  result: { hits: [], count: 0, total: 0, kinds: [], years: [], roots: [], tookMs: 0, scopeScanning: false },
  roots: [],
  selected: 0,
  largeOpen: false,
  settingsOpen: false,
  notice: null,
  offline: false, // the browser face lost its server
  home: '',
  columns: 1,
};

// Kind number → label key and colour; an unknown number is shown as kind 0.
export const KINDS = [
  ['Andere', '#8b95a8'],
  ['Ordner', '#60a5fa'],
  ['Bilder', '#6ee7b7'],
  ['Design', '#f472b6'],
  ['PDF', '#f87171'],
  ['Dokumente', '#93c5fd'],
  ['Videos', '#c084fc'],
  ['Audio', '#fbbf24'],
  ['Archive', '#a8a29e'],
  ['Schriften', '#fda4af'],
];
export const kindOf = (k) => (Number.isInteger(k) && k >= 0 && k < KINDS.length ? k : 0);
export const kindLabel = (k) => KINDS[kindOf(k)][0];
export const kindColour = (k) => KINDS[kindOf(k)][1];

export const SORTS = [
  ['relevance', 'Beste Treffer'],
  ['newest', 'Neueste zuerst'],
  ['oldest', 'Älteste zuerst'],
  ['name', 'Name A–Z'],
  ['largest', 'Größte zuerst'],
];

// The extension of a name: text after the last dot, lower case, unless that dot starts the name.
export function extOf(name) {
  const dot = String(name).lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export const isActive = () =>
  state.query.trim() !== '' || state.kinds.length > 0 || state.date !== null || state.scopes.length > 0;

export function selectedHit() {
  const hits = state.result.hits;
  if (!hits.length) return null;
  return hits[Math.min(state.selected, hits.length - 1)];
}
export const selectedIndex = () => Math.min(state.selected, Math.max(0, state.result.hits.length - 1));

// Paths under the home folder are shown with "~"; bidi controls in them as visible marks.
export function displayPath(p) {
  const home = state.home;
  if (home && (p === home || p.startsWith(home + '/'))) return visible('~' + p.slice(home.length));
  return visible(p);
}

// Hits the page asks for at most.
export const LIMIT = 600;

export function buildRequest(limit = LIMIT) {
  const blank = state.query.trim() === '';
  return {
    query: state.query,
    kinds: state.kinds.slice(),
    from: state.date && state.date.from != null ? state.date.from : null,
    to: state.date && state.date.to != null ? state.date.to : null,
    hiddenRoots: state.hiddenRoots.slice(),
    scopes: state.scopes.slice(),
    sort: blank && state.sort === 'relevance' ? 'newest' : state.sort,
    limit,
    ignoreAccents: state.ignoreAccents,
  };
}

export const indexedCount = () => state.roots.reduce((n, r) => n + (r.enabled ? Number(r.count) || 0 : 0), 0);
