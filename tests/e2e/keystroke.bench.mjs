// Time from a keystroke in the search field to the new 600 hits painted in the grid, measured
// in the page (performance.now), with the preview column off and on, and the renderer main
// thread's CPU time per keystroke (stable on a busy machine). Prints figures; asserts nothing.   node keystroke.bench.mjs [ROUNDS]
import { startServer, launchBrowser, openPage } from './harness.mjs';

const rounds = Number(process.argv[2] || 15);
const server = await startServer({ tree: { manyImages: 700 } });
const browser = await launchBrowser();

// Each query in the cycle gives more than 600 matches, so every keystroke paints 600 new hits.
const cycle = ['s', 'se', 'ser', 'seri', 'serie', 'serie-', 'serie-0', 'serie-', 'serie', 'seri', 'ser', 'se'];

// One keystroke, timed in the page: from the input event to the frame after the first new cards
// went into the DOM.
async function keystroke(page, q) {
  return page.evaluate(async (q) => {
    const input = document.querySelector('.q');
    const area = document.querySelector('.area');
    // A reply that never comes (dropped or failed) counts as no measurement.
    const changed = new Promise((res) => {
      const mo = new MutationObserver(() => { mo.disconnect(); res(); });
      mo.observe(area, { childList: true });
      setTimeout(() => { mo.disconnect(); res(); }, 5000);
    });
    performance.clearResourceTimings();
    const t0 = performance.now();
    input.value = q;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await changed;
    await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    const t1 = performance.now();
    // Only the first cards are built before that paint; the status line tells the hit count.
    const n = /die besten 600 angezeigt/.test(document.querySelector('.status').textContent) ? 600 : 0;
    const res = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/search')).at(-1);
    return { n, total: t1 - t0, reply: res ? res.responseEnd - t0 : NaN, render: res ? t1 - res.responseEnd : NaN };
  }, q);
}

async function measure(preview) {
  const p = await openPage(browser, server, { storage: { 'zelvo.preview': String(preview) } });
  const { page } = p;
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
  await p.context.close();
  return out.filter((t) => t.n === 600 && t.total < 4900);
}

const stat = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
  return `median ${q(0.5).toFixed(1)} ms, p90 ${q(0.9).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};

try {
  for (const preview of [false, true]) {
    const t = await measure(preview);
    console.log(`preview column ${preview ? 'on ' : 'off'}: ${t.length} keystrokes with 600 hits`);
    console.log(`  keystroke → painted: ${stat(t.map((x) => x.total))}`);
    console.log(`  of which search reply (core + HTTP): ${stat(t.map((x) => x.reply))}`);
    console.log(`  of which page render + paint: ${stat(t.map((x) => x.render))}`);
    console.log(`  page main-thread CPU per keystroke (load-independent): ${stat(t.map((x) => x.cpu))}`);
  }
} finally {
  await browser.close();
  await server.stop();
}
