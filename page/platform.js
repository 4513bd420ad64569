// The one place where the page adapts to the desktop it runs on. The core runs on Linux, so
// texts that name macOS things are shown with the Linux word; everything else stays as written.
export const PLATFORM = 'linux';

// German key → [German, English] shown instead on this platform. Key caps inside these texts
// are rewritten afterwards by keyCaps().
const WORDS = {
  linux: {
    'Im Finder ist nichts ausgewählt': ['Im Dateimanager ist nichts ausgewählt', 'Nothing is selected in the file manager'],
    'In Finder-Auswahl suchen (⇧⌘F, von überall ⌥⇧ Leertaste)': ['In Dateimanager-Auswahl suchen (⇧⌘F, von überall ⌥⇧ Leertaste)', 'Search in file manager selection (⇧⌘F, from anywhere ⌥⇧ Space)'],
    'Im Finder': ['Im Dateimanager', 'Show in file manager'],
    'In der Finder-Auswahl suchen:': ['In der Dateimanager-Auswahl suchen:', 'Search in file manager selection:'],
    'Rechtsklick auf einen Ordner im Finder (unter „Schnellaktionen“ bzw. „Dienste“) – Zelvo öffnet sich und sucht nur darin. Funktioniert auch per „Öffnen mit → Zelvo“ oder einen Ordner aufs Zelvo-Symbol im Dock ziehen.':
      ['Rechtsklick auf einen Ordner im Dateimanager (Nautilus: unter „Skripte“; Dolphin, Nemo, Thunar: im Kontextmenü) – Zelvo öffnet sich und sucht nur darin. Ordner öffnen weiter im Dateimanager.',
       'Right-click a folder in the file manager (Nautilus: under “Scripts”; Dolphin, Nemo, Thunar: in the context menu) – Zelvo opens and searches only inside it. Folders still open in the file manager.'],
    'Eingerichtet ✓ – falls der Eintrag fehlt: einmal Finder neu starten (⌥-Rechtsklick aufs Finder-Symbol im Dock → Neu starten).':
      ['Eingerichtet ✓ – falls der Eintrag fehlt: den Dateimanager einmal neu starten.',
       'Set up ✓ – if the menu item is missing, restart the file manager once.'],
    'Tipp: Wer Zelvo statt Spotlight auf ⌘ Leertaste legen möchte, schaltet das Spotlight-Kürzel in den Systemeinstellungen → Tastatur → Tastaturkurzbefehle → Spotlight aus und trägt in der Datei':
      ['Tipp: Wer Zelvo auf Super Leertaste legen möchte, gibt das Kürzel in den Einstellungen der Arbeitsumgebung (Tastatur → Tastenkombinationen) frei und trägt in der Datei',
       'Tip: To put Zelvo on Super Space, free that shortcut in your desktop’s settings (Keyboard → Keyboard Shortcuts), then in the file'],
    // Texts that never pass through the translation table.
    'Finder': ['Dateimanager', 'File manager'],
    'Mac': ['Lokal', 'Local'],
    // The in-page folder dialog of the browser face (no native picker there).
    'Abbrechen': ['Abbrechen', 'Cancel'],
    'Hinzufügen': ['Hinzufügen', 'Add'],
  },
};

// The platform's wording for a key, or undefined to use the translation table.
export function platformWord(key, lang) {
  const row = (WORDS[PLATFORM] || {})[key];
  return row ? row[lang === 'en' ? 1 : 0] : undefined;
}

// A run of modifier glyphs, an optional space before a spelled-out Space key, and a look at
// the character that follows.
const MODS = /([⌃⌥⇧⌘]+)( (?=Leertaste\b|Space\b))?(?=(.?))/g;

// Rewrites macOS modifier glyphs for Linux keyboards: "⇧⌘F" → "Strg+⇧+F", "⌥⇧ Leertaste" →
// "Alt+⇧+Leertaste", "⌘-Klick" → "Strg-Klick". A run of only "⇧" stays as it is (every
// keyboard has the Shift arrow).
export function keyCaps(text, lang) {
  if (PLATFORM !== 'linux' || !/[⌃⌥⌘]/.test(text)) return text;
  const ctrl = lang === 'en' ? 'Ctrl' : 'Strg';
  return text.replace(MODS, (all, run, space, next) => {
    if (!/[⌃⌥⌘]/.test(run)) return all;
    const parts = [];
    if (run.includes('⌘') || run.includes('⌃')) parts.push(ctrl);
    if (run.includes('⌥')) parts.push('Alt');
    if (run.includes('⇧')) parts.push('⇧');
    const keyFollows = space || (next !== '' && !/[\s\-,.)·]/.test(next));
    return parts.join('+') + (keyFollows ? '+' : '');
  });
}

// True when the command modifier of the page's shortcuts is held: ⌘ on a Mac, Ctrl (or Meta) here.
export function cmdKey(e) {
  return PLATFORM === 'linux' ? (e.ctrlKey || e.metaKey) : e.metaKey;
}

// Accelerator text of the global shortcuts ("Alt+Shift+Space") as key caps. The Command/Super
// modifier is the Super key on Linux, so it is shown by that name, not as Ctrl.
export function accelerator(text, spaceWord, lang) {
  const s = String(text || '');
  if (PLATFORM === 'linux') {
    return s.replace(/(Super|CommandOrControl|CommandOrCtrl|CmdOrControl|CmdOrCtrl|Command|Cmd)\+/g, 'Super+')
      .replace(/(Alt|Option)\+/g, 'Alt+')
      .replace(/Shift\+/g, '⇧+')
      .replace(/(Control|Ctrl)\+/g, lang === 'en' ? 'Ctrl+' : 'Strg+')
      .replace(/Space$/, spaceWord);
  }
  return s.replace(/(Super|Cmd|Command)\+/g, '⌘').replace(/(Alt|Option)\+/g, '⌥').replace(/Shift\+/g, '⇧')
    .replace(/(Control|Ctrl)\+/g, '⌃').replace(/Space$/, ' ' + spaceWord);
}
