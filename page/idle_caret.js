// The search field's caret at rest. The window's web view repaints for a focused field's caret
// many times a second (a caret that does not blink costs more, a transparent one as much), and
// that was most of what a visible, untouched window cost. So after a quiet spell the field gives
// up the focus — no caret, nothing to paint — and takes it back, with its selection, as soon as
// a key is pressed (before the key lands, so it is typed into the field), the pointer moves over
// the page or the window gets the focus again. While resting, `box` (the field's frame) carries
// the class "resting" so that it keeps its focused look; a class on the frame rather than a
// `:has()` rule, which made every edit of the field restyle more in the window's web view.

const EVENTS = ['keydown', 'pointermove', 'pointerdown', 'wheel'];

export function restCaretWhenIdle(field, box = field, quietMs = 4000) {
  let timer = 0;
  let resting = null;  // the selection to give back, while resting

  const rest = () => {
    timer = 0;
    if (document.activeElement !== field) return;
    resting = [field.selectionStart, field.selectionEnd, field.selectionDirection];
    box.classList.add('resting');
    field.blur();
  };
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(rest, quietMs);
  };
  const wake = () => {
    if (resting) {
      const sel = resting;
      resting = null;
      box.classList.remove('resting');
      // Only when nothing else took the focus meanwhile (a dialog, a click on a control).
      const at = document.activeElement;
      if (!at || at === document.body) {
        field.focus({ preventScroll: true });
        if (sel[0] !== null) field.setSelectionRange(sel[0], sel[1], sel[2] || 'none');
      }
    }
    if (document.activeElement === field) arm();
  };

  field.addEventListener('focus', () => {
    resting = null;
    box.classList.remove('resting');
    arm();
  });
  // Capture on the window: before the page's own key handling looks at where the focus is.
  for (const type of EVENTS) window.addEventListener(type, wake, { capture: true, passive: true });
  window.addEventListener('focus', wake);
  if (document.activeElement === field) arm();
}
