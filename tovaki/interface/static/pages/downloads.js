// Downloads: the queue with its live progress, pausing and resuming the worker, retrying failed
// pictures, deleting; the library of finished downloads; one download's own page.
import { call, onEvent, eventContent } from '/api.js';
import { task, TaskStatus, Cover, setTitle, episodesText } from '/ui.js';

const { reactive } = Vue;

function percent(done, total) {
  return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
}

const Queue = {
  components: { TaskStatus, Cover },
  setup() {
    return {
      state: reactive({ comics: [], episodes: {}, running: null, finishedNow: [] }),
      loading: task(), acting: task(),
    };
  },
  computed: {
    queued() { return this.state.comics.filter((comic) => !comic.downloadFinished && !comic.deleting); },
  },
  async mounted() {
    setTitle('Downloads');
    this.refreshTimers = new Map();
    this.stop = onEvent((event) => {
      if (event.function !== 'DOWNLOAD') return;
      const record = eventContent(event);
      if (record && record.id) this.update(record);
    });
    await this.load();
    // The events carry the progress; a look at the records every two seconds catches up with
    // any the stream missed while it reconnected.
    this.poll = setInterval(() => { if (this.queued.length) this.refresh(); }, 2000);
  },
  beforeUnmount() {
    clearInterval(this.poll);
    if (this.stop) this.stop();
    for (const timer of this.refreshTimers.values()) clearTimeout(timer);
  },
  methods: {
    percent,
    async load() {
      const loaded = await this.loading.run(async () => {
        const [comics, running] = await Promise.all([
          call('allDownloads', { search: '', customFolder: '' }), call('downloadRunning'),
        ]);
        return { comics, running };
      });
      if (!loaded) return;
      this.state.comics = loaded.comics || [];
      this.state.running = loaded.running === 'true';
      for (const comic of this.queued) this.loadEpisodes(comic.id);
    },
    async refresh() {
      try {
        for (const record of await call('allDownloads', { search: '', customFolder: '' })) {
          const known = this.state.comics.find((comic) => comic.id === record.id);
          if (!known || known.downloadPictureCount !== record.downloadPictureCount ||
              known.downloadFinished !== record.downloadFinished) this.update(record);
        }
      } catch { /* the next event or look brings the progress */ }
    },
    async loadEpisodes(id) {
      try {
        const episodes = await call('downloadEpList', id);
        this.state.episodes[id] = (episodes || []).sort((a, b) => a.epOrder - b.epOrder);
      } catch (failure) {
        this.loading.error = failure.message;
      }
    },
    // A DOWNLOAD event carries the comic's record; its episodes are read again at most every
    // 300 ms while the pictures come in.
    update(record) {
      const at = this.state.comics.findIndex((comic) => comic.id === record.id);
      if (at >= 0) this.state.comics[at] = record;
      else this.state.comics.unshift(record);
      if (record.downloadFinished && !this.state.finishedNow.includes(record.title)) this.state.finishedNow.push(record.title);
      if (this.refreshTimers.has(record.id)) return;
      this.refreshTimers.set(record.id, setTimeout(() => {
        this.refreshTimers.delete(record.id);
        this.loadEpisodes(record.id);
      }, 300));
    },
    async setRunning(running) {
      const done = await this.acting.run(async () => { await call('setDownloadRunning', String(running)); return true; });
      if (done) this.state.running = running;
    },
    async resetFailed() {
      const done = await this.acting.run(async () => { await call('resetAllDownloads'); return true; });
      if (done) this.load();
    },
    async remove(comic) {
      if (!confirm(`Delete the download of “${comic.title}” and its pictures?`)) return;
      const done = await this.acting.run(async () => { await call('deleteDownloadComic', comic.id); return true; });
      if (done) this.state.comics = this.state.comics.filter((c) => c.id !== comic.id);
    },
  },
  template: `<div>
    <div class="toolbar">
      <h1 class="grow">Downloads</h1>
      <span v-if="state.running !== null" class="status-line" role="status">{{ state.running ? 'Downloading' : 'Paused' }}</span>
      <button v-if="state.running" id="downloads-pause" @click="setRunning(false)" :disabled="acting.busy">❚❚ Pause</button>
      <button v-else-if="state.running === false" id="downloads-resume" class="primary" @click="setRunning(true)" :disabled="acting.busy">▶ Resume</button>
      <button @click="resetFailed" :disabled="acting.busy">Retry failed</button>
      <router-link class="button" to="/library">Library</router-link>
    </div>
    <TaskStatus :task="loading" label="Loading the downloads"></TaskStatus>
    <TaskStatus :task="acting" label="Working"></TaskStatus>
    <p v-if="state.finishedNow.length" class="ok" role="status">Finished: {{ state.finishedNow.join(', ') }}. <router-link to="/library">Read them in the library</router-link></p>
    <p v-if="!loading.busy && queued.length === 0" class="card">Nothing is waiting to download. Open a comic and choose “Download…”.</p>
    <ul class="queue" aria-label="Download queue">
      <li v-for="comic in queued" :key="comic.id" class="card" :data-comic="comic.id">
        <div class="thumb"><Cover :local="comic.thumbLocalPath" alt=""></Cover></div>
        <div>
          <router-link :to="'/comic/' + encodeURIComponent(comic.id)"><strong>{{ comic.title }}</strong></router-link>
          <div class="status-line">
            <span class="count" v-if="comic.selectedPictureCount">{{ comic.downloadPictureCount }} of {{ comic.selectedPictureCount }} pictures</span>
            <span v-else>waiting for the lists of pictures</span>
            · {{ comic.downloadEpCount }} of {{ comic.selectedEpCount }} episodes
            <span v-if="comic.downloadFailed" class="failed-text"> · some pictures failed</span>
            <span v-if="comic.pause"> · paused</span>
          </div>
          <div class="progress" :class="{ failed: comic.downloadFailed }" role="progressbar" :aria-label="'Progress of ' + comic.title"
            aria-valuemin="0" :aria-valuemax="comic.selectedPictureCount" :aria-valuenow="comic.downloadPictureCount">
            <div :style="{ width: percent(comic.downloadPictureCount, comic.selectedPictureCount) + '%' }"></div></div>
          <ul class="eps">
            <li v-for="episode in state.episodes[comic.id] || []" :key="episode.id">
              <span>{{ episode.title }}</span>
              <div class="progress" :class="{ failed: episode.downloadFailed }"><div :style="{ width: percent(episode.downloadPictureCount, episode.selectedPictureCount) + '%' }"></div></div>
              <span :class="{ 'failed-text': episode.downloadFailed }">{{ episode.downloadFinish ? 'done' : episode.downloadFailed ? 'failed' : episode.fetchedPictures ? episode.downloadPictureCount + ' / ' + episode.selectedPictureCount : 'waiting' }}</span>
            </li>
          </ul>
        </div>
        <div class="actions"><button class="danger" @click="remove(comic)" :aria-label="'Delete the download of ' + comic.title">Delete</button></div>
      </li>
    </ul>
  </div>`,
};

