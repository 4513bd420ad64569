// The page as a keyboard, screen-reader and small-window user meets it: focus in dialogs, keys
// of focused controls, honest notices, the connection-lost state, Chromium's accessibility
// tree, narrow windows, hostile names and high-density thumbnails.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor } from './harness.mjs';

let server, browser;
const RLO = 'invoice\u202Efdp.exe';
const LONG = 'IMG_20230290_ein_sehr_langer_dateiname_mit_vielen_woertern_aus_dem_urlaub_am_meer_mit_der_ganzen_familie_und_den_nachbarn.jpg';

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const dir = path.join(server.home, 'Rechnungen');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, RLO), 'MZ');
  fs.writeFileSync(path.join(dir, LONG), 'x');
  await waitFor(async () => (await server.call('search', { req: { query: 'rechnungen' } })).total >= 3, 15000, 'new files indexed');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const statusText = (page) => page.textContent('.status');
const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.closest('.modal') ? 'modal:' : '') + a.tagName + '.' + a.className : '';
});
const noticeText = (page) => page.waitForSelector('.notice').then((n) => n.textContent());

async function showStrand(page) {
  await page.fill('.q', 'strand');
  await waitFor(async () => /^14 Treffer/.test(await statusText(page)), 5000, '14 hits');
}

describe('keyboard and focus', () => {
  it('the settings dialog takes the focus, keeps Tab inside, and gives the focus back', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await showStrand(page);
      // Enter on the focused gear opens the dialog (not the selected hit).
      await page.focus('.gear');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal');
      assert.match(await active(page), /^modal:/);
      const searches = p.searches().length;
      await page.keyboard.type('rech');
      assert.equal(await page.inputValue('.q'), 'strand');
      assert.equal(p.searches().length, searches);
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
        assert.match(await active(page), /^modal:/, 'Tab ' + i);
      }
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.modal'), null);
      assert.match(await active(page), /gear/);
      assert.equal(p.sent.some((s) => s.cmd === 'open_path'), false);
    } finally { await p.context.close(); }
  });

  it('after a mouse choice the window keys work; focused buttons keep Enter and Space; no context menu', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.route('**/api/open_path', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
      await showStrand(page);
      await page.click('.card[data-i="0"]');
      // Sort menu and size slider chosen with the mouse hand the focus back to the search field.
      await page.click('select.sort');
      await page.selectOption('select.sort', 'name');
      await waitFor(() => p.searches().at(-1).sort === 'name');
      assert.match(await active(page), /^INPUT\.q/);
      await page.click('input.zoom');
      assert.match(await active(page), /^INPUT\.q/);
      const cols = await page.evaluate(() => new Set([...document.querySelectorAll('.card')].map((c) => c.style.left)).size);
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.$eval('.card.sel', (c) => c.dataset.i), String(cols));
      assert.equal(p.searches().at(-1).sort, 'name');
      // Enter on a focused kind filter presses the filter; Space on a focused theme button
      // switches the theme; neither opens the hit.
      await page.focus('.facet[data-kind="2"]');
      await page.keyboard.press('Enter');
      await waitFor(() => JSON.stringify(p.searches().at(-1).kinds) === '[2]');
      await page.focus('button[aria-label="Hell"]');
      await page.keyboard.press(' ');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await page.$('.lightbox'), null);
      assert.equal(p.sent.some((s) => s.cmd === 'open_path'), false);
      // The page suppresses the browser's menu, except in text fields.
      const menu = (sel) => page.$eval(sel, (el) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(await menu('.card'), true);
      assert.equal(await menu('.sidebar'), true);
      assert.equal(await menu('.q'), false);
    } finally { await p.context.close(); }
  });
});

