// The page in a real browser against `zelvo --serve` over a generated folder tree.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor } from './harness.mjs';

let server, browser;

before(async () => {
  server = await startServer({ tree: { manyImages: 650 } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// The status line's pieces, joined by single spaces.
const statusText = (page) => page.$$eval('.status > *', (els) => els.map((e) => e.textContent.trim()).join(' '));
const cardNames = (page) => page.$$eval('.card .name, .row .name', (els) => els.map((e) => e.textContent));
const lastSearch = (p) => p.searches().at(-1);

// Waits until the page has applied a result whose status line matches re.
async function statusMatches(page, re) {
  let last = '';
  return waitFor(async () => re.test(last = await statusText(page)), 5000, 'status ' + re).catch((e) => {
    throw new Error(e.message + ' (shown: "' + last + '")');
  });
}

// Answers a command in the browser without reaching the core (for actions that would start
// programs on this machine).
async function swallow(page, cmd) {
  await page.route('**/api/' + cmd, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
}

describe('search field and status line', () => {
  it('runs one search per keystroke, unbounced, and shows the three status forms', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      // The first answer brings what the first screen shows, the rest (up to 600) follows.
      const [first] = p.requests();
      assert.deepEqual(first, { query: '', kinds: [], from: null, to: null, hiddenRoots: [], scopes: [], sort: 'newest', limit: first.limit, ignoreAccents: false });
      assert.ok(first.limit >= 24 && first.limit < 600, String(first.limit));
      await waitFor(() => p.requests().length > 1);
      assert.deepEqual(p.requests()[1], { ...first, limit: 600 });
      await statusMatches(page, /^Zuletzt geändert · [\d.]+ Dateien im Index$/);

      const before = p.searches().length;
      await page.type('.q', 'logo', { delay: 40 });
      await statusMatches(page, /^9 Treffer$/);
      assert.deepEqual(p.searches().slice(before).map((r) => r.query), ['l', 'lo', 'log', 'logo']);
      assert.equal(lastSearch(p).sort, 'relevance');
      for (const n of await cardNames(page)) assert.match(n.toLowerCase(), /logo/);
      assert.equal(await page.$$eval('.card mark', (m) => m.every((x) => x.textContent.toLowerCase() === 'logo')), true);

      await page.fill('.q', 'serie');
      await statusMatches(page, /^651 Treffer · die besten 600 angezeigt$/);
      // The whole status shows beside the sort menu, slider and views (preview column on).
      assert.equal(await page.$eval('.status', (s) => s.scrollWidth <= s.clientWidth), true);
      // 600 hits in the list box, of which only those in view (and a margin) are built.
      assert.equal(await page.$eval('[role=listbox] [role=option]', (o) => o.getAttribute('aria-setsize')), '600');
      const built = (await cardNames(page)).length;
      assert.ok(built > 0 && built < 120, String(built));
      // The rest of the hits came after the first screen: the last one is there at the end.
      await page.$eval('.area', (a) => { a.scrollTop = a.scrollHeight; });
      await waitFor(() => page.$eval('.area [aria-posinset="600"]', (o) => o.getAttribute('aria-label')));
      assert.match(await page.textContent('.speed'), /^651 in (<1|\d+) ms$/);
      // The cards down there are those of the top filled again: each shows its own hit, in order
      // (the selected first hit stays built). Their thumbnails are asked for once the scroll rests.
      await waitFor(() => page.$$eval('.area .tile:not(.folder)', (ts) => ts.every((x) => x.querySelector('img')?.getAttribute('src'))));
      const tail = await page.$$eval('.area [role=option]', (os) => os.map((o) => [
        Number(o.getAttribute('aria-posinset')), o.title, o.querySelector('.name').textContent, o.getAttribute('aria-label'),
        o.querySelector('.tile.folder') ? 'folder' : decodeURIComponent(o.querySelector('.tile img')?.getAttribute('src') ?? '')]));
      const pos = tail.map((x) => x[0]);
      assert.deepEqual(pos, [...pos].sort((a, b) => a - b));
      assert.ok(pos[0] === 1 && pos[1] > 400 && pos.at(-1) === 600, pos.join());
      for (const [, title, name, label, src] of tail) {
        assert.equal(name, title.slice(title.lastIndexOf('/') + 1));
        assert.ok(label.startsWith(name + ', '), label);
        assert.ok(src === 'folder' || src.includes(title + '?'), src);
      }
      // Typing on reuses the cards of hits still shown: each card shows the hit at its place, in
      // document order from the top, marked for the new query.
      await page.type('.q', '-00', { delay: 40 });
      await statusMatches(page, /^100 Treffer$/);
      await waitFor(() => page.$$eval('.area mark', (m) => m.every((x) => x.textContent === 'serie-00')));
      const shown = await page.$$eval('.area [role=option]', (os) => os.map((o) => [Number(o.getAttribute('aria-posinset')), o.title, o.querySelector('mark').textContent]));
      assert.deepEqual(shown.map((x) => x[0]), shown.map((_, k) => k + 1));
      for (const [, title, mark] of shown) { assert.match(title, /\/serie-00\d\d\.png$/); assert.equal(mark, 'serie-00'); }

      // A blank query of spaces is sent as typed, with "newest".
      await page.fill('.q', '  ');
      await waitFor(() => lastSearch(p).query === '  ');
      assert.equal(lastSearch(p).sort, 'newest');
      await statusMatches(page, /^Zuletzt geändert/);
    } finally { await p.context.close(); }
  });

  it('drops a reply that arrives after a newer search', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      let delayed = 0;
      await page.route('**/api/search', async (route) => {
        const req = JSON.parse(route.request().postData()).req;
        if (req.query === 's') { delayed++; await new Promise((r) => setTimeout(r, 900)); }
        await route.continue();
      });
      await page.type('.q', 'strand-0', { delay: 30 });
      await statusMatches(page, /^9 Treffer$/);
      await page.waitForTimeout(1300); // the reply for "s" has arrived by now
      assert.equal(delayed, 1);
      assert.equal(await statusText(page), '9 Treffer');
      for (const n of await cardNames(page)) assert.match(n, /^strand-0\d\.png$/);
    } finally { await p.context.close(); }
  });

  it('shows a file named like markup as plain text', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      let dialogs = 0;
      page.on('dialog', (d) => { dialogs++; d.dismiss(); });
      await page.fill('.q', 'onerror');
      await statusMatches(page, /^1 Treffer$/);
      assert.deepEqual(await cardNames(page), ['<img src=x onerror=alert(1)>.png']);
      assert.equal(await page.textContent('.pname'), '<img src=x onerror=alert(1)>.png');
      assert.equal(await page.$$eval('img', (imgs) => imgs.filter((i) => i.getAttribute('src') === 'x').length), 0);
      await page.waitForTimeout(300);
      assert.equal(dialogs, 0);
      assert.deepEqual(p.errors, []);
    } finally { await p.context.close(); }
  });
});

