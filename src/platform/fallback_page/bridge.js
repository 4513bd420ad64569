// One bridge for both faces: the desktop window's script message handler, or HTTP + SSE.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
  const desktop = !!handler;
  const listeners = new Map();
  let source = null;
  function deliver(name, payload) { (listeners.get(name) || []).forEach(fn => fn(payload)); }
  window.__zelvoEvent = deliver;
  async function call(cmd, args = {}) {
    if (desktop) return JSON.parse(await handler.postMessage({ cmd, args }));
    const r = await fetch('/api/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                           body: JSON.stringify(args) });
    const v = await r.json();
    if (!r.ok) throw v;
    return v;
  }
  function on(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, []);
      if (!desktop) {
        source = source || new EventSource('/api/events');
        source.addEventListener(name, e => deliver(name, JSON.parse(e.data)));
      }
    }
    listeners.get(name).push(fn);
  }
  function thumbUrl(path, s, m) {
    const q = encodeURIComponent(path) + '?s=' + s + '&m=' + m;
    return desktop ? 'thumb://localhost/' + q : '/thumb/' + q;
  }
  window.zelvo = { call, on, thumbUrl, desktop };
})();
