// The page's pure pieces, run directly in Node: translation, formats, key caps, the histogram.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { t, setLang, pickLanguage, fmtSize, relTime, fmtNum } from '../../page/i18n.js';
import { EN } from '../../page/strings.js';
import { keyCaps, accelerator } from '../../page/platform.js';
import { yearBars, datePresets } from '../../page/sidebar.js';
import { highlightTokens, stripAccents } from '../../page/dom.js';
import { extOf } from '../../page/state.js';

describe('translation', () => {
  it('has an English text for every German text the page shows', () => {
    // Every literal t('…') in the page's modules; names of places and products read the same in
    // both languages.
    const same = new Set(['Finder', 'Mac']);
    const dir = new URL('../../page/', import.meta.url);
    const missing = [];
    for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.js'))) {
      const src = fs.readFileSync(new URL(f, dir), 'utf8');
      for (const m of src.matchAll(/\bt\(\s*'((?:\\.|[^'\\])*)'/g)) {
        const key = m[1].replace(/\\'/g, "'");
        if (!(key in EN) && !same.has(key)) missing.push(`${f}: ${key}`);
      }
    }
    assert.deepEqual(missing, []);
  });

  it('keeps placeholders in English', () => {
    for (const [k, v] of Object.entries(EN)) {
      const names = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
      assert.equal(names(v), names(k), k);
    }
  });

  it('translates with parameters, qualifiers and the German fallback', () => {
    setLang('de');
    assert.equal(t('vor {n} Min.', { n: 5 }), 'vor 5 Min.');
    assert.equal(t('Ordner|einzeln'), 'Ordner');
    assert.equal(t('Kein solcher Schlüssel'), 'Kein solcher Schlüssel');
    setLang('en');
    assert.equal(t('vor {n} Min.', { n: 5 }), '5 min ago');
    assert.equal(t('Ordner|einzeln'), 'Folder');
    assert.equal(t('Ordner'), 'Folders');
    assert.equal(t('Kein solcher Schlüssel'), 'Kein solcher Schlüssel');
    assert.equal(t('{y}: {n} Dateien', { y: 2020, n: fmtNum(1234) }), '2020: 1,234 files');
    setLang('de');
  });

  it('picks the language from the stored JSON text, else the browser language', () => {
    const cases = [['"en"', 'de-DE', 'en'], ['"de"', 'en-US', 'de'], ['de', 'fr-FR', 'en'], [null, 'de-AT', 'de'],
      [null, 'fr-FR', 'en'], [null, '', 'en'], ['"fr"', 'DE-ch', 'de']];
    for (const [stored, pref, want] of cases) assert.equal(pickLanguage(stored, pref), want, `${stored} ${pref}`);
  });
});

describe('formats', () => {
  it('sizes', () => {
    setLang('de');
    const cases = [[0, '0 B'], [1023, '1.023 B'], [1024, '1,0 KB'], [1536, '1,5 KB'], [10 * 1024, '10 KB'],
      [5 * 1024 ** 3, '5,0 GB'], [3 * 1024 ** 5, '3.072 TB']];
    for (const [n, want] of cases) assert.equal(fmtSize(n), want, String(n));
    setLang('en');
    assert.equal(fmtSize(1536), '1.5 KB');
    setLang('de');
  });

  it('relative times at their edges', () => {
    setLang('de');
    const now = 1_700_000_000;
    const cases = [[0, '–'], [now - 59, 'gerade eben'], [now - 60, 'vor 1 Min.'], [now - 3599, 'vor 59 Min.'],
      [now - 3600, 'vor 1 Std.'], [now - 86399, 'vor 23 Std.'], [now - 86400, 'gestern'], [now - 2 * 86400, 'vor 2 Tagen'],
      [now - 29 * 86400, 'vor 29 Tagen'], [now + 500, 'gerade eben']];
    for (const [sec, want] of cases) assert.equal(relTime(sec, now), want, String(now - sec));
    assert.match(relTime(now - 30 * 86400, now), /^\d\d\.\d\d\.\d{4}$/);
    setLang('en');
    assert.match(relTime(now - 30 * 86400, now), /^[A-Z][a-z]{2} \d\d, \d{4}$/);
    setLang('de');
  });

  it('extensions and highlight tokens', () => {
    assert.deepEqual(['foto.JPG', 'archive.tar.gz', '.profile', 'README', 'a.'].map(extOf), ['jpg', 'gz', '', '', '']);
    assert.deepEqual(highlightTokens(' *Logo* 2019 *.indd ext:pdf .psd .. * '), ['logo', '2019', '..']);
    // With accents ignored: the server's second fold (ẞ lower-cases to ß, İ to i + dot above).
    assert.deepEqual([...highlightTokens('Müller STRAẞE Cafe\u0301 İstanbul *.pdf', true)], ['muller', 'strasse', 'cafe', 'istanbul']);
    assert.equal(stripAccents('æøłđðħıþŧ άϊ q\u0303 が कु'), 'aeolddhitht αι q が कु');
  });
});

