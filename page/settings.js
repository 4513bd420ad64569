// The settings dialog: places, the file-manager action, hotkeys and hints.
import { call } from './bridge.js';
import { h, spinner } from './dom.js';
import { t, cap, fmtNum, relTime, getLang } from './i18n.js';
import { accelerator } from './platform.js';
import { state, displayPath } from './state.js';

const S = { hotkeys: ['', ''], action: 'unknown', picker: null, pickerEl: null, configPath: '', keys: null, autostart: null, desktopSearch: null, fms: [], recEl: null };

export async function openSettings(A) {
  A.noteFocus();
  state.settingsOpen = true;
  S.hotkeys = ['', ''];
  S.action = 'unknown';
  S.picker = null;
  S.pickerEl = null;
  A.renderOverlays();
  // The dialog takes the focus: typing goes nowhere behind it.
  document.querySelector('.modal .dialog').focus();
  call('config_path', {}).then((p) => {
    if (typeof p === 'string' && p !== S.configPath) { S.configPath = p; A.renderOverlays(); }
  }, () => {});
  call('hotkey', {}).then((pair) => {
    if (Array.isArray(pair)) { S.hotkeys = [String(pair[0] || ''), String(pair[1] || '')]; A.renderOverlays(); }
  }, () => {});
  S.keys = null;
  S.recEl = null;
  S.autostart = null;
  S.desktopSearch = null;
  S.fms = [];
  loadDesktop(A);
  call('finder_action_installed', {}).then((yes) => {
    if (S.action === 'unknown') { S.action = yes ? 'yes' : 'no'; A.renderOverlays(); }
  }, () => {});
}

// How the global shortcuts, the login start and the file managers' actions stand on this desktop.
function loadDesktop(A) {
  call('shortcut_state', {}).then((st) => { S.keys = st; A.renderOverlays(); }, () => {});
  call('autostart', {}).then((on) => { S.autostart = !!on; A.renderOverlays(); }, () => {});
  call('desktop_search', {}).then((on) => { S.desktopSearch = !!on; A.renderOverlays(); }, () => {});
  call('file_managers', {}).then((list) => { S.fms = Array.isArray(list) ? list : []; A.renderOverlays(); }, () => {});
}

function shortcutLines(A, lang) {
  const k = S.keys;
  if (!k) return [];
  const key = (text) => keycap(accelerator(text, t('Leertaste'), lang));
  const use = (hotkey, release) => call('install_shortcut', { hotkey, release }).then(
    (st) => { S.keys = st; S.recEl = null; A.renderOverlays(); }, (e) => { S.keys = { ...k, failed: String(e && e.message || e) }; A.renderOverlays(); });
  const lines = [];
  if (k.method === 'gnome') {
    if (k.installed) lines.push(h('p.ok', null, t('Als GNOME-Tastenkürzel eingerichtet ✓'), ' ', key(k.hotkey)));
    // A key the user bound to the command in GNOME's own settings: Zelvo leaves it as it is.
    else if (k.userShortcut) lines.push(h('p.ok', null, t('Eigenes GNOME-Tastenkürzel in Gebrauch:'), ' ', key(k.userShortcut.hotkey)));
    else if (k.takenBy) {
      lines.push(h('p.warn', null, key(k.hotkey), ' ', t('gehört in GNOME schon „{key}“.', { key: k.takenBy.key })));
      lines.push(h('div.row', null,
        k.suggestion ? h('button.primary', { type: 'button', onclick: () => use(k.suggestion, false) },
          t('Stattdessen {key} verwenden', { key: accelerator(k.suggestion, t('Leertaste'), lang) })) : null,
        h('button.btn', { type: 'button', onclick: () => use(k.hotkey, true) }, t('GNOME-Kürzel freigeben'))));
    } else {
      lines.push(h('div.row', null, h('button.primary', { type: 'button', onclick: () => use(k.hotkey, false) },
        t('Als GNOME-Tastenkürzel einrichten'))));
    }
    if (k.released) {
      lines.push(h('div.row', null, h('button.btn', {
        type: 'button',
        onclick: () => call('restore_gnome_binding', {}).then((st) => { S.keys = st; A.renderOverlays(); }, () => {}),
      }, t('GNOME-Kürzel wiederherstellen'))));
    }
  } else if (k.method === 'none' || (k.errors || []).some((e) => e)) {
    lines.push(h('p.warn', null, t('Globale Tastenkürzel sind hier nicht verfügbar. Diesen Befehl in den Einstellungen der Arbeitsumgebung auf eine Taste legen:')));
    lines.push(h('p', null, h('code', null, k.command)));
  }
  if (k.failed) lines.push(h('p.warn.danger', null, k.failed));
  return lines;
}

