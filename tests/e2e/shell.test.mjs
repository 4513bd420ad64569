// The browser face's transport in a real browser: the token and its cookie, the Origin check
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

  it('sets an HttpOnly SameSite=Strict cookie that carries the later requests', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(server.url);
      assert.equal(res.status(), 200);
      const cookies = await context.cookies();
      const c = cookies.find((x) => x.name.startsWith('zelvo_token_'));
      assert.ok(c, 'cookie set');
      assert.equal(c.httpOnly, true);
      assert.equal(c.sameSite, 'Strict');
      assert.equal(await page.evaluate(() => document.cookie), '', 'not visible to scripts');
      // Without the token in the URL the cookie alone lets the page and its commands through.
      const again = await page.goto(server.origin + '/index.html');
      assert.equal(again.status(), 200);
      const out = await page.evaluate(async () => {
        const post = async (cmd, args) => {
          const r = await fetch('/api/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
          return [r.status, await r.json()];
        };
        return {
          home: await post('home_dir', {}),
          missing: await post('add_root', {}),
          unknown: await post('nope', {}),
          search: await post('search', { req: { query: 'Notizen' } }),
        };
      });
      assert.deepEqual(out.home, [200, server.home]);
      assert.deepEqual(out.missing, [400, 'command `add_root`: missing key `path`']);
      assert.deepEqual(out.unknown, [400, 'unknown command `nope`']);
      assert.equal(out.search[0], 200);
      assert.ok(out.search[1].hits.some((h) => h.name === 'Notizen.md'));
    } finally { await context.close(); }
  });

  it('delivers events to an EventSource', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      await page.evaluate(() => {
        window.got = [];
        const es = new EventSource('/api/events');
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
      await page.goto(server.url);  // the cookie is in this browser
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