describe('filter sidebar', () => {
  it('kinds: plain click selects one, Ctrl-click adds, a second click clears', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      const kind = (k) => `.facet[data-kind="${k}"]`;
      await page.click(kind(2));
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[2]');
      await statusMatches(page, /^\d+ Treffer/);
      assert.equal(await page.isVisible('.sec .reset'), true);
      await page.click(kind(4), { modifiers: ['Control'] });
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[2,4]');
      await page.click(kind(4));
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[4]');
      await page.click(kind(4));
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[]');
      await statusMatches(page, /^Zuletzt geändert/);
      // A selected kind stays listed (count 0) when nothing of it matches.
      await page.click(kind(9));
      await page.fill('.q', 'strand');
      await waitFor(async () => (await page.textContent(kind(9) + ' .cnt')) === '0');
      assert.equal(await page.getAttribute(kind(9), 'title'), 'Klick: nur diese Art · Strg-Klick: mehrere');
    } finally { await p.context.close(); }
  });

  it('date chips and the year histogram', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      const midnight = await page.evaluate(() => { const d = new Date(); d.setHours(0, 0, 0, 0); return d.getTime() / 1000; });
      await page.click('.chipbtn[data-date="today"]');
      await waitFor(() => lastSearch(p).from === midnight && lastSearch(p).to === null);
      await page.click('.chipbtn[data-date="today"]');
      await waitFor(() => lastSearch(p).from === null);
      await page.click('.chipbtn[data-date="old5"]');
      await waitFor(() => lastSearch(p).from === null && lastSearch(p).to > 0);

      await page.click('.chipbtn[data-date="old5"]');
      const years = (await server.call('search', { req: { query: '', limit: 1 } })).years.filter(([y]) => y >= 1990);
      const first = years[0][0], last = years.at(-1)[0];
      const max = Math.max(...years.map(([, n]) => n));
      await waitFor(async () => (await page.$$('.bar')).length === last - first + 1, 5000, 'bars');
      const bars = await page.$$eval('.bar', (els) => els.map((b) => [Number(b.dataset.year), parseFloat(b.firstChild.style.height)]));
      for (const [y, hgt] of bars) {
        const n = (years.find(([yy]) => yy === y) || [y, 0])[1];
        const want = n === 0 ? 0 : Math.max(6, Math.sqrt(n / max) * 100);
        assert.ok(Math.abs(hgt - want) < 0.01, `bar ${y}: ${hgt} vs ${want}`);
      }
      assert.equal(await page.textContent('.axis span:first-child'), String(first));
      assert.equal(await page.textContent('.axis span:last-child'), String(last));
      const target = years[0][0];
      await page.click(`.bar[data-year="${target}"]`);
      const jan = await page.evaluate((y) => [new Date(y, 0, 1).getTime() / 1000, new Date(y + 1, 0, 1).getTime() / 1000], target);
      await waitFor(() => lastSearch(p).from === jan[0] && lastSearch(p).to === jan[1]);
      await waitFor(async () => (await page.textContent('.axis b')) === String(target));
    } finally { await p.context.close(); }
  });

  it('hiding a place leaves its hits out and survives a reload', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      const place = `.place[data-root="${server.home}"]`;
      await page.click(place);
      await waitFor(async () => (await page.textContent(place + ' .cnt')) === 'aus');
      await waitFor(() => JSON.stringify(lastSearch(p).hiddenRoots) === JSON.stringify([server.home]));
      await waitFor(async () => (await page.$$('.card')).length === 0);
      await page.reload();
      await waitFor(async () => (await page.textContent(place + ' .cnt')) === 'aus');
      assert.deepEqual(lastSearch(p).hiddenRoots, [server.home]);
      await page.click(place);
      await waitFor(async () => (await page.$$('.card')).length > 0);
    } finally { await p.context.close(); }
  });
});

