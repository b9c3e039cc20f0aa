// The reader: a dark, full-bleed view of one episode's pictures at a time, as a vertical strip or
// page by page, its controls hidden until asked for.
//
// `Reader` reads from a source object, so that any page can feed it pictures:
//   {
//     title: 'text for the bar',
//     episodes: [{ title: 'Episode 1' }, ...],          // in reading order
//     start: { episode: 0, rank: 1 },                    // where to open; rank counts from 1
//     pictures(episode) -> Promise<[picture]>,           // the pictures of episode number `episode`
//     save(episode, rank),                               // optional: the position, as it changes
//     exit: '/comic/abc',                                // optional: where "back" goes
//   }
// where a picture is { width, height, load() } with `width` and `height` optional (they keep the
// strip's layout steady before the picture arrives) and `load()` resolving to the picture's URL,
// or to { url, width, height }. The reader loads the picture on screen and the next three ahead.
// It emits `episode` with the number of the episode it shows when the reader moves to another.
import { call, pictureUrl } from '/api.js';
import { task, TaskStatus, setTitle } from '/ui.js';
import { allEpisodes } from '/pages/comic.js';

const { reactive, markRaw } = Vue;

const PRELOAD = 3;
const SAVE_EVERY_MS = 1000;
const WIDTHS = [480, 640, 800, 1000, 1200, 0];  // 0: the whole window
const DEFAULT_ASPECT = 1130 / 800;

function stored(key, fallback) {
  try {
    const value = localStorage.getItem(`tovaki.reader.${key}`);
    return value === null ? fallback : JSON.parse(value);
  } catch {
    return fallback;
  }
}
function store(key, value) {
  try {
    localStorage.setItem(`tovaki.reader.${key}`, JSON.stringify(value));
  } catch { /* a private window keeps no preferences */ }
}

