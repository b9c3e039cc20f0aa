// Small pieces the tool pages share: dates and sizes for people, a call with its waiting state and
// error, a pager, covers, and the style sheet of these pages.
import { call, pictureUrl } from '../api.js';

const { ref, reactive, computed, watch, onMounted } = Vue;

// Adds the style sheet of these pages once.
export function useToolStyle() {
  if (document.querySelector('link[data-tools-css]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/pages/tools.css';
  link.dataset.toolsCss = '';
  document.head.appendChild(link);
}

const ZERO_TIME = /^0001-01-01/;

// An RFC 3339 time in the reader's own locale, or "" for the unset time.
export function formatDate(text) {
  if (!text || ZERO_TIME.test(text)) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// A byte count as KB or MB.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024 * 1024) return `${(n / 1024).toLocaleString(undefined, { maximumFractionDigits: 1 })} KB`;
  return `${(n / 1024 / 1024).toLocaleString(undefined, { maximumFractionDigits: 1 })} MB`;
}

// A name as the native side makes it fit for a file: \ / * ? < > | ; : become _.
export function fileNameOf(text) {
  return String(text).replace(/[\\/*?<>|;:]/g, '_').trim();
}

// The local time as the exports stamp their names: 2024_03_09_07_05_02.
export function exportStamp(date = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}_${two(date.getMonth() + 1)}_${two(date.getDate())}_${two(date.getHours())}_${two(date.getMinutes())}_${two(date.getSeconds())}`;
}

// "1 comic", "3 comics".
export function plural(n, one, many = `${one}s`) {
  return `${Number(n).toLocaleString()} ${Number(n) === 1 ? one : many}`;
}

export function joinPath(dir, name) {
  if (!dir) return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

// One operation at a time with its state (a reactive record): `busy` at once, `waiting` after
// 300 ms (what the page shows), `error` with the method's own text. run(fn) resolves to fn's
// value, or undefined when it failed.
export function useTask() {
  const busy = ref(false);
  const waiting = ref(false);
  const error = ref('');
  async function run(fn) {
    busy.value = true;
    error.value = '';
    const timer = setTimeout(() => { waiting.value = busy.value; }, 300);
    try {
      return await fn();
    } catch (e) {
      error.value = e && e.message ? e.message : String(e);
      return undefined;
    } finally {
      clearTimeout(timer);
      busy.value = false;
      waiting.value = false;
    }
  }
  return reactive({ busy, waiting, error, run });
}

// The picture address of a cover on an image server, through the remote image cache.
export async function remoteCoverUrl(fileServer, path) {
  if (!fileServer || !path) return '';
  const image = await call('remoteImageData', { fileServer, path });
  return image && image.finalPath ? pictureUrl(image.finalPath) : '';
}

// The picture address of a file of the download folder.
export async function downloadPictureUrl(localPath) {
  if (!localPath) return '';
  return pictureUrl(await call('downloadImagePath', localPath));
}

// Calls fn() when the element comes near the viewport, once.
function whenVisible(element, fn) {
  if (!('IntersectionObserver' in window)) { fn(); return; }
  const observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) { observer.disconnect(); fn(); }
  }, { rootMargin: '200px' });
  observer.observe(element);
}

// <tool-cover :file-server :path> or <tool-cover :local-path>: a cover loaded when it comes into
// view; a neutral box while there is none.
export const ToolCover = {
  name: 'ToolCover',
  props: { fileServer: String, path: String, localPath: String, alt: { type: String, default: '' } },
  setup(props) {
    const box = ref(null);
    const src = ref('');
    const load = async () => {
      try {
        src.value = props.localPath ? await downloadPictureUrl(props.localPath)
          : await remoteCoverUrl(props.fileServer, props.path);
      } catch (e) {
        src.value = '';
      }
    };
    onMounted(() => whenVisible(box.value, load));
    watch(() => [props.fileServer, props.path, props.localPath], load);
    return { box, src };
  },
  template: `<div class="tool-cover" ref="box"><img v-if="src" :src="src" :alt="alt" loading="lazy" decoding="async"></div>`,
};

// <tool-waiting v-if="task.waiting">Loading…</tool-waiting>
export const ToolWaiting = {
  name: 'ToolWaiting',
  template: `<p class="tool-waiting" role="status"><span class="tool-spinner" aria-hidden="true"></span><slot>Working…</slot></p>`,
};

// <tool-error :text="task.error"/>: the method's error text, as it words it.
export const ToolError = {
  name: 'ToolError',
  props: { text: String },
  template: `<p v-if="text" class="tool-error" role="alert">{{ text }}</p>`,
};

// <tool-pager :page="page" :pages="pages" @go="n => ..."/>; pages 0 means "unknown, more may follow"
// and `more` says whether a next page exists.
export const ToolPager = {
  name: 'ToolPager',
  props: { page: { type: Number, required: true }, pages: { type: Number, default: 0 }, more: { type: Boolean, default: true }, label: { type: String, default: 'Pages' } },
  emits: ['go'],
  setup(props) {
    const hasNext = computed(() => (props.pages ? props.page < props.pages : props.more));
    return { hasNext };
  },
  template: `
    <nav class="tool-pager" :aria-label="label">
      <button type="button" class="tool-button" :disabled="page <= 1" @click="$emit('go', page - 1)">Previous</button>
      <span>Page {{ page }}<template v-if="pages"> of {{ pages }}</template></span>
      <button type="button" class="tool-button" :disabled="!hasNext" @click="$emit('go', page + 1)">Next</button>
    </nav>`,
};

// Copies `text` to the clipboard; true when it worked.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}

// <tool-copy :text="path"/>: a button that copies the text and says so.
export const ToolCopy = {
  name: 'ToolCopy',
  props: { text: { type: String, required: true }, label: { type: String, default: 'Copy path' } },
  setup(props) {
    const done = ref('');
    const copy = async () => {
      done.value = (await copyText(props.text)) ? 'Copied' : 'Could not copy';
      setTimeout(() => { done.value = ''; }, 2000);
    };
    return { done, copy };
  },
  template: `<button type="button" class="tool-button" @click="copy">{{ done || label }}</button>`,
};

export const kitComponents = { ToolCover, ToolWaiting, ToolError, ToolPager, ToolCopy };