// The window shortcut as the keys pressed in the field: modifiers plus one key, by the key's
// place (e.code), so that Shift or the layout does not change the name the core parses.
function comboOf(e) {
  if (['Control', 'Alt', 'Shift', 'Meta', 'Super', 'OS', 'AltGraph'].includes(e.key)) return null;
  const code = e.code || '';
  const key = code.startsWith('Key') ? code.slice(3) : code.startsWith('Digit') ? code.slice(5) : code;
  if (!key || key === 'Unidentified') return null;
  const mods = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter(Boolean);
  return mods.length ? [...mods, key].join('+') : '';
}

// A field that records a key combination and a button that makes it the window shortcut. Kept
// across renders (the dialog redraws as places report progress) so that it keeps the focus.
function hotkeyRecorder(A, lang) {
  if (S.recEl) return S.recEl;
  let text = '';
  const show = (s) => accelerator(s, t('Leertaste'), lang);
  const field = h('input.hotkeyrec', {
    type: 'text', id: 'hotkey-rec', readOnly: true, spellcheck: false,
    value: show(S.keys.userShortcut && !S.keys.installed ? S.keys.userShortcut.hotkey : S.keys.hotkey),
    placeholder: t('Tasten drücken …'), 'aria-describedby': 'hotkey-msg',
  });
  const msg = h('p.warn.danger', { id: 'hotkey-msg', role: 'alert', hidden: true });
  const apply = h('button.primary', { type: 'button', disabled: true }, t('Übernehmen'));
  const say = (s) => { msg.textContent = s; msg.hidden = !s; };
  field.addEventListener('keydown', (e) => {
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
    if (plain && (e.key === 'Tab' || e.key === 'Escape')) return;  // focus moves, the dialog closes
    e.preventDefault();
    e.stopPropagation();
    if (plain && e.key === 'Enter') { if (!apply.disabled) apply.click(); return; }
    const combo = comboOf(e);
    if (combo === null) return;  // a modifier alone: wait for the key
    if (combo === '') { say(t('Bitte mit Strg, Alt, Umschalt oder Super zusammen drücken.')); return; }
    text = combo;
    field.value = show(combo);
    apply.disabled = combo === S.keys.hotkey;
    say('');
  });
  apply.addEventListener('click', () => {
    if (!text) return;
    apply.disabled = true;
    call('set_hotkey', { hotkey: text }).then((st) => {
      S.keys = st;
      S.hotkeys[0] = st.hotkey;
      S.recEl = null;
      A.renderOverlays();
    }, (e) => { say(String(e && e.message || e)); apply.disabled = false; field.focus(); });
  });
  S.recEl = h('div.hotkeyedit', null,
    h('div.row', null, h('label', { for: 'hotkey-rec' }, t('Fenster hervorholen mit')), field, apply), msg);
  return S.recEl;
}