describe('results', () => {
  it('sort menu sends the chosen order', async () => {
    // The smallest zoom builds all eight cards at once.
    const p = await openPage(browser, server, { storage: { 'zelvo.zoom': '110' } });
    try {
      const { page } = p;
      await page.fill('.q', 'dokumente');
      await statusMatches(page, /^8 Treffer$/);
      await page.selectOption('select.sort', 'name');
      await waitFor(() => lastSearch(p).sort === 'name');
      const byName = ['Angebot.docx', 'archiv.tar.gz', 'Dokumente', 'leer.txt', 'Notizen.md', 'README', 'Rechnung 2019.pdf', 'Tabelle.csv'];
      await waitFor(async () => JSON.stringify(await cardNames(page)) === JSON.stringify(byName), 5000, 'name order');
      await page.selectOption('select.sort', 'largest');
      await waitFor(() => lastSearch(p).sort === 'largest');
      await waitFor(async () => (await cardNames(page))[0] === 'Notizen.md', 5000, 'largest first');
      // A blank query asks for "newest" while "relevance" is chosen, else the chosen order.
      await page.fill('.q', '');
      await waitFor(() => lastSearch(p).query === '' && lastSearch(p).sort === 'largest');
      await page.selectOption('select.sort', 'relevance');
      await waitFor(() => lastSearch(p).sort === 'newest');
    } finally { await p.context.close(); }
  });

  it('keyboard steps follow the grid: 5 columns, ArrowDown +5, PageDown +20', async () => {
    // Zoom 170 without the preview column gives 5 columns at 1180 px.
    const p = await openPage(browser, server, { storage: { 'zelvo.zoom': '170', 'zelvo.preview': 'false' } });
    try {
      const { page } = p;
      await page.fill('.q', 'serie');
      await statusMatches(page, /^651 Treffer/);
      const cols = await page.$$eval('.card', (cards) => cards.filter((c) => c.offsetTop === cards[0].offsetTop).length);
      assert.equal(cols, 5);
      const sel = () => page.$eval('.card.sel', (c) => Number(c.dataset.i));
      await page.click('.card[data-i="1"]');
      await page.keyboard.press('ArrowDown');
      assert.equal(await sel(), 6);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('PageDown');
      assert.equal(await sel(), 21);
      await page.keyboard.press('ArrowRight');
      assert.equal(await sel(), 22);
      await page.keyboard.press('End'); // not a movement key
      for (let i = 0; i < 40; i++) await page.keyboard.press('PageDown');
      assert.equal(await sel(), 599);
      // In the search field with text, ArrowLeft edits the text.
      await page.focus('.q');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await sel(), 599);
      // List view moves by one and is remembered.
      await page.click('button[aria-label="Liste"]');
      await page.$eval('.area', (a) => { a.scrollTop = 0; });
      await page.click('.row[data-i="3"]');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.$eval('.row.sel', (c) => Number(c.dataset.i)), 4);
      assert.equal(await page.isVisible('input.zoom'), false);
      await page.reload();
      await page.waitForSelector('.row');
      assert.equal(await page.evaluate(() => localStorage.getItem('zelvo.view')), '"list"');
    } finally { await p.context.close(); }
  });

  it('scrolling fast asks for no thumbnails of the cards it passes, only of those it stops at', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      const asked = [];
      page.on('request', (r) => { if (r.url().includes('/thumb/')) asked.push(r.url()); });
      // Every card in view shows its picture (or is a folder).
      const allShown = () => page.evaluate(() => {
        const a = document.querySelector('.area').getBoundingClientRect();
        const cards = [...document.querySelectorAll('.card')].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > a.top && r.top < a.bottom;
        });
        return cards.length > 0 && cards.every((c) => c.querySelector('.tile.loaded, .tile.folder'));
      });
      await page.fill('.q', 'serie');
      await statusMatches(page, /^651 Treffer/);
      await waitFor(allShown, 5000, 'first screen');
      const before = asked.length;
      // A screen per frame to the end of the 600 listed hits, as a flung wheel or a dragged bar.
      const passed = await page.evaluate(async () => {
        const area = document.querySelector('.area');
        const seen = new Set();
        while (area.scrollTop + area.clientHeight < area.scrollHeight - 1) {
          area.scrollTop += area.clientHeight;
          await new Promise((r) => requestAnimationFrame(r));
          for (const c of document.querySelectorAll('.card')) seen.add(c.dataset.i);
        }
        return seen.size;
      });
      assert.ok(passed > 400, `${passed} cards passed`);
      await waitFor(allShown, 5000, 'thumbnails at rest');
      const during = asked.length - before;
      // The cards at rest and the margin built around them; none of the hundreds passed.
      assert.ok(during <= 60, `${during} thumbnails asked for`);
    } finally { await p.context.close(); }
  });

  it('Enter, Ctrl+Enter, Space and the large view with its counter', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await swallow(page, 'open_path');
      await swallow(page, 'reveal_path');
      await page.fill('.q', 'strand');
      await statusMatches(page, /^14 Treffer$/);
      const hits = await page.$$eval('.card', (c) => c.map((x) => x.title));
      await page.click('.card[data-i="0"]');
      await page.keyboard.press('Space');
      await page.waitForSelector('.lightbox');
      assert.equal(await page.textContent('.lbcap .pos'), '1 / 14');
      assert.equal(await page.isDisabled('.lbnav >> nth=0'), true);
      await page.click('.lbnav >> nth=1');
      assert.equal(await page.textContent('.lbcap .pos'), '2 / 14');
      assert.equal(await page.$eval('.card.sel', (c) => c.dataset.i), '1');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.textContent('.lbcap .pos'), '3 / 14');
      await page.keyboard.press('Enter');
      await waitFor(() => p.sent.some((s) => s.cmd === 'open_path' && s.args.path === hits[2]));
      await page.keyboard.press('Space');
      assert.equal(await page.$('.lightbox'), null);
      await page.keyboard.press('Control+Enter');
      await waitFor(() => p.sent.some((s) => s.cmd === 'reveal_path' && s.args.path === hits[2]));
      // Last hit: "›" disabled; a click on the backdrop closes.
      await page.$eval('.area', (a) => { a.scrollTop = a.scrollHeight; });
      await page.click('.card[data-i="13"]');
      await page.click('.card[data-i="13"]', { modifiers: ['Alt'] });
      await page.waitForSelector('.lightbox');
      assert.equal(await page.textContent('.lbcap .pos'), '14 / 14');
      assert.equal(await page.isDisabled('.lbnav >> nth=1'), true);
      await page.mouse.click(5, 5);
      assert.equal(await page.$('.lightbox'), null);
    } finally { await p.context.close(); }
  });

  it('Escape clears one thing at a time, then hides the window', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await swallow(page, 'hide_app');
      await page.fill('.q', 'strand-01');
      await statusMatches(page, /^1 Treffer$/);
      await page.click('text=Im selben Ordner suchen');
      await page.waitForSelector('.chip');
      assert.equal(await page.inputValue('.q'), '');
      await page.fill('.q', 'strand');
      await statusMatches(page, /^14 Treffer$/);
      await page.click('.facet[data-kind="2"]');
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[2]');
      await page.click('.chipbtn[data-date="1y"]');
      await waitFor(() => lastSearch(p).from !== null);
      await statusMatches(page, /^\d+ Treffer$/);
      await page.click('.card[data-i="0"]');
      await page.keyboard.press('Space');
      await page.waitForSelector('.lightbox');
      const steps = [
        async () => assert.equal(await page.$('.lightbox'), null),
        async () => assert.equal(await page.inputValue('.q'), ''),
        async () => { assert.equal(await page.$('.facet.on'), null); assert.equal(await page.$('.chipbtn.on'), null); },
        async () => assert.equal(await page.$('.chip'), null),
        async () => waitFor(() => p.sent.some((s) => s.cmd === 'hide_app')),
      ];
      for (const check of steps) {
        assert.equal(p.sent.some((s) => s.cmd === 'hide_app'), false);
        await page.keyboard.press('Escape');
        await check();
      }
    } finally { await p.context.close(); }
  });
});