export const Reader = {
  components: { TaskStatus },
  props: { source: { type: Object, required: true } },
  emits: ['episode'],
  setup() {
    return {
      state: reactive({
        episode: 0, slots: [], rank: 1, mode: stored('mode', 'strip'), width: stored('width', 800),
        controls: true, endReached: false,
      }),
      loading: task(),
      widths: WIDTHS,
    };
  },
  computed: {
    count() { return this.state.slots.length; },
    episodeTitle() {
      const episode = this.source.episodes[this.state.episode];
      return episode ? episode.title : '';
    },
    hasNext() { return this.state.episode + 1 < this.source.episodes.length; },
    hasPrevious() { return this.state.episode > 0; },
    current() { return this.state.slots[this.state.rank - 1]; },
    stripStyle() { return { '--reader-width': this.state.width ? `${this.state.width}px` : '100%' }; },
  },
  mounted() {
    this.keys = (event) => this.onKey(event);
    window.addEventListener('keydown', this.keys);
    this.lastWheel = 0;
    this.hideLater();
    const start = this.source.start || { episode: 0, rank: 1 };
    this.open(start.episode || 0, start.rank || 1);
  },
  beforeUnmount() {
    window.removeEventListener('keydown', this.keys);
    if (this.visible) this.visible.disconnect();
    clearTimeout(this.hideTimer);
    this.flushSave();
  },
  methods: {
    async open(episode, rank) {
      this.flushSave();
      this.state.episode = episode;
      this.state.slots = [];
      this.state.endReached = false;
      this.$emit('episode', episode);
      setTitle(`${this.source.title} · ${this.episodeTitle}`);
      const pictures = await this.loading.run(() => this.source.pictures(episode));
      if (!pictures || episode !== this.state.episode) return;
      this.state.slots = pictures.map((picture) => reactive({
        width: picture.width || 0, height: picture.height || 0, url: '', error: '', busy: false,
        load: markRaw(picture.load),
      }));
      const last = rank === 'last' ? this.state.slots.length : rank;
      this.state.rank = Math.min(Math.max(1, last), Math.max(1, this.state.slots.length));
      await this.$nextTick();
      if (this.state.mode === 'strip') {
        this.watchStrip();
        this.scrollToRank(this.state.rank);
      }
      this.preload();
      this.focusView();
    },
    focusView() {
      const view = this.$refs.view;
      if (view) view.focus({ preventScroll: true });
    },
    async resolve(index) {
      const slot = this.state.slots[index];
      if (!slot || slot.url || slot.busy) return;
      slot.busy = true;
      slot.error = '';
      try {
        const loaded = await slot.load();
        if (typeof loaded === 'string') {
          slot.url = loaded;
        } else {
          slot.url = loaded.url;
          if (loaded.width) slot.width = loaded.width;
          if (loaded.height) slot.height = loaded.height;
        }
      } catch (failure) {
        slot.error = failure.message;
      } finally {
        slot.busy = false;
      }
    },
    retry(index) {
      this.state.slots[index].error = '';
      this.resolve(index);
    },
    // The picture on screen and the next PRELOAD, fetched; in page mode the browser also loads
    // the files ahead, which the strip does by itself.
    async preload() {
      const from = this.state.rank - 1;
      await Promise.all(Array.from({ length: PRELOAD + 1 }, (_, i) => this.resolve(from + i)));
      if (this.state.mode === 'page') {
        for (let i = from + 1; i <= from + PRELOAD; ++i) {
          const slot = this.state.slots[i];
          if (slot && slot.url) new Image().src = slot.url;
        }
      }
    },
    aspect(slot) {
      return slot.width && slot.height ? `${slot.width} / ${slot.height}` : `800 / ${800 * DEFAULT_ASPECT}`;
    },
    watchStrip() {
      if (this.visible) this.visible.disconnect();
      const strip = this.$refs.view;
      if (!strip || !('IntersectionObserver' in window)) return;
      this.visible = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) this.resolve(Number(entry.target.dataset.index));
        }
      }, { root: strip, rootMargin: '100% 0px' });
      for (const element of strip.querySelectorAll('[data-index]')) this.visible.observe(element);
    },
    scrollToRank(rank) {
      const strip = this.$refs.view;
      const element = strip && strip.querySelector(`[data-index="${rank - 1}"]`);
      if (element) strip.scrollTop = element.offsetTop;
    },
    // In the strip, the picture across the upper third of the window is the one being read.
    onScroll() {
      if (this.scrollQueued) return;
      this.scrollQueued = true;
      requestAnimationFrame(() => {
        this.scrollQueued = false;
        const strip = this.$refs.view;
        if (!strip) return;
        const line = strip.scrollTop + strip.clientHeight / 3;
        let rank = 1;
        for (const element of strip.querySelectorAll('[data-index]')) {
          if (element.offsetTop <= line) rank = Number(element.dataset.index) + 1;
        }
        this.state.endReached = strip.scrollTop + strip.clientHeight >= strip.scrollHeight - 4;
        if (rank !== this.state.rank) this.moved(rank);
      });
    },
    moved(rank) {
      this.state.rank = rank;
      this.preload();
      this.queueSave();
    },
    queueSave() {
      this.pendingSave = { episode: this.state.episode, rank: this.state.rank };
      if (this.saveTimer) return;
      this.saveTimer = setTimeout(() => this.flushSave(), SAVE_EVERY_MS);
    },
    flushSave() {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      const pending = this.pendingSave;
      this.pendingSave = null;
      if (pending && this.source.save) {
        Promise.resolve(this.source.save(pending.episode, pending.rank)).catch((failure) => {
          this.loading.error = `The reading position was not saved: ${failure.message}`;
        });
      }
    },
    go(rank) {
      if (this.count === 0) return;
      if (rank > this.count) {
        if (this.hasNext) this.open(this.state.episode + 1, 1);
        else this.state.endReached = true;
        return;
      }
      if (rank < 1) {
        if (this.hasPrevious) this.open(this.state.episode - 1, 'last');
        return;
      }
      if (this.state.mode === 'strip') this.scrollToRank(rank);
      this.moved(rank);
    },
    scrollBy(fraction) {
      const strip = this.$refs.view;
      if (strip) strip.scrollBy({ top: strip.clientHeight * fraction });
    },
    nextEpisode() { if (this.hasNext) this.open(this.state.episode + 1, 1); },
    previousEpisode() { if (this.hasPrevious) this.open(this.state.episode - 1, 1); },
    chooseEpisode(event) { this.open(Number(event.target.value), 1); },
    setMode(mode) {
      this.state.mode = mode;
      store('mode', mode);
      const rank = this.state.rank;
      this.$nextTick(() => {
        if (mode === 'strip') {
          this.watchStrip();
          this.scrollToRank(rank);
        }
        this.preload();
        this.focusView();
      });
    },
    setWidth(event) {
      this.state.width = Number(event.target.value);
      store('width', this.state.width);
      const rank = this.state.rank;
      this.$nextTick(() => this.scrollToRank(rank));
    },
    exit() {
      if (this.source.exit) this.$router.push(this.source.exit);
      else this.$router.back();
    },
    showControls() {
      this.state.controls = true;
      this.hideLater();
    },
    toggleControls() {
      this.state.controls = !this.state.controls;
      if (this.state.controls) this.hideLater();
    },
    hideLater() {
      clearTimeout(this.hideTimer);
      this.hideTimer = setTimeout(() => {
        if (!this.$el || !this.$el.contains || !this.$el.querySelector('.bar:focus-within')) this.state.controls = false;
      }, 2500);
    },
    // Clicks on the left or right third turn back or on; the middle shows or hides the controls.
    onClick(event) {
      const x = event.clientX / window.innerWidth;
      if (x > 0.3 && x < 0.7) return this.toggleControls();
      if (this.state.mode === 'page') return this.go(this.state.rank + (x >= 0.7 ? 1 : -1));
      return this.scrollBy(x >= 0.7 ? 0.85 : -0.85);
    },
    onWheel(event) {
      if (this.state.mode !== 'page' || Math.abs(event.deltaY) < 4) return;
      event.preventDefault();
      const now = Date.now();
      if (now - this.lastWheel < 250) return;
      this.lastWheel = now;
      this.go(this.state.rank + (event.deltaY > 0 ? 1 : -1));
    },
    onKey(event) {
      const target = event.target;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'SELECT' || target.tagName === 'TEXTAREA')) return;
      if (target && target.tagName === 'BUTTON' && (event.key === ' ' || event.key === 'Enter')) return;
      const strip = this.state.mode === 'strip';
      const actions = {
        ArrowDown: () => (strip ? this.scrollBy(0.2) : this.go(this.state.rank + 1)),
        ArrowUp: () => (strip ? this.scrollBy(-0.2) : this.go(this.state.rank - 1)),
        ArrowRight: () => this.go(this.state.rank + 1),
        ArrowLeft: () => this.go(this.state.rank - 1),
        PageDown: () => (strip ? this.scrollBy(0.9) : this.go(this.state.rank + 1)),
        PageUp: () => (strip ? this.scrollBy(-0.9) : this.go(this.state.rank - 1)),
        ' ': () => (strip ? this.scrollBy(event.shiftKey ? -0.9 : 0.9) : this.go(this.state.rank + (event.shiftKey ? -1 : 1))),
        Home: () => this.go(1),
        End: () => this.go(this.count),
        Escape: () => (this.state.controls ? (this.state.controls = false) : this.exit()),
        m: () => this.toggleControls(),
      };
      const action = actions[event.key];
      if (!action) return;
      event.preventDefault();
      action();
    },
  },
  template: `<div class="reader" :style="stripStyle" @mousemove.passive="$event.clientY < 80 || $event.clientY > innerHeight - 80 ? showControls() : null">
    <header class="bar top" :class="{ hidden: !state.controls }" @focusin="showControls">
      <button @click="exit" aria-label="Back">← Back</button>
      <span class="title">{{ source.title }}</span>
      <label for="reader-episode" class="visually-hidden">Episode</label>
      <select id="reader-episode" :value="state.episode" @change="chooseEpisode">
        <option v-for="(episode, index) in source.episodes" :key="index" :value="index">{{ episode.title }}</option>
      </select>
      <button :disabled="!hasPrevious" @click="previousEpisode" aria-label="Previous episode">‹ Episode</button>
      <button :disabled="!hasNext" @click="nextEpisode" aria-label="Next episode">Episode ›</button>
      <button :aria-pressed="state.mode === 'page' ? 'true' : 'false'" @click="setMode(state.mode === 'strip' ? 'page' : 'strip')">
        {{ state.mode === 'strip' ? 'Page by page' : 'Vertical strip' }}</button>
      <template v-if="state.mode === 'strip'">
        <label for="reader-width">Width</label>
        <select id="reader-width" :value="state.width" @change="setWidth">
          <option v-for="w in widths" :key="w" :value="w">{{ w ? w + ' px' : 'Whole window' }}</option>
        </select>
      </template>
    </header>

    <div v-if="state.mode === 'strip'" class="strip" ref="view" tabindex="0" aria-label="Pictures of the episode"
      @scroll.passive="onScroll" @click="onClick">
      <template v-for="(slot, index) in state.slots" :key="index">
        <img v-if="slot.url" :data-index="index" :src="slot.url" :alt="'Page ' + (index + 1)"
          :style="{ aspectRatio: aspect(slot) }">
        <div v-else :data-index="index" class="placeholder" :style="{ aspectRatio: aspect(slot) }">
          <span v-if="slot.error" role="alert">{{ slot.error }} <button @click.stop="retry(index)">Try again</button></span>
          <span v-else>Page {{ index + 1 }}</span>
        </div>
      </template>
      <div v-if="count" class="message" style="position: static; padding: 3rem 1rem 6rem">
        <button v-if="hasNext" class="primary" @click.stop="nextEpisode">Next episode: {{ source.episodes[state.episode + 1].title }} →</button>
        <span v-else>The end of the last episode.</span>
      </div>
    </div>
    <div v-else class="single" ref="view" tabindex="0" aria-label="Picture of the episode" @click="onClick" @wheel="onWheel">
      <img v-if="current && current.url" :src="current.url" :alt="'Page ' + state.rank">
      <div v-else-if="current && current.error" class="message"><p class="error" role="alert">{{ current.error }}</p>
        <button @click.stop="retry(state.rank - 1)">Try again</button></div>
    </div>

    <div class="message" v-if="loading.slow || loading.error"><TaskStatus :task="loading" label="Loading the episode"></TaskStatus></div>

    <footer class="bar bottom" :class="{ hidden: !state.controls }" @focusin="showControls">
      <button :disabled="state.rank <= 1 && !hasPrevious" @click="go(state.rank - 1)" aria-label="Previous page">‹</button>
      <label for="reader-rank" class="visually-hidden">Page</label>
      <input id="reader-rank" type="range" min="1" :max="Math.max(1, count)" :value="state.rank" @input="go(Number($event.target.value))">
      <button :disabled="state.rank >= count && !hasNext" @click="go(state.rank + 1)" aria-label="Next page">›</button>
      <span>{{ episodeTitle }} · page {{ state.rank }} of {{ count }}</span>
    </footer>
    <div class="status" aria-live="polite" v-show="!state.controls">{{ state.rank }} / {{ count }}</div>
  </div>`,
};