describe('honest feedback', () => {
  it('copying: the core has no clipboard here, the page copies and says so only when it worked', async () => {
    await assert.rejects(server.call('copy_text', { text: 'x' }), /Keine Zwischenablage/);
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
      await showStrand(page);
      await page.click('.card[data-i="0"]');
      const want = await page.$eval('.card.sel', (c) => c.title);
      await page.keyboard.press('Control+Shift+C');
      assert.equal(await noticeText(page), 'Pfad kopiert');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
    } finally { await p.context.close(); }
    // A browser that refuses both ways of copying.
    const q = await openPage(browser, server);
    try {
      const { page } = q;
      await page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
        document.execCommand = () => false;
      });
      await showStrand(page);
      await page.click('.card[data-i="0"]');
      await page.keyboard.press('Control+Shift+C');
      assert.equal(await noticeText(page), 'Pfad konnte nicht kopiert werden');
    } finally { await q.context.close(); }
  });

  it('open, reveal and preview of a vanished file say so, naming the file, in the page language', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'weg-geht');
      await waitFor(async () => /^1 Treffer/.test(await statusText(page)));
      const gone = path.join(server.home, 'Bilder', 'weg-geht.png');
      fs.rmSync(gone);
      // At once, before the watcher's refresh takes the hit away.
      await page.keyboard.press('Enter');
      assert.equal(await noticeText(page), '„weg-geht.png“ lässt sich nicht öffnen: Nicht gefunden (verschoben oder gelöscht)');
      // Reveal and preview answer the same, before asking any service.
      await assert.rejects(server.call('reveal_path', { path: gone }), /^Error: Nicht gefunden/);
      await assert.rejects(server.call('quicklook', { path: gone }), /^Error: Nicht gefunden/);
    } finally { await p.context.close(); }
  });

  it('the in-page folder field takes only an existing folder by its whole path', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.click('.gear');
      // The field takes the focus and puts the caret at the end one frame after it opens; typing
      // before that frame would land after the home folder it starts with.
      const fieldReady = () => page.waitForFunction(() => document.activeElement?.classList.contains('pathfield'));
      await page.click('text=Ordner hinzufügen …');
      await fieldReady();
      const cases = [
        ['Dokumente', 'Bitte den ganzen Pfad angeben, beginnend mit /.'],
        [server.home + '/Dokumente/leer.txt', 'Das ist eine Datei, kein Ordner.'],
        [server.home + '/gibt-es-nicht', 'Diesen Ordner gibt es nicht.'],
      ];
      for (const [typed, why] of cases) {
        await page.fill('.pathfield', typed);
        await page.keyboard.press('Enter');
        await waitFor(async () => (await page.textContent('#pickermsg')) === why, 3000, why);
        assert.equal(await page.inputValue('.pathfield'), typed);
      }
      assert.equal(p.sent.some((s) => s.cmd === 'add_root'), false);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await page.click('button[title="English"]');
      await page.click('.gear');
      await page.click('text=Add folder …');
      await fieldReady();
      await page.fill('.pathfield', 'relative');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await page.textContent('#pickermsg')) === 'Please give the whole path, starting with /.');
    } finally { await p.context.close(); }
  });
});

// Chromium's own accessibility tree, through the DevTools protocol.
async function axNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes.filter((n) => !n.ignored).map((n) => ({
    role: n.role && n.role.value,
    name: n.name && n.name.value,
    props: Object.fromEntries((n.properties || []).map((x) => [x.name, x.value.value ?? x.value.relatedNodes])),
  }));
}

describe('accessibility', () => {
  it('a screen reader can follow the search field, hit count, selected hit, filters and the large view', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await showStrand(page);
      await page.click('.card[data-i="1"]');
      await page.waitForTimeout(400);
      let ax = await axNodes(page);
      const field = ax.find((n) => n.role === 'combobox');
      assert.equal(field.name, 'Dateien suchen');
      assert.ok(field.props.activedescendant, 'active descendant');
      assert.equal(ax.find((n) => n.role === 'listbox').name, 'Treffer');
      const sel = ax.filter((n) => n.role === 'option' && n.props.selected === true && n.name.includes(', '));
      assert.deepEqual(sel.map((n) => n.name), ['strand-02.png, Bilder, ~/Bilder/Urlaub 2019']);
      assert.equal(await page.textContent('.sr[role=status]'), 'strand-02.png, Bilder, ~/Bilder/Urlaub 2019');
      const kind = ax.find((n) => n.role === 'button' && /^Bilder/.test(n.name || ''));
      assert.equal(kind.props.pressed, 'false');
      await page.click('.facet[data-kind="2"]');
      await waitFor(async () => (await axNodes(page)).some((n) => n.role === 'button' && /^Bilder/.test(n.name || '') && n.props.pressed === 'true'));
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await page.fill('.q', 'strand');
      await waitFor(async () => /^14 Treffer/.test(await page.textContent('.sr[role=status]')), 3000, 'count announced');
      await page.click('.card[data-i="0"]');
      await page.keyboard.press('Space');
      await page.waitForSelector('.lightbox');
      ax = await axNodes(page);
      const dialog = ax.find((n) => n.role === 'dialog');
      assert.equal(dialog.name, 'strand-01.png');
      assert.equal(dialog.props.modal, true);
      for (const name of ['Vorheriger Treffer', 'Nächster Treffer', 'Schließen']) assert.ok(ax.some((n) => n.role === 'button' && n.name === name), name);
      // The page behind the dialog is out of the tree's reach.
      assert.equal(ax.some((n) => n.role === 'combobox'), false);
    } finally { await p.context.close(); }
  });
});

