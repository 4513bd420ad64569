// The page's only way to the core. Two faces:
// - desktop: the web view's script message handler "zelvo" answers each posted command with a
//   promise of the result's JSON text; events arrive as calls of window.__zelvoEvent(name,
//   payload); images come from the "thumb" scheme;
// - browser (`zelvo --serve`): POST /api/NAME with the argument object, events from an
//   EventSource on /api/events, images from /thumb/….
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
export const desktop = !!handler;

// Error texts reach callers as plain strings.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// What call() throws when the request never reached the server (it is gone or restarting).
const CONNECTION_LOST = 'Keine Verbindung zu Zelvo';
export const isConnectionLost = (e) => e === CONNECTION_LOST;

export async function call(cmd, args = {}) {
  if (handler) {
    let text;
    try { text = await handler.postMessage({ cmd, args }); } catch (e) { throw errorText(e); }
    return JSON.parse(text);
  }
  let res;
  try {
    res = await fetch('/api/' + encodeURIComponent(cmd), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch { throw CONNECTION_LOST; }
  let body = null;
  try { body = await res.json(); } catch { /* not JSON: handled below */ }
  if (res.ok) return body;
  throw typeof body === 'string' ? body : 'HTTP ' + res.status;
}

const listeners = new Map();
let source = null;

function deliver(name, payload) {
  for (const fn of listeners.get(name) || []) {
    try { fn(payload); } catch (e) { console.error(e); }
  }
}

// The desktop face calls this from the core's side.
window.__zelvoEvent = (name, payload) => deliver(name, payload);

export function listen(name, fn) {
  if (!listeners.has(name)) {
    listeners.set(name, []);
    if (!desktop) {
      if (!source) source = new EventSource('/api/events', { withCredentials: true });
      source.addEventListener(name, (ev) => {
        let payload = null;
        try { payload = JSON.parse(ev.data); } catch { return; }
        deliver(name, payload);
      });
    }
  }
  listeners.get(name).push(fn);
}

export function thumbUrl(path, size, mtime) {
  const tail = encodeURIComponent(path) + '?s=' + size + '&m=' + mtime;
  return desktop ? 'thumb://localhost/' + tail : '/thumb/' + tail;
}