// The position saved for `comicId`, as the rank to open episode `order` at.
async function savedRank(comicId, order) {
  try {
    const view = await call('loadView', comicId);
    if (typeof view === 'object' && view.lastViewEpOrder === order) return Math.max(1, view.lastViewPictureRank);
  } catch { /* open at the first page */ }
  return 1;
}

// The pages of an online episode, all pages of the service's picture list.
async function onlinePictures(comicId, order, quality) {
  const pictures = [];
  for (let page = 1; ; ++page) {
    const result = await call('comicPicturePageWithQuality', { comicId, epOrder: order, page, quality });
    pictures.push(...result.docs);
    if (page >= result.pages || result.docs.length === 0) break;
  }
  return pictures.map((picture) => ({
    load: async () => {
      const data = await call('remoteImageData', { fileServer: picture.media.fileServer, path: picture.media.path });
      return { url: pictureUrl(data.finalPath), width: data.width, height: data.height };
    },
  }));
}

// The reading of an online episode: the comic's episodes from the service, its pictures through
// the picture cache.
async function onlineSource(id, order, queryRank) {
  const [info, episodes, quality] = await Promise.all([
    call('comicInfoA', id), allEpisodes(id),
    call('loadProperty', { name: 'quality', defaultValue: 'original' }),
  ]);
  const rank = queryRank || await savedRank(id, order);
  const start = Math.max(0, episodes.findIndex((episode) => episode.order === order));
  return {
    title: info.title,
    episodes: episodes.map((episode) => ({ title: episode.title })),
    start: { episode: start, rank },
    pictures: (index) => onlinePictures(id, episodes[index].order, quality || 'original'),
    save: (index, pictureRank) => call('storeViewEp', {
      comicId: id, epOrder: episodes[index].order, epTitle: episodes[index].title, pictureRank,
    }),
    exit: `/comic/${encodeURIComponent(id)}`,
    orders: episodes.map((episode) => episode.order),
  };
}

