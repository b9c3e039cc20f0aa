// Downloads: the queue with its live progress, pausing and resuming the worker, retrying failed
// pictures, deleting; the library of finished downloads; one download's own page.
import { call, eventContent, listOf, onEvent } from '/api.js';
import { task, TaskStatus, Cover, Pager, usePaging, useQueryPage, setTitle, episodesText } from '/ui.js';

const { reactive, ref, computed, watch, onMounted } = Vue;

function percent(done, total) {
  return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
}

// Comics of the queue shown at once, and episodes of one comic: each carries its own progress.
export const QUEUE_PAGE_SIZE = 20;
export const EPISODES_PAGE_SIZE = 48;

// One queued comic's episodes with their progress, page by page.
const QueueEpisodes = {
  components: { Pager },
  props: { episodes: { type: Array, required: true }, title: { type: String, default: '' } },
  setup(props) {
    return { ...usePaging(() => props.episodes, EPISODES_PAGE_SIZE), percent };
  },
  template: `<ul class="eps">
      <li v-for="episode in shown" :key="episode.id">
        <span>{{ episode.title }}</span>
        <div class="progress" :class="{ failed: episode.downloadFailed }"><div :style="{ width: percent(episode.downloadPictureCount, episode.selectedPictureCount) + '%' }"></div></div>
        <span :class="{ 'failed-text': episode.downloadFailed }">{{ episode.downloadFinish ? 'done' : episode.downloadFailed ? 'failed' : episode.fetchedPictures ? episode.downloadPictureCount + ' / ' + episode.selectedPictureCount : 'waiting' }}</span>
      </li>
    </ul>
    <Pager :page="page" :pages="pages" @go="page = $event" :label="'Episode pages of ' + title"></Pager>`,
};

