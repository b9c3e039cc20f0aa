// Pictures of a TVZ archive for the page: entries read through loadTvzFile and kept as object
// addresses while the archive is open.
import { call } from '../api.js';

const TYPES = { jpeg: 'image/jpeg', jpg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp' };

const cache = new Map();
const LIMIT = 200;

// The object address of the entry `entry` of the archive at `tvzPath` (format: the picture's
// format name, for its type). Rejects with loadTvzFile's error.
export async function tvzEntryUrl(tvzPath, entry, format = '') {
  const key = `${tvzPath}\u0000${entry}`;
  if (cache.has(key)) return cache.get(key);
  const promise = (async () => {
    const base64 = await call('loadTvzFile', { tvzPath, path: entry });
    const type = TYPES[String(format).toLowerCase()] || 'application/octet-stream';
    const blob = await (await fetch(`data:${type};base64,${base64}`)).blob();
    return URL.createObjectURL(blob);
  })();
  cache.set(key, promise);
  promise.catch(() => cache.delete(key));
  while (cache.size > LIMIT) {
    const [oldest, url] = cache.entries().next().value;
    cache.delete(oldest);
    url.then((u) => URL.revokeObjectURL(u)).catch(() => {});
  }
  return promise;
}

export function fileNameOfPath(path) {
  return String(path).split('/').pop();
}
