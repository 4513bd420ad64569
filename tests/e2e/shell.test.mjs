// The browser face's transport in a real browser: the token (never a cookie), the Origin check
// against a foreign page, commands and errors through fetch, events through EventSource, the
// thumbnail route, and the page finding its face.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, waitFor } from './harness.mjs';

let server, browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('browser face', () => {
  it('prints the URL first, and refuses the page without the token', async () => {
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(server.origin + '/');
      assert.equal(res.status(), 403);
      const wrong = await page.goto(server.origin + '/?token=' + '0'.repeat(32));
      assert.equal(wrong.status(), 403);
    } finally { await context.close(); }
  });

  it('takes the token from its address once, keeps it for reloads, never in a cookie', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(server.url);
      assert.equal(res.status(), 200);
      const bridge = () => page.evaluate(async () => {
        const m = await import('./bridge.js');
        return { search: location.search, href: location.href, home: await m.call('home_dir') };
      });
      const first = await waitFor(async () => { const b = await bridge(); return b.search === '' && b; }, 10000, 'the token out of the address');
      assert.equal(first.home, server.home);
      assert.ok(!first.href.includes(server.token));
      assert.deepEqual(await context.cookies(), [], 'no cookie');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('zelvo-token')), server.token);
      // Commands and their errors through fetch with the header the page sends.
      const out = await page.evaluate(async () => {
        const m = await import('./bridge.js');
        const err = (p) => p.then(() => null, (e) => e);
        return {
          missing: await err(m.call('add_root', {})),
          unknown: await err(m.call('nope', {})),
          search: await m.call('search', { req: { query: 'Notizen' } }),
        };
      });
      assert.equal(out.missing, 'command `add_root`: missing key `path`');
      assert.equal(out.unknown, 'unknown command `nope`');
      assert.ok(out.search.hits.some((h) => h.name === 'Notizen.md'));
      // A reload finds its way back through the tab's own copy of the token.
      await page.reload();
      const again = await waitFor(async () => { try { const b = await bridge(); return b.search === '' && b; } catch { return false; } },
        10000, 'the page after a reload');
      assert.equal(again.home, server.home);
      assert.deepEqual(await context.cookies(), []);
    } finally { await context.close(); }
  });

  it('gives a server on another port of 127.0.0.1 nothing of the token', async () => {
    const http = await import('node:http');
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push(req.url + ' ' + JSON.stringify(req.headers));
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><p>other</p><img src="' + server.origin + '/thumb/%2Fetc%2Fpasswd?s=64&m=0">');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      await waitFor(() => page.evaluate(() => location.search === ''), 10000, 'the token out of the address');
      const foreign = await context.newPage();
      await foreign.goto('http://127.0.0.1:' + other.address().port + '/page');
      const status = await foreign.evaluate(async (target) => {
        try { return (await fetch(target + '/thumb/%2Fetc%2Fpasswd?s=64&m=0')).status; } catch { return 'blocked'; }
      }, server.origin);
      assert.ok(status === 403 || status === 'blocked', 'got ' + status);
      await foreign.goto('http://127.0.0.1:' + other.address().port + '/again');
      assert.ok(seen.length >= 2);
      for (const line of seen) assert.ok(!line.includes(server.token), line);
    } finally {
      await context.close();
      other.close();
    }
  });

  it('delivers events to an EventSource', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      await page.evaluate(() => {
        window.got = [];
        const es = new EventSource('/api/events?token=' + sessionStorage.getItem('zelvo-token'));
        es.addEventListener('status', (e) => window.got.push(JSON.parse(e.data)));
        return new Promise((r) => { es.onopen = r; });
      });
      // A rescan makes the store send "status".
      await server.call('rescan', { path: null });
      const rows = await waitFor(() => page.evaluate(() => window.got.at(-1)), 10000, 'a status event');
      assert.ok(Array.isArray(rows) && rows.some((r) => r.path === server.home));
    } finally { await context.close(); }
  });

  it('refuses commands from a page of another origin', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      // A page served from "localhost" is another origin than 127.0.0.1.
      const foreign = 'http://localhost:' + new URL(server.origin).port;
      const other = await context.newPage();
      await other.goto(foreign + '/?token=' + server.token);  // a page of its own origin
      const status = await other.evaluate(async (target) => {
        try {
          const r = await fetch(target + '/api/home_dir', { method: 'POST', body: '{}', headers: { 'Content-Type': 'text/plain' } });
          return r.status;
        } catch (e) { return 'blocked'; }
      }, server.origin);
      assert.ok(status === 403 || status === 'blocked', 'got ' + status);
    } finally { await context.close(); }
  });

  it('serves thumbnails under /thumb with the scheme\'s path and query', async () => {
    const img = server.made.images[0];
    const r = await fetch(server.origin + '/thumb/' + encodeURIComponent(img) + '?s=64&m=0', {
      headers: { Authorization: 'Bearer ' + server.token },
    });
    assert.ok(r.status === 200 || r.status === 404, 'status ' + r.status);
    if (r.status === 200) assert.match(r.headers.get('content-type'), /^image\//);
    const denied = await fetch(server.origin + '/thumb/' + encodeURIComponent(img) + '?s=64&m=0');
    assert.equal(denied.status, 403);
  });
});
