// The window's top where the page is it (the window on GNOME under Wayland has no title strip):
// the header row moves the window and a double click maximises it, and the buttons of the
// desktop's layout sit at its ends. Elsewhere (a window manager's frame, the browser) nothing.
import { call, desktop } from './bridge.js';
import { h } from './dom.js';
import { t } from './i18n.js';

const GLYPH = { minimize: '–', maximize: '□', close: '✕' };
const LABEL = { minimize: 'Minimieren', maximize: 'Maximieren', close: 'Schließen' };

// Only the header's own empty space moves the window, never its fields and buttons.
const isEmptySpace = (e, bar) => e.target === bar || e.target.classList.contains('tbtns');

export async function frameWindow(bar) {
  if (!desktop) return;
  let frame;
  try { frame = await call('window_frame', {}); } catch { return; }
  if (!frame || !frame.buttons) return;
  const buttons = (names) => h('div.wbtns', null, names.map((name) => h('button.wb.' + name, {
    type: 'button', title: t(LABEL[name]), 'aria-label': t(LABEL[name]),
    onclick: () => call('window_button', { button: name }).catch(() => {}),
  }, GLYPH[name])));
  if (frame.buttons.left.length) bar.prepend(buttons(frame.buttons.left));
  if (frame.buttons.right.length) bar.append(buttons(frame.buttons.right));
  bar.classList.add('framed');
  bar.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && isEmptySpace(e, bar)) call('window_move', {}).catch(() => {});
  });
  bar.addEventListener('dblclick', (e) => {
    if (isEmptySpace(e, bar)) call('window_button', { button: 'maximize' }).catch(() => {});
  });
}