describe('Linux words and key caps', () => {
  it('rewrites ⌘ and ⌥, keeps ⇧ alone', () => {
    const cases = [['⇧⌘F', 'Strg+⇧+F', 'Ctrl+⇧+F'], ['⌘↵', 'Strg+↵', 'Ctrl+↵'], ['⌘Y', 'Strg+Y', 'Ctrl+Y'],
      ['Vorschau-Spalte (⌘I)', 'Vorschau-Spalte (Strg+I)', 'Vorschau-Spalte (Ctrl+I)'],
      ['· ⌘-Klick: mehrere', '· Strg-Klick: mehrere', '· Ctrl-Klick: mehrere'],
      ['(⇧⌘F, von überall ⌥⇧ Leertaste)', '(Strg+⇧+F, von überall Alt+⇧+Leertaste)', '(Ctrl+⇧+F, von überall Alt+⇧+Leertaste)'],
      ['␣', '␣', '␣'], ['⇧', '⇧', '⇧']];
    for (const [text, de, en] of cases) {
      assert.equal(keyCaps(text, 'de'), de);
      assert.equal(keyCaps(text, 'en'), en);
    }
  });

  it('shows the global shortcuts with Linux names', () => {
    const cases = [['Alt+Space', 'Alt+Leertaste'], ['Alt+Shift+Space', 'Alt+⇧+Leertaste'], ['Super+Shift+F', 'Super+⇧+F'],
      ['Cmd+Space', 'Super+Leertaste'], ['Control+Alt+K', 'Strg+Alt+K'], ['', '']];
    for (const [acc, want] of cases) assert.equal(accelerator(acc, 'Leertaste', 'de'), want);
    assert.equal(accelerator('Ctrl+Space', 'Space', 'en'), 'Ctrl+Space');
  });
});

describe('year histogram and date presets', () => {
  it('follows the bar rules', () => {
    assert.equal(yearBars([[1985, 4], [1999, 2]]), null);
    assert.equal(yearBars([]), null);
    const four = yearBars([[2019, 5], [2022, 5]]);
    assert.deepEqual(four.map((b) => [b.year, b.count, b.pct]), [[2019, 5, 100], [2020, 0, 0], [2021, 0, 0], [2022, 5, 100]]);
    const small = yearBars([[2000, 1], [2001, 100]]);
    assert.ok(Math.abs(small[0].pct - 10) < 1e-9);
    assert.equal(yearBars([[2000, 1], [2001, 10000]])[0].pct, 6);
  });

  it('computes preset bounds from now', () => {
    const now = new Date(2024, 5, 15, 23, 59, 30).getTime();
    const p = Object.fromEntries(datePresets(now).map((x) => [x.id, x]));
    const sec = Math.floor(now / 1000);
    assert.equal(p.today.from, new Date(2024, 5, 15).getTime() / 1000);
    assert.equal(p['7d'].from, sec - 7 * 86400);
    assert.equal(p.old5.to, sec - 5 * 365 * 86400);
    assert.equal(p.old5.from, null);
    assert.deepEqual(datePresets(now).map((x) => x.id), ['today', '7d', '30d', '1y', 'old1', 'old5']);
  });
});