const Library = {
  components: { TaskStatus, Cover },
  setup() {
    return { state: reactive({ comics: [], search: '' }), loading: task(), episodesText };
  },
  mounted() {
    setTitle('Library');
    this.load();
  },
  methods: {
    async load() {
      const comics = await this.loading.run(() => call('allDownloads', { search: this.state.search, customFolder: '' }));
      if (comics) this.state.comics = comics.filter((comic) => comic.downloadFinished && !comic.deleting);
    },
  },
  template: `<div>
    <div class="toolbar">
      <h1 class="grow">Library</h1>
      <form role="search" class="inline" @submit.prevent="load">
        <label for="library-search" class="visually-hidden">Search the library</label>
        <input id="library-search" type="search" v-model="state.search" placeholder="Search the library">
        <button type="submit">Search</button>
      </form>
    </div>
    <TaskStatus :task="loading" label="Loading the library"></TaskStatus>
    <p v-if="!loading.busy && state.comics.length === 0" class="card">No finished downloads{{ state.search ? ' match' : ' yet' }}.</p>
    <ul class="grid" aria-label="Finished downloads">
      <li v-for="comic in state.comics" :key="comic.id">
        <router-link class="tile" :to="'/download/' + encodeURIComponent(comic.id)">
          <Cover :local="comic.thumbLocalPath" alt=""></Cover>
          <div class="title">{{ comic.title }}</div>
          <div class="meta">{{ comic.author }} · {{ episodesText(comic.downloadEpCount) }}</div>
        </router-link>
      </li>
    </ul>
  </div>`,
};