const Queue = {
  components: { TaskStatus, Cover, Pager, QueueEpisodes },
  setup() {
    const state = reactive({ comics: [], episodes: {}, running: null, finishedNow: [] });
    const queued = computed(() => state.comics.filter((comic) => !comic.downloadFinished && !comic.deleting));
    const paging = usePaging(queued, QUEUE_PAGE_SIZE, useQueryPage(VueRouter.useRoute(), VueRouter.useRouter()));
    return { state, queued, ...paging, loading: task(), acting: task() };
  },
  watch: {
    // The episodes of the comics a page shows, read when it comes into view.
    shown(comics) {
      for (const comic of comics) if (!this.state.episodes[comic.id]) this.loadEpisodes(comic.id);
    },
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
      this.state.comics = listOf(loaded.comics);
      this.state.running = loaded.running === 'true';
      for (const comic of this.shown) this.loadEpisodes(comic.id);
    },
    async refresh() {
      try {
        for (const record of listOf(await call('allDownloads', { search: '', customFolder: '' }))) {
          const known = this.state.comics.find((comic) => comic.id === record.id);
          if (!known || known.downloadPictureCount !== record.downloadPictureCount ||
              known.downloadFinished !== record.downloadFinished) this.update(record);
        }
      } catch { /* the next event or look brings the progress */ }
    },
    async loadEpisodes(id) {
      try {
        const episodes = await call('downloadEpList', id);
        this.state.episodes[id] = listOf(episodes).sort((a, b) => a.epOrder - b.epOrder);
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
      if (this.refreshTimers.has(record.id) || !this.shown.some((comic) => comic.id === record.id)) return;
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
      <li v-for="comic in shown" :key="comic.id" class="card" :data-comic="comic.id">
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
          <QueueEpisodes :episodes="state.episodes[comic.id] || []" :title="comic.title"></QueueEpisodes>
        </div>
        <div class="actions"><button class="danger" @click="remove(comic)" :aria-label="'Delete the download of ' + comic.title">Delete</button></div>
      </li>
    </ul>
    <Pager :page="page" :pages="pages" @go="page = $event" label="Queue pages"></Pager>
  </div>`,
};

// Comics a page of the library shows at once: a cover grid of 4, 6 or 8 columns fills evenly.
export const LIBRARY_PAGE_SIZE = 48;

// The comics chosen in the library ({id, title}, in the order chosen). The choice outlasts its
// pages and searches, a visit to another page of the interface, and a reload of the tab.
const CHOICE_KEY = 'tovaki.library.chosen';
const choice = reactive({ comics: savedChoice() });
function savedChoice() {
  try {
    const saved = JSON.parse(sessionStorage.getItem(CHOICE_KEY) || '[]');
    return Array.isArray(saved) ? saved.filter((c) => c && typeof c.id === 'string') : [];
  } catch {
    return [];
  }
}
function setChoice(comics) {
  choice.comics = comics;
  try {
    sessionStorage.setItem(CHOICE_KEY, JSON.stringify(comics));
  } catch { /* a full storage keeps the choice for this visit only */ }
}

const Library = {
  components: { TaskStatus, Cover, Pager },
  setup() {
    const route = VueRouter.useRoute();
    const router = VueRouter.useRouter();
    const loading = task();
    const comics = ref([]);
    const loaded = ref(false);
    const search = computed(() => String(route.query.q || ''));
    const typed = ref(search.value);
    const { page, pages, shown } = usePaging(comics, LIBRARY_PAGE_SIZE, useQueryPage(route, router));
    const choosing = computed(() => route.query.choose === '1');

    let asked = 0;
    async function load() {
      const mine = ++asked;
      const found = await loading.run(async () => listOf(await call('allDownloads', { search: search.value, customFolder: '' })));
      if (mine !== asked || !found) return;
      comics.value = found.filter((comic) => comic.downloadFinished && !comic.deleting);
      loaded.value = true;
      // A comic chosen earlier may have gone since (deleted here or elsewhere).
      if (!search.value && choice.comics.length) {
        const present = new Set(comics.value.map((comic) => comic.id));
        if (choice.comics.some((c) => !present.has(c.id))) setChoice(choice.comics.filter((c) => present.has(c.id)));
      }
    }
    onMounted(() => { setTitle('Library'); load(); });
    // Leaving the library changes the route before the page goes: that is no new search.
    watch(search, (text) => {
      if (route.path !== '/library') return;
      typed.value = text;
      load();
    });

    function submitSearch() {
      const text = typed.value.trim();
      if (text === search.value) load();
      else router.push({ query: { ...route.query, q: text || undefined, page: undefined } });
    }
    const setChoosing = (on) => router.push({ query: { ...route.query, choose: on ? '1' : undefined } });

    const chosenIds = computed(() => new Set(choice.comics.map((c) => c.id)));
    const isChosen = (comic) => chosenIds.value.has(comic.id);
    const shownChosen = computed(() => shown.value.filter(isChosen).length);
    function toggle(comic, on) {
      if (on === isChosen(comic)) return;
      setChoice(on ? [...choice.comics, { id: comic.id, title: comic.title }] : choice.comics.filter((c) => c.id !== comic.id));
    }
    function toggleShown(on) {
      if (!on) {
        const leaving = new Set(shown.value.map((comic) => comic.id));
        setChoice(choice.comics.filter((c) => !leaving.has(c.id)));
        return;
      }
      const added = shown.value.filter((comic) => !isChosen(comic)).map((comic) => ({ id: comic.id, title: comic.title }));
      setChoice([...choice.comics, ...added]);
    }
    const exportChosen = () => router.push({ path: '/exports', query: { ids: choice.comics.map((c) => c.id).join(',') } });

    // Deleting the chosen downloads one by one, with the method's own words for each that fails.
    const confirmDelete = ref(null);
    const removal = reactive({ running: false, total: 0, done: 0, failures: [] });
    async function deleteChosen() {
      confirmDelete.value.close();
      const targets = [...choice.comics];
      Object.assign(removal, { running: true, total: targets.length, done: 0, failures: [] });
      for (const comic of targets) {
        try {
          await call('deleteDownloadComic', comic.id);
          setChoice(choice.comics.filter((c) => c.id !== comic.id));
          comics.value = comics.value.filter((c) => c.id !== comic.id);
        } catch (failure) {
          removal.failures.push({ id: comic.id, title: comic.title, error: failure.message || String(failure) });
        }
        removal.done += 1;
      }
      removal.running = false;
      load();
    }
    const endRemoval = () => Object.assign(removal, { total: 0, done: 0, failures: [] });

    return {
      loading, comics, loaded, search, typed, page, pages, shown, choosing, choice, isChosen, shownChosen,
      submitSearch, setChoosing, toggle, toggleShown, setChoice, exportChosen, confirmDelete, removal,
      deleteChosen, endRemoval, episodesText, percent,
    };
  },
  template: `<div class="library" :class="{ choosing }">
    <div class="toolbar">
      <h1 class="grow">Library</h1>
      <form role="search" class="inline" @submit.prevent="submitSearch">
        <label for="library-search" class="visually-hidden">Search the library</label>
        <input id="library-search" type="search" v-model="typed" placeholder="Search the library">
        <button type="submit">Search</button>
      </form>
      <button v-if="!choosing" type="button" id="library-choose" @click="setChoosing(true)">Choose…</button>
      <button v-else type="button" id="library-choose-done" @click="setChoosing(false)">Done choosing</button>
    </div>
    <TaskStatus :task="loading" label="Loading the library"></TaskStatus>
    <section v-if="removal.total" class="card removal" aria-labelledby="removal-title">
      <h2 id="removal-title">{{ removal.running ? 'Deleting the chosen downloads' : 'Deleted ' + (removal.done - removal.failures.length) + ' of ' + removal.total }}</h2>
      <div class="progress" :class="{ failed: removal.failures.length }" role="progressbar" aria-labelledby="removal-title"
        aria-valuemin="0" :aria-valuemax="removal.total" :aria-valuenow="removal.done"><div :style="{ width: percent(removal.done, removal.total) + '%' }"></div></div>
      <p class="status-line" role="status">{{ removal.done }} of {{ removal.total }} done<template v-if="removal.failures.length">, {{ removal.failures.length }} failed</template></p>
      <ul v-if="removal.failures.length" class="error removal-failures" role="alert">
        <li v-for="failure in removal.failures" :key="failure.id" :data-comic="failure.id"><strong>{{ failure.title }}</strong>: {{ failure.error }}</li>
      </ul>
      <button v-if="!removal.running" type="button" @click="endRemoval">Close</button>
    </section>
    <p v-if="loaded && comics.length === 0" class="card">No finished downloads{{ search ? ' match “' + search + '”' : ' yet' }}.</p>
    <div v-if="choosing && shown.length" class="library-page-choice">
      <input type="checkbox" id="library-choose-page" :checked="shownChosen === shown.length"
        :indeterminate.prop="shownChosen > 0 && shownChosen < shown.length" @change="toggleShown($event.target.checked)">
      <label for="library-choose-page">Choose all on this page</label>
      <span class="muted grow">{{ comics.length.toLocaleString() }} {{ comics.length === 1 ? 'comic' : 'comics' }}{{ search ? ' found' : '' }}</span>
      <button type="button" id="library-choose-none" :disabled="!choice.comics.length || removal.running" @click="setChoice([])">Choose none</button>
    </div>
    <ul class="grid" aria-label="Finished downloads">
      <li v-for="comic in shown" :key="comic.id" :data-comic="comic.id">
        <label v-if="choosing" class="tile choosable" :class="{ chosen: isChosen(comic) }">
          <Cover :local="comic.thumbLocalPath" alt="">
            <input type="checkbox" class="tile-check" :checked="isChosen(comic)" @change="toggle(comic, $event.target.checked)">
          </Cover>
          <span class="title">{{ comic.title }}</span>
          <span class="meta">{{ comic.author }} · {{ episodesText(comic.downloadEpCount) }}</span>
        </label>
        <router-link v-else class="tile" :to="'/download/' + encodeURIComponent(comic.id)">
          <Cover :local="comic.thumbLocalPath" alt=""></Cover>
          <div class="title">{{ comic.title }}</div>
          <div class="meta">{{ comic.author }} · {{ episodesText(comic.downloadEpCount) }}</div>
        </router-link>
      </li>
    </ul>
    <Pager :page="page" :pages="pages" @go="page = $event" label="Library pages"></Pager>

    <div v-if="choosing" class="choose-bar" role="region" aria-label="Chosen comics">
      <span class="choose-count" role="status" data-chosen-count>{{ choice.comics.length.toLocaleString() }} chosen</span>
      <button type="button" class="primary" id="library-export" :disabled="!choice.comics.length || removal.running" @click="exportChosen">Export…</button>
      <button type="button" class="danger" id="library-delete" :disabled="!choice.comics.length || removal.running" @click="confirmDelete.showModal()">Delete…</button>
    </div>

    <dialog ref="confirmDelete" class="confirm-dialog" aria-labelledby="delete-title" aria-describedby="delete-text">
      <h2 id="delete-title">Delete {{ choice.comics.length === 1 ? 'this download' : 'these ' + choice.comics.length.toLocaleString() + ' downloads' }}?</h2>
      <p id="delete-text">The pictures go from this machine; the reading history and files exported elsewhere stay.</p>
      <ul class="confirm-list">
        <li v-for="comic in choice.comics.slice(0, 8)" :key="comic.id">{{ comic.title }}</li>
        <li v-if="choice.comics.length > 8" class="muted">and {{ (choice.comics.length - 8).toLocaleString() }} more</li>
      </ul>
      <div class="toolbar">
        <button type="button" @click="confirmDelete.close()" autofocus>{{ choice.comics.length === 1 ? 'Keep it' : 'Keep them' }}</button>
        <button type="button" class="danger" id="library-delete-confirm" @click="deleteChosen">Delete {{ choice.comics.length === 1 ? 'the download' : choice.comics.length.toLocaleString() + ' downloads' }}</button>
      </div>
    </dialog>
  </div>`,
};

const Download = {
  components: { TaskStatus, Cover, Pager },
  setup() {
    const state = reactive({ comic: null, episodes: [], view: null });
    const paging = usePaging(() => state.episodes, EPISODES_PAGE_SIZE, useQueryPage(VueRouter.useRoute(), VueRouter.useRouter()));
    return { state, ...paging, loading: task(), acting: task() };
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
        <li v-for="episode in shown" :key="episode.id">
          <router-link :to="readLink(episode.epOrder)">{{ episode.title }}</router-link>
          <span class="muted">{{ episode.downloadFinish ? episode.downloadPictureCount + ' pages' : episode.downloadPictureCount + ' / ' + episode.selectedPictureCount }}</span>
        </li>
      </ul>
      <Pager :page="page" :pages="pages" @go="page = $event" label="Episode pages"></Pager>
    </article>
  </div>`,
};

export const routes = [
  { path: '/downloads', component: Queue },
  { path: '/library', component: Library },
  { path: '/download/:id', component: Download },
];
