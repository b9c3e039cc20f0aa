// Parts every page shares: the waiting and error states of calls, covers loaded when they come
// into view, the cover grid, the paging of long lists and the pager.
import { call, pictureUrl } from '/api.js';

const { reactive, ref, computed, onMounted, onBeforeUnmount, watch, h } = Vue;

// How long a call may take before its page says that it is waiting.
export const SLOW_MS = 300;

// A task whose state a page shows: `busy` while it runs, `slow` once it has run for SLOW_MS,
// `error` the last failure's text. `run(fn)` resolves to fn's value, or undefined when it failed.
export function task() {
  const state = reactive({ busy: false, slow: false, error: '' });
  let runs = 0;
  state.run = async (fn) => {
    const mine = ++runs;
    state.busy = true;
    state.error = '';
    const timer = setTimeout(() => { if (mine === runs) state.slow = true; }, SLOW_MS);
    try {
      return await fn();
    } catch (failure) {
      if (mine === runs) state.error = failure.message || String(failure);
      return undefined;
    } finally {
      clearTimeout(timer);
      if (mine === runs) {
        state.busy = false;
        state.slow = false;
      }
    }
  };
  return state;
}

// Shows a task's waiting state (after SLOW_MS) and its error text.
export const TaskStatus = {
  props: { task: Object, label: { type: String, default: 'Loading' } },
  template: `
    <div v-if="task.slow" class="waiting" role="status"><span class="spinner" aria-hidden="true"></span>{{ label }}…</div>
    <p v-if="task.error" class="error" role="alert">{{ task.error }}</p>`,
};

// The picture of a service image record ({fileServer, path}) once it is on screen, through the
// host's picture cache.
const pictureCache = new Map();
export function servicePicture(image) {
  if (!image || !image.path) return Promise.resolve('');
  const key = `${image.fileServer}\n${image.path}`;
  if (!pictureCache.has(key)) {
    const loading = call('remoteImageData', { fileServer: image.fileServer, path: image.path })
      .then((data) => pictureUrl(data.finalPath));
    loading.catch(() => pictureCache.delete(key));
    pictureCache.set(key, loading);
  }
  return pictureCache.get(key);
}

// A picture of a finished download, by its local path relative to the download folder.
export async function downloadedPicture(localPath) {
  return pictureUrl(await call('downloadImagePath', localPath));
}

let observer = null;
const waiting = new WeakMap();
function whenVisible(element, fn) {
  if (!('IntersectionObserver' in window)) return fn();
  if (!observer) {
    observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        const run = waiting.get(entry.target);
        waiting.delete(entry.target);
        if (run) run();
      }
    }, { rootMargin: '300px' });
  }
  waiting.set(element, fn);
  observer.observe(element);
  return undefined;
}

// A cover: `image` a service image record, or `local` a download's local path; loaded lazily.
export const Cover = {
  props: { image: Object, local: String, alt: { type: String, default: '' }, eager: Boolean },
  setup(props) {
    const src = ref('');
    const failed = ref(false);
    const box = ref(null);
    const load = async () => {
      try {
        src.value = props.local ? await downloadedPicture(props.local) : await servicePicture(props.image);
      } catch {
        failed.value = true;
      }
    };
    onMounted(() => { if (props.eager) load(); else whenVisible(box.value, load); });
    onBeforeUnmount(() => { if (observer && box.value) observer.unobserve(box.value); });
    return { src, failed, box };
  },
  template: `<div class="cover" ref="box">
      <img v-if="src" :src="src" :alt="alt" decoding="async">
      <span v-else-if="failed" class="badge">no cover</span>
      <slot></slot>
    </div>`,
};

export function episodesText(count) {
  return `${count} episode${count === 1 ? '' : 's'}`;
}

// A grid of comics (ComicSimple records) linking to their pages.
export const ComicGrid = {
  components: { Cover },
  props: { comics: Array, label: String },
  methods: { episodesText },
  template: `<ul class="grid" :aria-label="label">
      <li v-for="comic in comics" :key="comic._id">
        <router-link class="tile" :to="'/comic/' + encodeURIComponent(comic._id)">
          <Cover :image="comic.thumb" alt=""></Cover>
          <div class="title">{{ comic.title }}</div>
          <div class="meta">{{ comic.author }} · {{ episodesText(comic.epsCount) }}</div>
        </router-link>
      </li>
    </ul>`,
};

// One page of a long list, `perPage` items at a time. `items` is a ref or a getter of the whole
// array; `page` a ref (from 1) that the caller keeps, such as useQueryPage's. Answers refs:
// `page` (kept within 1..pages; setting it sets the caller's), `pages` (at least 1) and `shown`,
// the items of that page.
export function usePaging(items, perPage, page = ref(1)) {
  const all = computed(() => (typeof items === 'function' ? items() : items.value) || []);
  const pages = computed(() => Math.max(1, Math.ceil(all.value.length / perPage)));
  const current = computed({
    get: () => Math.min(pages.value, Math.max(1, Math.floor(Number(page.value)) || 1)),
    set: (n) => { page.value = n; },
  });
  const shown = computed(() => all.value.slice((current.value - 1) * perPage, current.value * perPage));
  return { page: current, pages, shown };
}

// A page number kept in the route's query as `key` (absent on the first page), so that back,
// forward and a reload return to the same page. Setting it adds a history entry.
export function useQueryPage(route, router, key = 'page') {
  return computed({
    get: () => Math.max(1, Math.floor(Number(route.query[key])) || 1),
    set: (n) => { router.push({ query: { ...route.query, [key]: n > 1 ? String(n) : undefined } }); },
  });
}

// Previous and next page buttons with "page N of M"; emits `go` with the page wanted. `label`
// names the list it pages, for a page with several.
export const Pager = {
  props: { page: Number, pages: Number, label: { type: String, default: 'Pages' } },
  emits: ['go'],
  template: `<nav class="pager" :aria-label="label" v-if="pages > 1">
      <button :disabled="page <= 1" @click="$emit('go', page - 1)">← Previous</button>
      <span>Page {{ page }} of {{ pages }}</span>
      <button :disabled="page >= pages" @click="$emit('go', page + 1)">Next →</button>
    </nav>`,
};

// The service's sort orders of comic lists.
export const SORTS = [
  { value: 'ua', label: 'Default' },
  { value: 'dd', label: 'Newest' },
  { value: 'da', label: 'Oldest' },
  { value: 'ld', label: 'Most liked' },
  { value: 'vd', label: 'Most viewed' },
];

// The account state the shell keeps: whether the service session is signed in.
export const account = reactive({ checked: false, signedIn: false, noService: false });

// The error texts of a build without the comic service's addresses name its placeholder hosts.
export function isNoServiceError(text) {
  return /\.invalid\b/.test(text || '') && !/127\.0\.0\.1/.test(text || '');
}

export function setTitle(text) {
  document.title = text ? `${text} · tovaki` : 'tovaki';
}

export { h, watch };