function desktopSection(A, lang) {
  const setAuto = () => call('set_autostart', { enabled: !S.autostart }).then(() => loadDesktop(A), () => {});
  const present = S.fms.filter((f) => f.present).map((f) => f.name);
  const installed = S.fms.some((f) => f.installed);
  return h('section', null,
    h('h3', null, t('Tastenkürzel und Start')),
    ...shortcutLines(A, lang),
    S.keys && S.keys.method !== 'none' ? hotkeyRecorder(A, lang) : null,
    S.autostart === null ? null : h('div.row', null,
      h('button.switch' + (S.autostart ? '.on' : ''), {
        type: 'button', role: 'switch', 'aria-checked': String(S.autostart), 'aria-label': t('Beim Anmelden starten'),
        onclick: setAuto,
      }, h('span.knob')),
      h('span', null, t('Beim Anmelden starten (ohne Fenster, mit Tastenkürzel hervorholen)'))),
    S.desktopSearch === null ? null : h('div.row', null,
      h('button.switch' + (S.desktopSearch ? '.on' : ''), {
        type: 'button', role: 'switch', 'aria-checked': String(S.desktopSearch), 'aria-label': t('In der Desktop-Suche anzeigen'),
        onclick: () => call('set_desktop_search', { enabled: !S.desktopSearch }).then(() => loadDesktop(A), () => {}),
      }, h('span.knob')),
      h('span', null, t('In der Desktop-Suche anzeigen (GNOME-Übersicht, KRunner)'))),
    S.fms.length === 0 ? null : h('p.note', null,
      present.length ? t('Dateimanager: {list}', { list: present.join(', ') }) : t('Kein Dateimanager gefunden'),
      installed ? h('button.btn', { type: 'button', onclick: () => call('remove_finder_action', {}).then(() => { S.action = 'no'; loadDesktop(A); }, () => {}) },
        t('Aktionen entfernen')) : null));
}

// Where config.json lives, as the core reports it (XDG_CONFIG_HOME may move it).
function configPath() {
  return displayPath(S.configPath || (state.home || '~') + '/.config/zelvo/config.json');
}

const keycap = (text) => h('kbd', null, text);

function rootRow(r) {
  const off = !r.enabled;
  const remote = r.path.startsWith('//');
  const sw = h('button.switch' + (r.enabled ? '.on' : ''), {
    type: 'button', role: 'switch', 'aria-checked': String(!!r.enabled),
    title: t(r.enabled ? 'Ausschalten' : 'Einschalten'), 'aria-label': t(r.enabled ? 'Ausschalten' : 'Einschalten'),
    onclick: () => call('set_root_enabled', { path: r.path, enabled: !r.enabled }).catch(() => {}),
  }, h('span.knob'));
  const stateText = r.scanning
    ? h('div.rstate', null, spinner(), fmtNum(Number(r.progress) || 0))
    : h('div.rstate.two', null, h('div', null, t('{n} Einträge', { n: fmtNum(Number(r.count) || 0) })),
      h('div', null, r.scannedAt > 0 ? t('Stand {ago}', { ago: relTime(r.scannedAt) }) : t('noch nicht eingelesen')));
  return h('div.rootrow' + (off ? '.disabled' : ''), { 'data-root': r.path },
    sw,
    h('div.rlabel', null,
      h('div', null, h('span.rname', null, r.label || r.path),
        r.network ? h('span.tag', null, t('Netzwerk')) : null,
        r.problem ? h('span.tag.gone', null, t(r.problem))
          : r.responding === false ? h('span.tag.gone', null, t('antwortet nicht'))
          : !r.online ? h('span.tag.gone', null, t('getrennt')) : null,
        r.incomplete ? h('span.tag.gone', { title: t('Der Ort ging beim Einlesen verloren. Der bisherige Stand bleibt, bis er wieder erreichbar ist.') },
          t('Letztes Einlesen unvollständig')) : null),
      h('div.rpath', { title: r.path }, displayPath(r.path))),
    stateText,
    // A place copied from a file server is read there; its server keeps the copy current.
    h('button.small', {
      type: 'button', title: t(remote ? 'Vom Server aktuell gehalten' : 'Neu einlesen'), 'aria-label': t('Neu einlesen'),
      disabled: remote || !r.enabled || !r.online || !!r.scanning,
      onclick: () => call('rescan', { path: r.path }).catch(() => {}),
    }, '↻'),
    r.auto ? null : h('button.small', {
      type: 'button', title: t('Entfernen'), 'aria-label': t('Entfernen'),
      onclick: () => call('remove_root', { path: r.path }).catch(() => {}),
    }, '✕'));
}