describe('preview column', () => {
  it('waits 60 ms: three quick moves ask file_info once, for the last hit', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'strand');
      await statusMatches(page, /^14 Treffer$/);
      await page.click('.card[data-i="0"]');
      await page.waitForTimeout(200);
      const from = p.sent.length;
      // Three moves within a few microseconds, whatever the load of the machine.
      await page.evaluate(() => {
        for (let i = 0; i < 3; i++) document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
      });
      await page.waitForTimeout(400);
      const asked = p.sent.slice(from).filter((s) => s.cmd === 'file_info').map((s) => s.args.path);
      const want = await page.$eval('.card[data-i="3"]', (c) => c.title);
      assert.deepEqual(asked, [want]);
      assert.equal(await page.textContent('.pname'), path.basename(want));
      assert.match(await page.textContent('.facts'), /ArtBilder · \.pngGröße2,0 KBGeändert.*Erstellt.*Ort~/);
      assert.equal(await page.$eval('.crumbs', (c) => c.textContent), '~›Bilder›Urlaub 2019');
    } finally { await p.context.close(); }
  });

  it('typing on with the same first hit marks its name anew in place; facts and buttons stay its own', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'strand');
      await statusMatches(page, /^14 Treffer$/);
      const first = await page.$eval('.card[data-i="0"]', (c) => c.title);
      await waitFor(async () => /Erstellt/.test(await page.textContent('.facts')), 5000, 'file facts');
      const facts = await page.textContent('.facts');
      await page.$eval('.preview .pbody', (b) => { b.kept = true; });
      await page.type('.q', '-01', { delay: 40 });
      await statusMatches(page, /^1 Treffer$/);
      await waitFor(() => page.$eval('.preview .pname mark', (m) => m.textContent === 'strand-01'), 5000, 'new marks');
      assert.equal(await page.$eval('.card[data-i="0"]', (c) => c.title), first);
      assert.equal(await page.$eval('.preview .pbody', (b) => b.kept === true), true);
      assert.equal(await page.textContent('.pname'), path.basename(first));
      assert.equal(await page.textContent('.facts'), facts);
      await page.click('.preview button:has-text("Pfad kopieren")');
      await waitFor(() => p.sent.some((s) => s.cmd === 'copy_text'), 5000, 'copy_text');
      assert.equal(p.sent.find((s) => s.cmd === 'copy_text').args.text, first);
      // Another first hit: the column is drawn for it.
      await page.fill('.q', 'logo');
      await statusMatches(page, /^9 Treffer$/);
      const next = await page.$eval('.card[data-i="0"]', (c) => c.title);
      await waitFor(async () => (await page.textContent('.pname')) === path.basename(next), 5000, 'next hit shown');
    } finally { await p.context.close(); }
  });

  it('shows the text of a .md file, and an empty text area for an empty file', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'notizen.md');
      await statusMatches(page, /^1 Treffer$/);
      await waitFor(async () => ((await page.textContent('.textview').catch(() => '')) || '').startsWith('# Notizen\n\n- Logo'));
      await page.fill('.q', 'leer.txt');
      await statusMatches(page, /^1 Treffer$/);
      await waitFor(async () => (await page.$('.textview')) && (await page.textContent('.textview')) === '');
    } finally { await p.context.close(); }
  });

  it('warns when the file is gone, and folders offer the folder search', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      const doomed = path.join(server.home, 'Bilder', 'weg-geht.png');
      await page.fill('.q', 'weg-');
      await statusMatches(page, /^2 Treffer$/);
      await page.click('.card[data-i="0"]');
      const i = await page.$$eval('.card', (c, d) => c.findIndex((x) => x.title === d), doomed);
      assert.ok(i > 0);
      fs.rmSync(doomed);
      await page.click(`.card[data-i="${i}"]`);
      await page.waitForSelector('.warn.danger');
      assert.equal(await page.textContent('.warn.danger'), 'Diese Datei gibt es nicht mehr (wurde verschoben oder gelöscht).');

      await page.fill('.q', 'urlaub');
      await waitFor(async () => (await cardNames(page))[0] === 'Urlaub 2019');
      await page.click('.card[data-i="0"]');
      assert.equal(await page.$('.facts dt:text("Größe")'), null);
      await page.click('text=In diesem Ordner suchen');
      await waitFor(() => JSON.stringify(lastSearch(p).scopes) === JSON.stringify([path.join(server.home, 'Bilder', 'Urlaub 2019')]));
      assert.equal(await page.getAttribute('.chip', 'title'), 'Nur in ~/Bilder/Urlaub 2019');
      // Ctrl+I hides the column; it stays hidden after a reload.
      await page.click('.card[data-i="0"]');
      await page.keyboard.press('Control+i');
      assert.equal(await page.isVisible('.preview'), false);
      await page.reload();
      await page.waitForSelector('.card');
      assert.equal(await page.isVisible('.preview'), false);
    } finally { await p.context.close(); }
  });
});

