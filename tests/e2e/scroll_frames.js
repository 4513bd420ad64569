// Frame times (ms) while area scrolls down at 40 px a frame, at most 400 frames. fling: spread
// over the whole list, every other frame also jumps ahead, so that new cards arrive each frame
// (their thumbnails are not asked for while they pass); else from the top, where cards stay in
// view long enough for their thumbnails to load as the list moves. A plain script run in the
// page by both keystroke benchmarks (Chromium's and the window's).
async function scrollFrames(area, fling) {
  area.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const times = [];
  let last = performance.now();
  const jump = fling ? Math.max(0, (area.scrollHeight - area.clientHeight) / 400 - 40) : 0;
  while (area.scrollTop + area.clientHeight < area.scrollHeight - 1 && times.length < 400) {
    area.scrollTop += 40;
    if (times.length % 2) area.scrollTop += 2 * jump;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    times.push(now - last);
    last = now;
  }
  return times;
}