async function addFolder(A) {
  const title = t('Ordner oder Laufwerk durchsuchbar machen');
  let picked;
  try {
    picked = await call('pick_folder', { title });
  } catch {
    // No native picker (the browser face): ask for the path in the page.
    S.picker = { title, value: state.home ? state.home + '/' : '' };
    A.renderOverlays();
    return;
  }
  if (typeof picked === 'string' && picked !== '') call('add_root', { path: picked }).catch(() => {});
}

// A file server's places (`zelvo share --pair NAME` prints the line there): the line is pasted
// into the same dialog as a typed folder.
function addServer(A) {
  S.picker = { title: t('Server hinzufügen'), value: '', kind: 'server' };
  A.renderOverlays();
}

// Why a typed folder path cannot become a place, or '' when it can.
async function folderProblem(path) {
  if (!path.startsWith('/')) return t('Bitte den ganzen Pfad angeben, beginnend mit /.');
  let info = null;
  try { info = await call('file_info', { path }); } catch { /* treated as missing */ }
  if (!info || !info.exists) return t('Diesen Ordner gibt es nicht.');
  if (!info.isDir) return t('Das ist eine Datei, kein Ordner.');
  return '';
}

function pickerDialog(A) {
  if (S.pickerEl) return S.pickerEl;
  const field = h('input.pathfield', {
    type: 'text', value: S.picker.value, spellcheck: false, 'aria-label': S.picker.title, 'aria-describedby': 'pickermsg',
  });
  const msg = h('p.warn.danger', { id: 'pickermsg', role: 'alert', hidden: true });
  const close = () => {
    S.picker = null;
    S.pickerEl = null;
    A.renderOverlays();
  };
  // Only an existing folder given by its whole path is added; otherwise the field keeps the
  // text and says why.
  const server = S.picker.kind === 'server';
  const done = async (ok) => {
    if (!ok) { close(); return; }
    const path = field.value.trim();
    let why = '';
    if (server) {
      try { await call('add_server', { line: path }); } catch (e) { why = (e && e.message) || String(e); }
    } else {
      why = await folderProblem(path);
    }
    if (!S.picker) return;
    if (why) {
      msg.textContent = why;
      msg.hidden = false;
      field.setAttribute('aria-invalid', 'true');
      field.focus();
      return;
    }
    close();
    if (!server) call('add_root', { path }).catch(() => {});
  };
  field.addEventListener('input', () => { S.picker.value = field.value; msg.hidden = true; field.removeAttribute('aria-invalid'); });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); done(true); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(false); }
  });
  const box = h('div.picker', { role: 'dialog', 'aria-modal': 'true', 'aria-label': S.picker.title, tabIndex: -1 },
    h('h3', null, S.picker.title),
    server ? h('p.note', null, t('Die Zeile einfügen, die „zelvo share --pair NAME“ auf dem Server ausgibt.')) : null,
    field,
    msg,
    h('div.row', null,
      h('button.btn', { type: 'button', onclick: () => done(false) }, t('Abbrechen')),
      h('button.primary', { type: 'button', onclick: () => done(true) }, t('Hinzufügen'))));
  requestAnimationFrame(() => { field.focus(); field.setSelectionRange(field.value.length, field.value.length); });
  S.pickerEl = box;
  return box;
}

