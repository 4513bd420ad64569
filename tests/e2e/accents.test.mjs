// The "ignore accents" setting: kept in local storage, sent with every search, and the
// highlight marks the right characters of names whose accents were ignored.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor } from './harness.mjs';

let server, browser;
const names = ['Müller Rechnung 2019.pdf', 'Straße.txt', 'Cafe\u0301 noir.txt', 'Øresund.png', 'Αθήνα.txt'];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const dir = path.join(server.home, 'Akzente');
  fs.mkdirSync(dir);
  for (const n of names) fs.writeFileSync(path.join(dir, n), 'x');
  await server.call('rescan', { path: server.home });
  await waitFor(async () => (await server.call('search', { req: { query: 'akzente' } })).total === names.length + 1,
    30000, 'the new names indexed');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const marks = (page) => page.$$eval('.name', (els) => els.map((e) =>
  [e.textContent, [...e.querySelectorAll('mark')].map((m) => m.textContent).join('|')]));

describe('ignore accents', () => {
  it('is off by default, switched in the settings, remembered, and highlights through both folds', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.fill('.q', 'muller');
      await page.waitForSelector('.empty');
      assert.equal(p.searches().at(-1).ignoreAccents, false);

      await page.click('.gear');
      const sw = '#ignore-accents';
      assert.equal(await page.getAttribute(sw, 'aria-checked'), 'false');
      assert.match(await page.textContent('label[for="ignore-accents"]'), /^Akzente ignorieren/);
      await page.click(sw);
      assert.equal(await page.getAttribute(sw, 'aria-checked'), 'true');
      assert.equal(await page.evaluate(() => localStorage.getItem('zelvo.ignoreAccents')), 'true');
      await waitFor(() => p.searches().at(-1).ignoreAccents === true && p.searches().at(-1).query === 'muller');
      await page.keyboard.press('Escape');

      // Marked: the whole "Müller" for "muller", "Straß" for "stras" (ß gives two letters),
      // the composed "Café" of a decomposed name, "Ø" for "o", "Αθή" for "αθη".
      const cases = [['muller', 'Müller Rechnung 2019.pdf', 'Müller'], ['stras', 'Straße.txt', 'Straß'],
        ['cafe', 'Café noir.txt', 'Café'], ['oresund', 'Øresund.png', 'Øresund'], ['αθη', 'Αθήνα.txt', 'Αθή']];
      for (const [q, name, marked] of cases) {
        await page.fill('.q', q);
        await waitFor(async () => (await marks(page)).some(([n, m]) => n === name && m === marked), 5000, q + ' marked');
      }

      // Remembered across a reload, and sent with the first search.
      await page.reload();
      await page.waitForSelector('.card, .row, .empty');
      await waitFor(() => p.searches().at(-1).ignoreAccents === true);
      await page.click('button[title="English"]');
      await page.click('.gear');
      assert.equal(await page.getAttribute('#ignore-accents', 'aria-checked'), 'true');
      assert.match(await page.textContent('label[for="ignore-accents"]'), /^Ignore accents/);
      assert.deepEqual(p.errors, []);
    } finally { await p.context.close(); }
  });
});
