// The one way pages reach the host: method calls, the event stream, pictures and the session.
//
// Every call goes to POST /api/call/<method> with the parameter text as its body and the header
// that marks a change; a failed call rejects with an Error whose message is the method's own error
// text, so pages can show it as it is.

const CHANGE_HEADER = { 'X-Tovaki': '1' };

// Thrown when the session cookie is missing or no longer valid (the host was restarted).
export class SessionError extends Error {}

// Calls `method` with `params` (a string as it is, anything else JSON-encoded, nothing as the empty
// text) and resolves to the result: parsed when it is a JSON object or array, the text otherwise.
export async function call(method, params) {
  const body = params === undefined || params === null ? ''
    : typeof params === 'string' ? params : JSON.stringify(params);
  let response;
  try {
    response = await fetch(`/api/call/${encodeURIComponent(method)}`, {
      method: 'POST', headers: CHANGE_HEADER, body, credentials: 'same-origin',
    });
  } catch (failure) {
    throw new Error(`the reader's host does not answer (${failure.message})`);
  }
  const text = await response.text();
  if (response.status === 401) throw new SessionError(messageOf(text) || 'not signed in to the host');
  if (!response.ok) throw new Error(messageOf(text) || `${method}: HTTP ${response.status}`);
  return parseResult(text);
}

function messageOf(text) {
  try {
    const value = JSON.parse(text);
    return typeof value.message === 'string' ? value.message : '';
  } catch {
    return text;
  }
}

function parseResult(text) {
  const first = text.trimStart()[0];
  if (first !== '{' && first !== '[') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The list a method answered: a method with no rows answers the text "null", which call() passes
// on as text, as it passes every answer that is not an object or an array.
export function listOf(answer) {
  return Array.isArray(answer) ? answer : [];
}

// The address of a picture file the host answered (`finalPath` of remoteImageData, or
// downloadImagePath's answer).
export function pictureUrl(path) {
  return `/api/picture?path=${encodeURIComponent(path)}`;
}

// ---- events ----

const listeners = new Set();
let source = null;

// Calls `fn({function, content})` for every event of the host until the returned function is
// called. One EventSource serves every listener of the page.
export function onEvent(fn) {
  listeners.add(fn);
  if (!source) {
    source = new EventSource('/api/events');
    source.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      for (const listener of [...listeners]) listener(event);
    };
  }
  return () => {
    listeners.delete(fn);
    if (listeners.size === 0 && source) {
      source.close();
      source = null;
    }
  };
}

// The content of a JSON event, parsed, or null when it is not JSON.
export function eventContent(event) {
  try {
    return JSON.parse(event.content);
  } catch {
    return null;
  }
}

// ---- session ----

// Trades the secret of the address's fragment (the address the host printed at start-up) for the
// session cookie, takes the fragment away, and tells whether the page has a valid session.
export async function openSession() {
  const fragment = location.hash.slice(1);
  if (fragment && !fragment.startsWith('/')) {
    history.replaceState(null, '', location.pathname + location.search + '#/');
    const response = await fetch('/api/session', {
      method: 'POST', headers: { ...CHANGE_HEADER, 'Content-Type': 'application/json' },
      body: JSON.stringify({ secret: fragment }), credentials: 'same-origin',
    });
    if (response.ok) return true;
  }
  const check = await fetch('/api/session', { credentials: 'same-origin' });
  return check.ok;
}