export function renderSettings(A) {
  const lang = getLang();
  const install = () => call('install_finder_action', {}).then(
    () => { S.action = 'done'; loadDesktop(A); },
    () => { S.action = 'error'; A.renderOverlays(); });
  const actionLine = S.action === 'done'
    ? h('p.ok', null, t('Eingerichtet ✓ – falls der Eintrag fehlt: einmal Finder neu starten (⌥-Rechtsklick aufs Finder-Symbol im Dock → Neu starten).'))
    : S.action === 'error' ? h('p.warn.danger', null, t('Einrichten hat nicht geklappt.')) : null;
  // A key of the user's own in GNOME is the one that brings the window up.
  const own = S.keys && S.keys.userShortcut && !S.keys.installed ? S.keys.userShortcut.hotkey : '';
  const hk = [own || S.hotkeys[0], S.hotkeys[1]].map((a) => accelerator(a, t('Leertaste'), lang));
  const dialog = h('div.dialog', { role: 'dialog', 'aria-modal': 'true', 'aria-label': t('Einstellungen'), tabIndex: -1 },
    h('div.dhead', null, h('h2', null, t('Einstellungen')),
      h('button.x', { type: 'button', 'aria-label': t('Schließen'), title: t('Schließen'), onclick: () => A.closeSettings() }, '×')),
    h('section', null,
      h('h3', null, t('Orte')),
      h('p.note', null, t('Diese Orte kennt Zelvo. Netzlaufwerke werden automatisch erkannt, sobald sie verbunden sind – und bleiben auch getrennt durchsuchbar (mit dem zuletzt bekannten Stand und den Vorschaubildern).')),
      h('div.rootlist', null, state.roots.map(rootRow)),
      h('div.row', null,
        h('button.primary', { type: 'button', onclick: () => addFolder(A) }, t('Ordner hinzufügen …')),
        h('button.btn', { type: 'button', onclick: () => addServer(A) }, t('Server hinzufügen …')),
        h('button.btn', { type: 'button', onclick: () => call('rescan', { path: null }).catch(() => {}) }, t('Alles neu einlesen')))),
    h('section', null,
      h('h3', null, t('Suche')),
      h('div.rootrow', null,
        h('button.switch' + (state.ignoreAccents ? '.on' : ''), {
          type: 'button', role: 'switch', id: 'ignore-accents', 'aria-checked': String(state.ignoreAccents),
          'aria-label': t('Akzente ignorieren'), onclick: () => A.setIgnoreAccents(!state.ignoreAccents),
        }, h('span.knob')),
        h('label.rlabel', { for: 'ignore-accents' },
          h('div', null, t('Akzente ignorieren')),
          h('div.rpath', null, t('„muller“ findet auch „Müller“, „cafe“ auch „café“'))))),
    h('section', null,
      h('h3', null, t('Finder')),
      h('div.box', null,
        h('div.boxtext', null,
          h('b', null, t('Rechtsklick → „Mit Zelvo suchen“')),
          h('p', null, t('Rechtsklick auf einen Ordner im Finder (unter „Schnellaktionen“ bzw. „Dienste“) – Zelvo öffnet sich und sucht nur darin. Funktioniert auch per „Öffnen mit → Zelvo“ oder einen Ordner aufs Zelvo-Symbol im Dock ziehen.')),
          actionLine),
        h('button.btn', { type: 'button', onclick: install }, t(S.action === 'yes' || S.action === 'done' ? 'Neu einrichten' : 'Einrichten')))),
    desktopSection(A, lang),
    h('div.hints', null,
      h('p', null, h('b', null, t('Hervorholen:')), ' ', keycap(hk[0]), ' ', t('von überall'), ' · ',
        h('b', null, t('In der Finder-Auswahl suchen:')), ' ', keycap(hk[1]), ' ', t('von überall, in Zelvo'), ' ', keycap(cap('⇧⌘F'))),
      h('p', null, t('Tipp: Wer Zelvo statt Spotlight auf ⌘ Leertaste legen möchte, schaltet das Spotlight-Kürzel in den Systemeinstellungen → Tastatur → Tastaturkurzbefehle → Spotlight aus und trägt in der Datei'),
        ' ', h('code', null, configPath()), ' ', t('bei'), ' ', h('code', null, '"hotkey"'), ' ', t('den Wert'), ' ',
        h('code', null, '"Super+Space"'), lang === 'en' ? '' : ' ', t('ein.')),
      h('p', null, t('Suche: mehrere Wörter = alle müssen vorkommen (auch im Ordnerpfad)'), ' · ', h('code', null, '*.pdf'), ' ',
        t('oder'), ' ', h('code', null, '.indd'), ' = ', t('nur diese Endung'))));
  const layer = h('div.modal', null, dialog, S.picker ? h('div.pickerwrap', null, pickerDialog(A)) : null);
  layer.addEventListener('mousedown', (e) => {
    if (e.target === layer) A.closeSettings();
    else if (e.target.classList.contains('pickerwrap')) closePicker(A);
  });
  return layer;
}

export const pickerOpen = () => S.picker !== null;
export function closePicker(A) { S.picker = null; S.pickerEl = null; A.renderOverlays(); }