describe('narrow windows and names', () => {
  // Every control of the title bar and the toolbar lies inside the window and is the topmost
  // thing at its own centre (not cut off or covered).
  async function reachable(page) {
    return page.evaluate(() => {
      const bad = [];
      const sel = '.titlebar button, .titlebar input, .toolbar select, .toolbar input, .toolbar button, .status b';
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        const top = document.elementFromPoint(x, y);
        if (r.width < 4 || r.right > innerWidth + 0.5 || r.bottom > innerHeight || !top || !(el === top || el.contains(top))) {
          bad.push((el.getAttribute('aria-label') || el.className || el.textContent) + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
        }
      }
      return bad;
    });
  }

  it('controls stay usable from the smallest window up and at 200 % zoom; the preview column gives way', async () => {
    for (const [width, height, dpr] of [[760, 480, 1], [960, 600, 1], [1180, 760, 1], [640, 400, 2]]) {
      const context = await browser.newContext({ locale: 'de-DE', viewport: { width, height }, deviceScaleFactor: dpr });
      try {
        const page = await context.newPage();
        await page.goto(server.url);
        await page.waitForSelector('.card');
        await page.fill('.q', 'strand');
        await waitFor(async () => /^14 Treffer/.test(await page.textContent('.status')));
        assert.deepEqual(await reachable(page), [], `${width}×${height}`);
        const preview = await page.isVisible('.preview');
        assert.equal(preview, width > 900, `preview at ${width}`);
        if (preview) {
          const spill = await page.$eval('.preview', (col) => [...col.querySelectorAll('button')].filter((b) => b.getBoundingClientRect().right > col.getBoundingClientRect().right + 0.5).length);
          assert.equal(spill, 0);
        }
      } finally { await context.close(); }
    }
  });

  it('names: bidi controls shown and isolated, long names keep their extension, breaks after separators', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'rechnungen');
      await waitFor(async () => (await page.$$('.card')).length >= 3);
      const names = await page.$$eval('.card .name bdi', (b) => b.map((x) => x.textContent));
      assert.ok(names.includes('invoice[U+202E]fdp.exe'), names.join('|'));
      const long = names.find((n) => n.startsWith('IMG_'));
      assert.ok(long.endsWith('.jpg') && long.includes('…'), long);
      // The elided name fits its two lines: the extension is not cut off by the clamp.
      assert.equal(await page.$eval('.card[title$=".jpg"] .name', (n) => n.scrollHeight <= n.clientHeight + 1), true);
      assert.equal(await page.$$eval('.card .name wbr', (w) => w.length > 0), true);
      await page.click('button[aria-label="Liste"]');
      const row = await page.$eval('.row[title$=".jpg"] .name', (n) => {
        const head = n.querySelector('.head'), tail = n.querySelector('.tail');
        return { cut: head.scrollWidth > head.clientWidth, tail: tail.textContent, shown: tail.getBoundingClientRect().right <= n.getBoundingClientRect().right + 0.5 };
      });
      assert.deepEqual(row, { cut: true, tail: 'barn.jpg', shown: true });
    } finally { await p.context.close(); }
  });

  it('thumbnails are asked in device pixels on a dense screen', async () => {
    const context = await browser.newContext({ locale: 'de-DE', viewport: { width: 1280, height: 800 }, deviceScaleFactor: 2 });
    try {
      await context.addInitScript(() => { localStorage.setItem('zelvo.zoom', '340'); localStorage.setItem('zelvo.preview', 'false'); });
      const page = await context.newPage();
      await page.goto(server.url);
      await page.fill('.q', 'strand');
      // The tile of a thumbnail that is there: cards are refilled when the rest of the hits comes.
      await page.waitForSelector('.card .tile img');
      const [css, asked] = await page.$eval('.card .tile img', (i) => [i.closest('.tile').getBoundingClientRect().width, Number(new URL(i.src).searchParams.get('s'))]);
      assert.ok(asked >= css * 2 && asked <= 2400, `${asked} for ${css} CSS px`);
    } finally { await context.close(); }
  });
});

describe('connection', () => {
  it('a lost server clears the hits and says so; the page searches again when it is back', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await showStrand(page);
      await page.route('**/api/**', (r) => r.abort('connectionrefused'));
      await page.fill('.q', 'strandx');
      await page.waitForSelector('text=Verbindung zu Zelvo verloren');
      assert.equal(await page.$('.card'), null);
      await page.unroute('**/api/**');
      await page.fill('.q', 'strand');
      await waitFor(async () => /^14 Treffer/.test(await statusText(page)), 8000, 'back');
      // The real thing: the server process ends.
      server.proc.kill('SIGTERM');
      await new Promise((r) => server.proc.once('exit', r));
      await page.fill('.q', 'stran');
      await page.waitForSelector('text=Verbindung zu Zelvo verloren');
      assert.equal(await page.$('.card'), null);
    } finally { await p.context.close(); }
  });
});
