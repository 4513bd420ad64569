// The settings dialog against a server of its own (these tests change the places).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor } from './harness.mjs';

let server, browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const row = (p) => `.rootrow[data-root="${p}"]`;

describe('settings and places', () => {
  it('shows places, hotkeys as key caps and the hints', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.click('.gear');
      await page.waitForSelector(row(server.home));
      assert.match(await page.textContent(row(server.home) + ' .rstate'), /^[\d.]+ EinträgeStand (gerade eben|vor \d+ Min\.)$/);
      assert.equal(await page.textContent(row(server.home) + ' .rpath'), '~');
      await waitFor(async () => (await page.$$eval('.hints kbd', (k) => k.map((x) => x.textContent))).join('|') === 'Alt+Leertaste|Alt+⇧+Leertaste|Strg+⇧+F');
      const hints = (await page.textContent('.hints')).replace(/\s+/g, ' ');
      assert.match(hints, /In der Dateimanager-Auswahl suchen:/);
      // The real settings file, as the core has it (XDG_CONFIG_HOME is outside the home folder here).
      assert.ok(hints.includes(server.base + '/config/zelvo/config.json bei "hotkey" den Wert "Super+Space" ein.'), hints);
      // Escape closes the dialog; while it is open other keys do nothing.
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.modal'), null);
      await page.click('button[title="English"]');
      await page.click('.gear');
      await waitFor(async () => (await page.$$eval('.hints kbd', (k) => k.map((x) => x.textContent))).join('|') === 'Alt+Space|Alt+⇧+Space|Ctrl+⇧+F');
      assert.match((await page.textContent('.hints')).replace(/\s+/g, ' '), /set "hotkey" to "Super\+Space"\.(?!\s)/);
    } finally { await p.context.close(); }
  });

  it('switch, re-index, add in the in-page picker, remove', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.click('.gear');
      const home = row(server.home);
      await page.click(home + ' .switch');
      await waitFor(() => p.sent.some((s) => s.cmd === 'set_root_enabled' && s.args.path === server.home && s.args.enabled === false));
      await page.waitForSelector(home + '.disabled');
      assert.equal(await page.getAttribute(home + ' .switch', 'title'), 'Einschalten');
      assert.equal(await page.isDisabled(home + ' button[title="Neu einlesen"]'), true);
      await page.click(home + ' .switch');
      await page.waitForSelector(home + ':not(.disabled)');

      await page.click('text=Alles neu einlesen');
      await waitFor(() => p.sent.some((s) => s.cmd === 'rescan' && s.args.path === null));

      const extra = path.join(server.base, 'Extra Ordner');
      fs.mkdirSync(extra);
      fs.writeFileSync(path.join(extra, 'extra-datei.txt'), 'x');
      await page.click('text=Ordner hinzufügen …');
      await page.waitForSelector('.picker');
      assert.equal(await page.textContent('.picker h3'), 'Ordner oder Laufwerk durchsuchbar machen');
      await page.fill('.pathfield', extra);
      // A status event redraws the dialog while the path is being typed: the field keeps the focus.
      await page.evaluate(async () => {
        const r = await fetch('/api/status', {
          method: 'POST', body: '{}',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + sessionStorage.getItem('zelvo-token') },
        });
        window.__zelvoEvent('status', await r.json());
      });
      await page.keyboard.press('Enter');
      await waitFor(() => p.sent.some((s) => s.cmd === 'add_root' && s.args.path === extra));
      await page.waitForSelector(row(extra));
      await waitFor(async () => /1 Einträge/.test(await page.textContent(row(extra) + ' .rstate')), 10000, 'extra indexed');
      await page.click(row(extra) + ' button[title="Neu einlesen"]');
      await waitFor(() => p.sent.some((s) => s.cmd === 'rescan' && s.args.path === extra));
      await page.waitForSelector(row(extra) + ' button[title="Neu einlesen"]:not([disabled])', { timeout: 10000 });
      await page.click(row(extra) + ' button[title="Entfernen"]');
      await page.waitForSelector(row(extra), { state: 'detached' });

      // A cancelled picker adds nothing.
      const adds = p.sent.filter((s) => s.cmd === 'add_root').length;
      await page.click('text=Ordner hinzufügen …');
      await page.waitForSelector('.picker');
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.picker'), null);
      assert.equal(await page.isVisible('.dialog'), true);
      assert.equal(p.sent.filter((s) => s.cmd === 'add_root').length, adds);

      // "Server hinzufügen": a damaged line is refused in the dialog, which stays open and says why.
      await page.click('text=Server hinzufügen …');
      await page.waitForSelector('.picker');
      assert.equal(await page.textContent('.picker h3'), 'Server hinzufügen');
      await page.fill('.pathfield', 'zelvo-remote:nas@127.0.0.1:1:abc');
      await page.keyboard.press('Enter');
      await waitFor(() => p.sent.some((s) => s.cmd === 'add_server'));
      await page.waitForSelector('#pickermsg:not([hidden])');
      assert.match(await page.textContent('#pickermsg'), /beschädigt/);
      assert.equal(await page.inputValue('.pathfield'), 'zelvo-remote:nas@127.0.0.1:1:abc');
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.picker'), null);
    } finally { await p.context.close(); }
  });

  it('the file-manager action: "Einrichten", then "Neu einrichten" with the restart hint', async () => {
    const p = await openPage(browser, server);
    try {
      const { page } = p;
      await page.click('.gear');
      await waitFor(() => p.sent.some((s) => s.cmd === 'finder_action_installed'));
      await page.click('.box button');
      await waitFor(() => p.sent.some((s) => s.cmd === 'install_finder_action'));
      await page.waitForSelector('.box .ok');
      assert.equal(await page.textContent('.box button'), 'Neu einrichten');
      assert.match(await page.textContent('.box .ok'), /^Eingerichtet ✓/);
      await page.keyboard.press('Escape');
      await page.click('.gear');
      await waitFor(async () => (await page.textContent('.box button')) === 'Neu einrichten');
      assert.equal(await page.$('.box .ok'), null);
    } finally { await p.context.close(); }
  });

  it('records a new window shortcut: refuses a plain key and the file-manager shortcut, applies a free one', async () => {
    const p = await openPage(browser, server);
    const config = path.join(server.base, 'config/zelvo/config.json');
    try {
      const { page } = p;
      await page.click('.gear');
      const field = '#hotkey-rec';
      await page.waitForSelector(field);
      assert.equal(await page.inputValue(field), 'Alt+Leertaste');
      const apply = '.hotkeyedit button.primary';
      await page.focus(field);
      // A key without a modifier is not taken; a modifier alone waits for the key.
      await page.keyboard.press('k');
      assert.match(await page.textContent('#hotkey-msg'), /Strg, Alt, Umschalt oder Super/);
      await page.keyboard.down('Control');
      assert.equal(await page.inputValue(field), 'Alt+Leertaste');
      await page.keyboard.up('Control');
      // The file manager's shortcut is refused by the core, with its reason; the setting stays.
      await page.keyboard.press('Alt+Shift+Space');
      assert.equal(await page.inputValue(field), 'Alt+⇧+Leertaste');
      await page.click(apply);
      await waitFor(async () => /Dateimanager-Auswahl/.test(await page.textContent('#hotkey-msg')));
      assert.equal(JSON.parse(fs.readFileSync(config, 'utf8')).hotkey ?? 'Alt+Space', 'Alt+Space');
      // A free one, recorded by the key's place (Shift does not turn 5 into %), applied with Enter.
      await page.focus(field);
      await page.keyboard.press('Control+Alt+Shift+Digit5');
      assert.equal(await page.inputValue(field), 'Strg+Alt+⇧+5');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await page.$$eval('.hints kbd', (k) => k.map((x) => x.textContent)))[0] === 'Strg+Alt+⇧+5');
      assert.equal(JSON.parse(fs.readFileSync(config, 'utf8')).hotkey, 'Ctrl+Alt+Shift+5');
      assert.ok(p.sent.some((s) => s.cmd === 'set_hotkey' && s.args.hotkey === 'Ctrl+Alt+Shift+5'));
      // Escape still closes the dialog from the field.
      await page.focus(field);
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.modal'), null);
    } finally { await p.context.close(); }
  });
});
