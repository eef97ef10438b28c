// Stand-in page: talks to the program through its bridge until the real front end lands.

const handler = window.webkit?.messageHandlers?.zul;
const listeners = new Map();

// Page -> program: the program answers the JSON text of {"ok": value} or {"err": text}.
export async function invoke(cmd, args = {}) {
  let text;
  if (handler) {
    text = await handler.postMessage(JSON.stringify({ cmd, args }));
  } else {
    const res = await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                         body: JSON.stringify({ cmd, args }) });
    text = await res.text();
  }
  const answer = typeof text === 'string' ? JSON.parse(text) : text;
  if ('err' in answer) throw new Error(answer.err);
  return answer.ok;
}

// Program -> page: name and payload arrive as JSON text.
window.__zulEvent = (name, payloadText) => {
  const payload = JSON.parse(payloadText);
  for (const cb of listeners.get(name)?.values() ?? []) cb({ event: name, payload });
};

export async function listen(event, cb) {
  const id = await invoke('event:listen', { event });
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, cb);
  return async () => {
    listeners.get(event)?.delete(id);
    await invoke('event:unlisten', { event, id });
  };
}

if (!handler && location.protocol === 'http:') {
  const source = new EventSource('/events');
  source.onmessage = (m) => {
    const { event, payload } = JSON.parse(m.data);
    window.__zulEvent(event, JSON.stringify(payload));
  };
}

// The drag strip: a single press moves the window, a double press toggles its maximized size.
for (const strip of document.querySelectorAll('[data-zul-drag-region]')) {
  strip.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    if (e.detail === 2) invoke('window:toggle_maximize').catch((err) => console.error('Maximize failed:', err));
    else invoke('window:start_dragging').catch((err) => console.error('Drag failed:', err));
  });
}

const show = (id, text) => { document.getElementById(id).textContent = text; };
invoke('app:version').then((v) => show('version', v), (e) => show('version', String(e.message ?? e)));
invoke('get_app_state').then(
  (s) => show('state', s.is_setup_complete ? `${s.folders.length} folder(s)` : 'no PIN set yet'),
  (e) => show('state', `error: ${e.message ?? e}`));
