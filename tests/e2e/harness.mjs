// Starts `zelvo --serve` on a generated folder tree with its own HOME and XDG folders (the
// user's real settings are never touched) and opens the page in Debian's Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { makeTree } from './fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export function zelvoBinary() {
  const candidates = [process.env.ZELVO_BIN, path.join(repo, 'build', 'src', 'app', 'zelvo'), path.join(repo, 'build', 'zelvo')];
  for (const c of candidates) if (c && fs.existsSync(c)) return c;
  throw new Error('zelvo binary not found; build it (scripts/setup.sh) or set ZELVO_BIN');
}

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// One running server over its own tree. tree options go to makeTree.
export async function startServer({ tree = {}, env = {} } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-'));
  const home = path.join(base, 'home');
  fs.mkdirSync(home, { recursive: true });
  const made = makeTree(home, tree);
  const xdg = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(base, 'config'),
    XDG_CACHE_HOME: path.join(base, 'cache'),
    XDG_DATA_HOME: path.join(base, 'data'),
    XDG_STATE_HOME: path.join(base, 'state'),
  };
  const proc = spawn(zelvoBinary(), ['--serve'], {
    env: { ...process.env, ...xdg, LANG: 'C.UTF-8', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('zelvo --serve printed no URL\n' + stderr)), 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); resolve(out.slice(0, nl).trim()); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('zelvo --serve exited with ' + code + '\n' + stderr)); });
  });
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('token');
  const server = {
    url, origin, token, home, base, made, proc,
    stderr: () => stderr,
    // A command straight to the core, as the page would send it.
    async call(cmd, args = {}) {
      const r = await fetch(origin + '/api/' + cmd, {
        method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
        body: JSON.stringify(args),
      });
      const body = await r.json();
      if (!r.ok) throw new Error(String(body));
      return body;
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await new Promise((res) => { const t = setTimeout(() => { proc.kill('SIGKILL'); res(); }, 5000); proc.on('exit', () => { clearTimeout(t); res(); }); });
      }
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
  // Ready once every enabled root has been read.
  await waitFor(async () => {
    const rows = await server.call('status');
    return rows.some((r) => r.enabled && r.count > 0) &&
      rows.every((r) => !r.enabled || !r.online || (!r.scanning && (r.count > 0 || r.scannedAt > 0)));
  }, 30000, 'roots indexed');
  return server;
}

export async function waitFor(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A fresh page (fresh local storage) that records every command the page sends.
export async function openPage(browser, server, { locale = 'de-DE', colorScheme = 'dark', viewport = { width: 1180, height: 760 }, storage } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  if (storage) {
    await context.addInitScript((s) => {
      if (sessionStorage.getItem('zelvo-test-seeded')) return;
      sessionStorage.setItem('zelvo-test-seeded', '1');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const sent = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/api/') && req.method() === 'POST') {
      let args = null;
      try { args = JSON.parse(req.postData() || 'null'); } catch { /* not JSON */ }
      sent.push({ cmd: u.pathname.slice(5), args, at: Date.now() });
    }
  });
  await page.goto(server.url);
  await page.waitForSelector('.card, .row, .empty');
  await waitFor(() => sent.some((s) => s.cmd === 'status'), 5000, 'status sent');
  // searches(): one request per search; the follow-up that fetches the rest of the hits (the same
  // request with the full limit) is left out, requests() has them all.
  const requests = () => sent.filter((s) => s.cmd === 'search').map((s) => s.args.req);
  const rest = (r, before) => before && r.limit > before.limit &&
    JSON.stringify({ ...r, limit: 0 }) === JSON.stringify({ ...before, limit: 0 });
  return { context, page, sent, errors, requests, searches: () => requests().filter((r, i, all) => !rest(r, all[i - 1])) };
}

// The result of the page's last applied search, as the core sent it.
export function lastResponse(page) {
  return new Promise((resolve) => {
    const on = async (res) => {
      if (new URL(res.url()).pathname === '/api/search') { page.off('response', on); resolve(await res.json()); }
    };
    page.on('response', on);
  });
}
