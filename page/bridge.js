// The page's only way to the core. Two faces:
// - desktop: the web view's script message handler "zelvo" answers each posted command with a
//   promise of the result's JSON text; events arrive as calls of window.__zelvoEvent(name,
//   payload); images come from the "thumb" scheme;
// - browser (`zelvo --serve`): POST /api/NAME with the argument object, events from an
//   EventSource on /api/events, images from /thumb/…. The per-run token comes in the page's
//   address once; it is taken out of the address bar and history at once, kept in this tab's
//   sessionStorage for reloads, and sent as "Authorization: Bearer" (commands) or as the "token"
//   parameter (images and the event stream, which cannot carry headers). Never a cookie: cookies
//   ignore ports, so every other server on 127.0.0.1 would receive it.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
export const desktop = !!handler;

function takeToken() {
  if (handler) return '';
  let token = '';
  try {
    const url = new URL(location.href);
    token = url.searchParams.get('token') || '';
    if (token) {
      url.searchParams.delete('token');
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
      sessionStorage.setItem('zelvo-token', token);
    } else {
      token = sessionStorage.getItem('zelvo-token') || '';
    }
  } catch { /* no storage: this load's token only */ }
  return token;
}
const token = takeToken();
// One id per page load: a newer search from this page abandons its earlier one still running.
const pageId = Math.random().toString(36).slice(2) + Date.now().toString(36);
const withToken = (url) => url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);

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
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token, 'X-Zelvo-Page': pageId },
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
      if (!source) source = new EventSource(withToken('/api/events'));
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
  return desktop ? 'thumb://localhost/' + tail : withToken('/thumb/' + tail);
}
