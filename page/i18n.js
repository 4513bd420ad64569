// Language, translation and the locale's number, size and date formats.
import { EN } from './strings.js';
import { platformWord, keyCaps } from './platform.js';

let lang = 'de';
let numFmt, sizeFmt1, sizeFmt0, dateFmt, dateTimeFmt;

export const getLang = () => lang;
export const locale = () => (lang === 'en' ? 'en-US' : 'de-DE');

// Formatters are made once per language: making one costs more than formatting a card.
export function setLang(l) {
  lang = l === 'en' ? 'en' : 'de';
  numFmt = new Intl.NumberFormat(locale());
  sizeFmt1 = new Intl.NumberFormat(locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  sizeFmt0 = new Intl.NumberFormat(locale(), { maximumFractionDigits: 0 });
  dateFmt = new Intl.DateTimeFormat(locale(), dateOpts(false));
  dateTimeFmt = new Intl.DateTimeFormat(locale(), dateOpts(true));
}

// Language at start: the stored choice when it is exactly "de" or "en" as JSON, else the
// browser's preferred language ("de…" → German, anything else → English).
export function pickLanguage(stored, preferred) {
  if (stored === '"de"') return 'de';
  if (stored === '"en"') return 'en';
  return String(preferred || 'en').toLowerCase().startsWith('de') ? 'de' : 'en';
}

// The text for key in the current language, with {name} placeholders filled from params.
export function t(key, params) {
  let s = platformWord(key, lang);
  if (s === undefined) {
    if (lang === 'en' && Object.prototype.hasOwnProperty.call(EN, key)) s = EN[key];
    else { const bar = key.indexOf('|'); s = bar < 0 ? key : key.slice(0, bar); }
  }
  if (params) for (const [name, value] of Object.entries(params)) s = s.split('{' + name + '}').join(String(value));
  return keyCaps(s, lang);
}

// A key cap or other glyph text, with the platform's modifier names.
export const cap = (s) => keyCaps(s, lang);

export const fmtNum = (n) => numFmt.format(n);

export function fmtSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return numFmt.format(n) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (v < 10 ? sizeFmt1 : sizeFmt0).format(v) + ' ' + units[u];
}

function dateOpts(withTime) {  // two-digit day, month as digits (de) or short name (en), full year
  const o = { day: '2-digit', month: lang === 'en' ? 'short' : '2-digit', year: 'numeric' };
  if (withTime) { o.hour = '2-digit'; o.minute = '2-digit'; }
  return o;
}

export const fmtDate = (sec) => dateFmt.format(new Date(sec * 1000));

export function fmtDateTime(sec) {
  if (!sec) return '–';
  return dateTimeFmt.format(new Date(sec * 1000));
}

export function relTime(sec, nowSec = Date.now() / 1000) {
  if (!sec) return '–';
  const age = nowSec - sec;
  if (age < 60) return t('gerade eben');
  if (age < 3600) return t('vor {n} Min.', { n: Math.floor(age / 60) });
  if (age < 86400) return t('vor {n} Std.', { n: Math.floor(age / 3600) });
  if (age < 2 * 86400) return t('gestern');
  if (age < 30 * 86400) return t('vor {n} Tagen', { n: Math.floor(age / 86400) });
  return fmtDate(sec);
}

setLang('de');
