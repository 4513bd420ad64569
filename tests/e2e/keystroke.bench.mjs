// Time from a keystroke in the search field to the new hits painted in the grid, measured in
// the page (performance.now), with the preview column off and on, and the renderer main
// thread's CPU time per keystroke (stable on a busy machine); then the frame times while
// scrolling through all hits (a frame lasts at least one refresh, 16.7 ms at 60 Hz: the count
// over 25 ms is of frames that missed one), with the processor time of all the browser's
// processes per frame (raster and compositing run in software here, outside the main thread),
// and the same scroll over a bare page, the floor of this browser and machine. The page asks first
// for the hits of its first screen and then for the rest: "painted" is the first, "all listed"
// the second. The keystrokes are then timed again in a Chromium driven without Playwright,
// whose network tracking slows every request. Prints figures; asserts nothing.
//   node keystroke.bench.mjs [ROUNDS] [HITS]     (HITS 600 as the page asks, or more, e.g. 5000)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, openPage, CHROMIUM, CHROMIUM_ARGS } from './harness.mjs';

const rounds = Number(process.argv[2] || 15);
const hits = Number(process.argv[3] || 600);
const server = await startServer({ tree: { manyImages: Math.max(700, hits + 200) } });
const browser = await launchBrowser();

// Each query in the cycle gives more than 600 matches, so every keystroke paints 600 new hits.
const cycle = ['s', 'se', 'ser', 'seri', 'serie', 'serie-', 'serie-0', 'serie-', 'serie', 'seri', 'ser', 'se'];

// One keystroke, timed in the page: from the input event to the frame after the answer changed
// the hit list (new cards went in, or cards kept from the last answer got their new names).
async function keystrokeInPage([q, want]) {
  const input = document.querySelector('.q');
  const area = document.querySelector('.area');
  // A reply that never comes (dropped or failed) counts as no measurement.
  const changed = new Promise((res) => {
    const mo = new MutationObserver(() => { mo.disconnect(); res(); });
    mo.observe(area, { childList: true, subtree: true });
    setTimeout(() => { mo.disconnect(); res(); }, 5000);
  });
  performance.clearResourceTimings();
  const t0 = performance.now();
  input.value = q;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await changed;
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  const t1 = performance.now();
  const res = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/search'))[0];
  // Then until the answer with the rest came (every query of the cycle has more hits than the
  // first screen) and the list holds every hit.
  const setsize = () => Number(document.querySelector('[role=option]')?.getAttribute('aria-setsize'));
  const answers = () => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/search')).length;
  while ((answers() < 2 || setsize() !== want) && performance.now() - t0 < 5000) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const t2 = performance.now();
  return {
    n: setsize(), total: t1 - t0, all: t2 - t0, reply: res ? res.responseEnd - t0 : NaN,
    server: res ? res.responseStart - res.requestStart : NaN, render: res ? t1 - res.responseEnd : NaN,
  };
}

async function keystroke(page, q) {
  return page.evaluate(keystrokeInPage, [q, hits]);
}

// The page asks for 600 hits at most; a larger figure is asked by rewriting the request for the
// rest on its way, in the page (Playwright's own interception would add its round trip to every
// search). Runs in the page before its own scripts.
function askMoreInPage(n) {
  const fetch0 = window.fetch;
  window.fetch = (url, init) => {
    if (String(url).endsWith('/api/search') && init?.body) {
      const body = JSON.parse(init.body);
      if (body.req.limit === 600) init = { ...init, body: JSON.stringify({ ...body, req: { ...body.req, limit: n } }) };
    }
    return fetch0(url, init);
  };
}

async function askFor(page) {
  if (hits === 600) return;
  await page.addInitScript(askMoreInPage, hits);
  await page.reload();
  await page.waitForSelector('.card, .row, .empty');
}

// The scroll both benchmarks time (scroll_frames.js), over the element of class "area".
const SCROLL_FRAMES = fs.readFileSync(new URL('./scroll_frames.js', import.meta.url), 'utf8');
const scrollFrames = (page, fling) =>
  page.evaluate(`${SCROLL_FRAMES}\nscrollFrames(document.querySelector('.area'), ${fling})`);

// Processor time (ms) of the browser's processes (all of this process's descendants but the
// server): raster and compositing run outside the page's main thread, in software here.
function browserCpu() {
  const kids = new Map();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      kids.set(Number(pid), { ppid: Number(f[1]), comm, ticks: Number(f[11]) + Number(f[12]) });
    } catch { /* gone meanwhile */ }
  }
  let sum = 0;
  const walk = (pid) => {
    for (const [k, v] of kids) if (v.ppid === pid && v.comm !== 'zelvo') { sum += v.ticks; walk(k); }
  };
  walk(process.pid);
  return sum * 10;  // USER_HZ is 100 on Linux
}

async function measure(preview) {
  const p = await openPage(browser, server, { storage: { 'zelvo.preview': String(preview) } });
  const { page } = p;
  await askFor(page);
  const cdp = await p.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
  await page.click('.q');
  const out = [];
  for (let r = 0; r < rounds; r++) {
    for (const q of cycle) {
      const cpu0 = await threadTime();
      const t = await keystroke(page, q);
      t.cpu = (await threadTime()) - cpu0;
      out.push(t);
      // About the pace of fast typing; lets the rest of the cards of this keystroke land first.
      await page.waitForTimeout(150);
    }
  }
  // Scroll work per frame: the main thread's time between frames, measured with the scroll.
  await keystroke(page, 'serie');
  await page.waitForTimeout(500);
  const ok = out.filter((t) => t.n === hits && t.all < 4900);
  ok.scrolls = [];
  for (const fling of [true, false]) {
    const cpu0 = await threadTime();
    const all0 = browserCpu();
    const frames = await scrollFrames(page, fling);
    ok.scrolls.push({ fling, frames, cpu: (await threadTime()) - cpu0, all: browserCpu() - all0 });
    await page.waitForTimeout(500);
  }
  await p.context.close();
  return ok;
}