const Download = {
  components: { TaskStatus, Cover },
  setup() {
    return { state: reactive({ comic: null, episodes: [], view: null }), loading: task(), acting: task() };
  },
  computed: { id() { return this.$route.params.id; } },
  async mounted() {
    const loaded = await this.loading.run(async () => {
      const comic = await call('loadDownloadComic', this.id);
      if (typeof comic !== 'object') throw new Error('This comic has no download.');
      const episodes = await call('downloadEpList', this.id);
      let view = null;
      try {
        view = await call('loadView', this.id);
      } catch { /* no position */ }
      return { comic, episodes, view: typeof view === 'object' ? view : null };
    });
    if (!loaded) return;
    this.state.comic = loaded.comic;
    this.state.episodes = loaded.episodes.sort((a, b) => a.epOrder - b.epOrder);
    this.state.view = loaded.view;
    setTitle(loaded.comic.title);
  },
  methods: {
    readLink(order, rank) {
      return { path: `/offline/${encodeURIComponent(this.id)}/${order}`, query: rank ? { rank } : {} };
    },
    async remove() {
      if (!confirm(`Delete the download of “${this.state.comic.title}” and its pictures?`)) return;
      const done = await this.acting.run(async () => { await call('deleteDownloadComic', this.id); return true; });
      if (done) this.$router.push('/library');
    },
  },
  template: `<div>
    <TaskStatus :task="loading" label="Loading the download"></TaskStatus>
    <article v-if="state.comic">
      <div class="comic-head">
        <Cover :local="state.comic.thumbLocalPath" :alt="'Cover of ' + state.comic.title" eager></Cover>
        <div>
          <h1>{{ state.comic.title }}</h1>
          <p class="muted">{{ state.comic.author }} · {{ state.comic.downloadEpCount }} of {{ state.comic.selectedEpCount }} episodes,
            {{ state.comic.downloadPictureCount }} pictures on this machine</p>
          <div class="continue">
            <router-link v-if="state.view && state.view.lastViewEpOrder && state.episodes.some((e) => e.epOrder === state.view.lastViewEpOrder)" class="button primary"
              :to="readLink(state.view.lastViewEpOrder, state.view.lastViewPictureRank)">Continue at episode {{ state.view.lastViewEpOrder }}, page {{ Math.max(1, state.view.lastViewPictureRank) }}</router-link>
            <router-link v-else-if="state.episodes.length" class="button primary" :to="readLink(state.episodes[0].epOrder)">Read offline</router-link>
            <router-link class="button" :to="'/exports/' + encodeURIComponent(id)">Export…</router-link>
            <router-link class="button" :to="'/comic/' + encodeURIComponent(id)">Online page</router-link>
            <button class="danger" @click="remove" :disabled="acting.busy">Delete</button>
          </div>
          <TaskStatus :task="acting" label="Deleting"></TaskStatus>
        </div>
      </div>
      <h2 id="downloaded-episodes">Episodes</h2>
      <ul class="episodes" aria-labelledby="downloaded-episodes">
        <li v-for="episode in state.episodes" :key="episode.id">
          <router-link :to="readLink(episode.epOrder)">{{ episode.title }}</router-link>
          <span class="muted">{{ episode.downloadFinish ? episode.downloadPictureCount + ' pages' : episode.downloadPictureCount + ' / ' + episode.selectedPictureCount }}</span>
        </li>
      </ul>
    </article>
  </div>`,
};

export const routes = [
  { path: '/downloads', component: Queue },
  { path: '/library', component: Library },
  { path: '/download/:id', component: Download },
];