// The reading of a downloaded episode: the episodes that have pictures on the disk, and those
// pictures.
async function offlineSource(id, order, queryRank) {
  const record = await call('loadDownloadComic', id);
  if (typeof record !== 'object') throw new Error('This comic has no download.');
  const episodes = (await call('downloadEpList', id)).filter((episode) => episode.downloadPictureCount > 0)
    .sort((a, b) => a.epOrder - b.epOrder);
  if (episodes.length === 0) throw new Error('No episode of this comic is downloaded yet.');
  const rank = queryRank || await savedRank(id, order);
  const start = Math.max(0, episodes.findIndex((episode) => episode.epOrder === order));
  return {
    title: record.title,
    episodes: episodes.map((episode) => ({ title: episode.title })),
    start: { episode: start, rank },
    pictures: async (index) => {
      const pictures = (await call('downloadPicturesByEpId', episodes[index].id))
        .filter((picture) => picture.downloadFinish).sort((a, b) => a.rankInEp - b.rankInEp);
      return pictures.map((picture) => ({
        width: picture.width,
        height: picture.height,
        load: async () => pictureUrl(await call('downloadImagePath', picture.localPath)),
      }));
    },
    save: (index, pictureRank) => call('storeViewEp', {
      comicId: id, epOrder: episodes[index].epOrder, epTitle: episodes[index].title, pictureRank,
    }),
    exit: `/download/${encodeURIComponent(id)}`,
    orders: episodes.map((episode) => episode.epOrder),
  };
}

