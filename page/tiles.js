// Thumbnail tiles: a checkerboard square with the image fitted inside; until the image has
// loaded (and for good when there is none) a tile in the kind's colour shows the extension.
import { h, icon } from './dom.js';
import { thumbUrl } from './bridge.js';
import { extOf, kindColour } from './state.js';

const memo = new Map();

// Sizes asked of the core. Each use has its own smallest size (what it needs at one device
// pixel per CSS pixel); on a denser screen the next size up that covers the tile in device
// pixels, from a short ladder so that neighbouring zooms share cached thumbnails.
const LADDER = [96, 180, 360, 640, 1100, 1600, 2000, 2400];
export function thumbSize(cssPx, floor) {
  const need = Math.ceil(cssPx * (window.devicePixelRatio || 1));
  for (const s of LADDER) if (s >= floor && s >= need) return s;
  return LADDER[LADDER.length - 1];
}
const MEMO_MAX = 3000;

// While the list scrolls, the thumbnails of the tiles it builds wait: one whose tile leaves the
// document within DWELL ms is never asked for. Scrolling fast through thousands of hits would
// otherwise ask the core for a thumbnail per card and decode each, and those frames run late.
const DWELL = 100;
let holding = false;
const wanted = new WeakMap();  // img → its thumbnail URL
const held = new Map();        // img → when it was held
let releaseTimer = 0;
export function holdImages(on) { holding = on; }

function ask(img) {
  if (!holding) { img.src = wanted.get(img); return; }
  held.set(img, performance.now());
  if (!releaseTimer) releaseTimer = setTimeout(release, DWELL);
}

function release() {
  releaseTimer = 0;
  const now = performance.now();
  for (const [img, at] of held) {
    if (!img.isConnected) held.delete(img);
    else if (now - at >= DWELL) { held.delete(img); img.src = wanted.get(img); }
  }
  if (held.size) releaseTimer = setTimeout(release, DWELL / 2);
}

// One tile per hit, size, loading mode and place on screen (a node can only be shown once).
export function tile(hit, size, eager, place) {
  const key = place + '\n' + size + '\n' + (eager ? 1 : 0) + '\n' + hit.mtime + '\n' + hit.kind + '\n' + hit.path;
  let el = memo.get(key);
  if (el) {
    // A tile that left the document while its thumbnail waited asks again.
    const img = el.querySelector('img');
    if (img && !img.hasAttribute('src') && !held.has(img)) ask(img);
    return el;
  }
  el = makeTile(hit, size, eager);
  if (memo.size >= MEMO_MAX) memo.clear();
  memo.set(key, el);
  return el;
}

function makeTile(hit, size, eager) {
  const colour = kindColour(hit.kind);
  if (hit.kind === 1) {
    return h('div.tile.folder', { style: { '--kc': colour } }, icon('folder', 'glyph'));
  }
  const ext = extOf(hit.name);
  const label = h('span.ext', null, ext ? ext.toUpperCase().slice(0, 5) : '?');
  const el = h('div.tile.loading', { style: { '--kc': colour } }, label);
  const img = h('img', { alt: '', decoding: 'async', loading: eager ? 'eager' : 'lazy' });
  img.draggable = false;
  img.addEventListener('load', () => { el.classList.remove('loading'); el.classList.add('loaded'); });
  img.addEventListener('error', () => { el.classList.remove('loading'); img.remove(); });
  wanted.set(img, thumbUrl(hit.path, size, hit.mtime));
  ask(img);
  el.append(img);
  return el;
}
