// Screenshots of the page at 1180×760 against `zelvo --serve` over the generated tree.
//   node screenshots.mjs OUTDIR
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'screenshots');
fs.mkdirSync(out, { recursive: true });

const server = await startServer({ tree: { manyImages: 40 } });
const browser = await launchBrowser();

async function settle(page) {
  // Let thumbnails arrive and fade in.
  await page.waitForTimeout(300);
  await page.waitForFunction(() => [...document.querySelectorAll('.tile img, .media img, .lbimg')].every((i) => i.complete), null, { timeout: 15000 }).catch(() => {});
  await page.waitForTimeout(500);
}

async function shot(name, { colorScheme = 'dark', locale = 'de-DE', storage, steps, viewport }) {
  const p = await openPage(browser, server, { colorScheme, locale, storage, viewport });
  try {
    await steps?.(p.page);
    await settle(p.page);
    const file = path.join(out, name + '.png');
    await p.page.screenshot({ path: file });
    console.log(file);
  } finally { await p.context.close(); }
}

const search = (q) => async (page) => {
  await page.fill('.q', q);
  await page.waitForFunction((qq) => document.querySelector('.q').value === qq, q);
  await page.waitForTimeout(300);
};

try {
  await shot('grid-dark', { steps: search('strand') });
  await shot('grid-light', { colorScheme: 'light', steps: search('strand') });
  // The smallest window and a middle one: the preview column gives way below 900 px.
  await shot('narrow-760', { viewport: { width: 760, height: 480 }, steps: search('strand') });
  await shot('narrow-960', { viewport: { width: 960, height: 600 }, colorScheme: 'light', steps: search('strand') });
  await shot('grid-browse-en', { locale: 'en-US' });
  await shot('list', { storage: { 'zelvo.view': '"list"' } });
  await shot('preview-image', {
    steps: async (page) => { await search('logo')(page); await page.click('.card[data-i="1"]'); },
  });
  await shot('preview-text', { steps: search('notizen') });
  await shot('large-view', {
    steps: async (page) => { await search('strand')(page); await page.click('.card[data-i="2"]'); await page.keyboard.press('Space'); },
  });
  await shot('settings', { steps: async (page) => { await page.click('.gear'); await page.waitForTimeout(300); } });
  await shot('settings-en', { locale: 'en-US', colorScheme: 'light', steps: async (page) => { await page.click('.gear'); await page.waitForTimeout(300); } });
  await shot('empty', { steps: search('gibtesnicht') });
  await shot('facets-en', {
    locale: 'en-US',
    colorScheme: 'light',
    steps: async (page) => {
      await page.click('.facet[data-kind="2"]');
      await page.click('.chipbtn[data-date="1y"]');
      await page.click('.card[data-i="0"]');
    },
  });
  // The first moments before the core has answered: no places known yet, nothing found yet.
  {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 }, colorScheme: 'dark', locale: 'de-DE' });
    const page = await context.newPage();
    const hold = new Promise(() => {});
    await page.route('**/api/status', () => hold);
    await page.route('**/api/search', () => hold);
    await page.goto(server.url);
    await page.waitForSelector('.empty');
    await page.waitForTimeout(400);
    const file = path.join(out, 'loading.png');
    await page.screenshot({ path: file });
    console.log(file);
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
}