// The same keystrokes in a Chromium driven over its plain DevTools pipe, without Playwright:
// Playwright keeps DevTools' network tracking on in every page, which adds a few ms to each
// request (and so to "painted"), which a user's browser does not pay. Painted figures only.
async function measureRaw(preview) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-raw-'));
  const proc = spawn(CHROMIUM, [...CHROMIUM_ARGS, '--headless', '--remote-debugging-pipe', `--user-data-dir=${dir}`,
    '--lang=de-DE', '--window-size=1180,760', 'about:blank'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const waiting = new Map();
  let next = 1, buf = '';
  proc.stdio[4].setEncoding('utf8');  // a character split between reads stays whole
  proc.stdio[4].on('data', (d) => {
    buf += d;
    for (let z; (z = buf.indexOf('\0')) >= 0; buf = buf.slice(z + 1)) {
      const m = JSON.parse(buf.slice(0, z));
      const w = m.id && waiting.get(m.id);
      if (!w) continue;
      waiting.delete(m.id);
      if (m.error) w.reject(new Error(m.error.message)); else w.resolve(m.result);
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    proc.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });
  try {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const run = async (fn, arg) => {
      const r = await send('Runtime.evaluate', {
        expression: `(${fn.toString()})(${JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true,
      }, sessionId);
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
      return r.result.value;
    };
    await send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'dark' }] }, sessionId);
    if (hits !== 600) {
      await send('Page.enable', {}, sessionId);
      await send('Page.addScriptToEvaluateOnNewDocument', { source: `(${askMoreInPage.toString()})(${hits})` }, sessionId);
    }
    await send('Page.navigate', { url: server.url }, sessionId);
    const ready = async (sel) => run(async (s) => {
      const t0 = performance.now();
      while (!document.querySelector(s) && performance.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 20));
      return !!document.querySelector(s);
    }, sel);
    await ready('.card, .row, .empty');
    await run((v) => localStorage.setItem('zelvo.preview', v), String(preview));
    await send('Page.navigate', { url: server.url }, sessionId);
    await new Promise((r) => setTimeout(r, 500));
    if (!(await ready('.card, .row, .empty'))) throw new Error('page did not load');
    await run(() => document.querySelector('.q').focus());
    await run(keystrokeInPage, [cycle[1], hits]);
    if ((await run(() => !document.querySelector('aside.preview').hidden)) !== preview) throw new Error('preview column not as asked');
    const out = [];
    for (let r = 0; r < rounds; r++) {
      for (const q of cycle) {
        out.push(await run(keystrokeInPage, [q, hits]));
        await new Promise((res) => setTimeout(res, 150));
      }
    }
    return out.filter((t) => t.n === hits && t.all < 4900);
  } finally {
    // /usr/bin/chromium is a wrapper script: the browser is asked to close over its pipe.
    const gone = new Promise((r) => proc.once('exit', r));
    send('Browser.close').catch(() => {});
    await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
    proc.kill();
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const stat = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
  return `median ${q(0.5).toFixed(1)} ms, p90 ${q(0.9).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};

const frameStat = (f) => `${f.length} frames, ${stat(f)}, ${f.filter((x) => x > 25).length} over 25 ms`;

// The floor of this browser and machine: the same scroll over a page with nothing to build.
async function bareScroll() {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  try {
    const page = await context.newPage();
    await page.setContent('<div class="area" style="position:fixed;inset:0;overflow:auto">' +
      Array.from({ length: 500 }, (_, i) => `<div style="height:200px;background:${i % 2 ? '#442' : '#224'}"></div>`).join('') + '</div>');
    return await scrollFrames(page, true);
  } finally { await context.close(); }
}

try {
  for (const preview of [false, true]) {
    const t = await measure(preview);
    console.log(`preview column ${preview ? 'on ' : 'off'}: ${t.length} keystrokes with ${hits} hits ` +
      `(load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')})`);
    console.log(`  keystroke → painted: ${stat(t.map((x) => x.total))}`);
    console.log(`  of which search reply (core + HTTP): ${stat(t.map((x) => x.reply))}; server ${stat(t.map((x) => x.server))}`);
    console.log(`  of which page render + paint: ${stat(t.map((x) => x.render))}`);
    console.log(`  page main-thread CPU per keystroke (load-independent): ${stat(t.map((x) => x.cpu))}`);
    console.log(`  keystroke → all ${hits} hits listed: ${stat(t.map((x) => x.all))}`);
    for (const sc of t.scrolls) {
      console.log(`  ${sc.fling ? `scrolling through all ${hits} hits` : 'scrolling from the top'}: ${frameStat(sc.frames)}; ` +
        `main-thread CPU ${(sc.cpu / sc.frames.length).toFixed(2)} ms, all browser processes ${(sc.all / sc.frames.length).toFixed(1)} ms CPU per frame`);
    }
  }
  console.log(`a bare page (500 plain bands, no script) scrolled as through all hits: ${frameStat(await bareScroll())}`);
  for (const preview of [false, true]) {
    const t = await measureRaw(preview);
    console.log(`without Playwright (no DevTools network tracking), preview column ${preview ? 'on ' : 'off'}: ${t.length} keystrokes`);
    console.log(`  keystroke → painted: ${stat(t.map((x) => x.total))}`);
    console.log(`  of which search reply (core + HTTP): ${stat(t.map((x) => x.reply))}`);
  }
} finally {
  await browser.close();
  await server.stop();
}