// The page at "/<prefix>/:id/:order" that reads what `open(id, order, rank asked for in the
// query)` finds, and keeps its address on the episode shown.
function readingPage(prefix, open) {
  return {
    components: { Reader, TaskStatus },
    setup() {
      return { state: reactive({ source: null }), loading: task() };
    },
    async mounted() {
      const id = this.$route.params.id;
      const order = Number(this.$route.params.order) || 1;
      const source = await this.loading.run(() => open(id, order, Number(this.$route.query.rank)));
      if (source) this.state.source = markRaw(source);
    },
    methods: {
      shown(index) {
        const order = this.state.source.orders[index];
        const path = `/${prefix}/${encodeURIComponent(this.$route.params.id)}/${order}`;
        if (this.$route.path !== path || this.$route.query.rank) this.$router.replace(path);
      },
    },
    template: `<div>
      <Reader v-if="state.source" :source="state.source" @episode="shown"></Reader>
      <div v-else class="reader"><div class="message">
        <TaskStatus :task="loading" label="Opening the episode"></TaskStatus>
        <button v-if="loading.error" @click="$router.back()">← Back</button>
      </div></div>
    </div>`,
  };
}

export const routes = [
  { path: '/read/:id/:order', component: readingPage('read', onlineSource), meta: { fullScreen: true } },
  { path: '/offline/:id/:order', component: readingPage('offline', offlineSource), meta: { fullScreen: true } },
];