describe('language, theme and the platform words', () => {
  it('switching language and theme is remembered; query and filters are not', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      await page.click('button[title="English"]');
      await statusMatches(page, /^Recently modified · [\d,]+ files indexed$/);
      await waitFor(() => p.sent.some((s) => s.cmd === 'set_language' && s.args.lang === 'en'));
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      await page.click('button[title="Dark"]');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      await page.fill('.q', 'strand');
      await statusMatches(page, /^14 results$/);
      await page.click('.facet[data-kind="2"]');
      await waitFor(() => JSON.stringify(lastSearch(p).kinds) === '[2]');
      await statusMatches(page, /^14 results$/);
      await page.reload();
      await page.waitForSelector('.card');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      assert.equal(await page.inputValue('.q'), '');
      assert.equal(await page.$('.facet.on'), null);
      await statusMatches(page, /^Recently modified/);
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem('zelvo.lang'), localStorage.getItem('zelvo.theme')]), ['"en"', '"dark"']);
      // Linux words in tooltips and key caps.
      assert.equal(await page.getAttribute('.tbtns .ib >> nth=0', 'title'), 'Search in file manager selection (Ctrl+⇧+F, from anywhere Alt+⇧+Space)');
      assert.equal(await page.getAttribute('.tbtns .ib >> nth=1', 'title'), 'Preview column (Ctrl+I)');
      await page.click('.card[data-i="0"]');
      assert.match(await page.textContent('.preview .actions'), /Show in file managerCtrl\+↵/);
    } finally { await p.context.close(); }
  });

  for (const [locale, want] of [['de-AT', 'de'], ['fr-FR', 'en']]) {
    it(`without a stored choice, browser language ${locale} gives ${want}`, async () => {
      const p = await openPage(browser, server, { locale, storage: { 'zelvo.lang': 'de' } });
      try {
        assert.equal(await p.page.getAttribute('html', 'lang'), want);
        await waitFor(() => p.sent.some((s) => s.cmd === 'set_language' && s.args.lang === want));
      } finally { await p.context.close(); }
    });
  }
});
