// A comic's page: its details, tags and categories as links, the episodes, the reading position,
// like and favourite, and downloading all or chosen episodes.
import { call } from '/api.js';
import { task, TaskStatus, Cover, ComicGrid, Pager, usePaging, account, setTitle, episodesText } from '/ui.js';
import { SignInFirst } from '/pages/account.js';

const { reactive } = Vue;

// Every episode of a comic, all pages of the service's episode list, in reading order.
export async function allEpisodes(comicId) {
  const episodes = [];
  for (let page = 1; ; ++page) {
    const result = await call('comicEpPage', { comicId, page });
    episodes.push(...result.docs);
    if (page >= result.pages || result.docs.length === 0) break;
  }
  return episodes.sort((a, b) => a.order - b.order);
}

// The download record of a comic from its service details.
function downloadRecord(info) {
  return {
    id: info._id,
    title: info.title,
    author: info.author,
    pagesCount: info.pagesCount,
    epsCount: info.epsCount,
    finished: info.finished,
    categories: JSON.stringify(info.categories || []),
    thumbOriginalName: info.thumb ? info.thumb.originalName : '',
    thumbFileServer: info.thumb ? info.thumb.fileServer : '',
    thumbPath: info.thumb ? info.thumb.path : '',
    description: info.description,
    chineseTeam: info.chineseTeam,
    tags: JSON.stringify(info.tags || []),
  };
}

// Episodes shown at once in the list to read and in the list to choose downloads from.
const EPISODES_PAGE_SIZE = 40;

const Comic = {
  components: { TaskStatus, Cover, ComicGrid, Pager, SignInFirst },
  setup() {
    const state = reactive({
      info: null, view: null, episodes: null, liked: false, favourite: false,
      subscribed: false, recommended: [], choosing: false, chosen: {}, downloaded: {}, downloadLink: false,
      hasDownload: false, downloadNote: '',
    });
    const reading = usePaging(() => state.episodes, EPISODES_PAGE_SIZE);
    const choosing = usePaging(() => state.episodes, EPISODES_PAGE_SIZE);
    return {
      state, loading: task(), episodesTask: task(), switching: task(), downloading: task(), account,
      episodesText,
      episodePage: reading.page, episodePages: reading.pages, pagedEpisodes: reading.shown,
      choosePage: choosing.page, choosePages: choosing.pages, chooseEpisodes: choosing.shown,
    };
  },
  computed: {
    id() { return this.$route.params.id; },
    chosenCount() { return Object.values(this.state.chosen).filter(Boolean).length; },
    continueText() {
      const view = this.state.view;
      if (!view || !view.lastViewEpOrder) return '';
      return `Continue at episode ${view.lastViewEpOrder}, page ${Math.max(1, view.lastViewPictureRank)}`;
    },
  },
  watch: {
    id: { handler() { this.load(); }, immediate: true },
    'account.signedIn'() { this.load(); },
  },
  methods: {
    async load() {
      if (!this.id || !account.signedIn) return;
      const id = this.id;
      // The position and the download come with the details, so that the buttons do not move
      // once shown.
      const loaded = await this.loading.run(() => Promise.all([
        call('comicInfo', id), call('loadView', id).catch(() => ''),
        call('loadDownloadComic', id).catch(() => ''),
      ]));
      if (!loaded || id !== this.id) return;
      const [info, view, download] = loaded;
      this.state.downloadLink = typeof download === 'object';
      this.state.info = info;
      this.state.view = typeof view === 'object' ? view : null;
      this.state.liked = info.isLiked;
      this.state.favourite = info.isFavourite;
      setTitle(info.title);
      this.loadEpisodes();
      call('loadSubscribed', id).then((s) => { this.state.subscribed = typeof s === 'object'; }).catch(() => {});
      call('recommendation', id).then((comics) => { this.state.recommended = comics || []; }).catch(() => {});
      this.loadDownloaded();
    },
    async loadEpisodes() {
      const episodes = await this.episodesTask.run(() => allEpisodes(this.id));
      if (episodes) this.state.episodes = episodes;
    },
    async loadDownloaded() {
      try {
        const record = await call('loadDownloadComic', this.id);
        this.state.hasDownload = typeof record === 'object';
        const downloaded = {};
        if (this.state.hasDownload) {
          for (const episode of await call('downloadEpList', this.id)) downloaded[episode.id] = episode;
        }
        this.state.downloaded = downloaded;
      } catch { /* the page works without the download marks */ }
    },
    readLink(order, rank) {
      return { path: `/read/${encodeURIComponent(this.id)}/${order}`, query: rank ? { rank } : {} };
    },
    async toggle(method, member) {
      const action = await this.switching.run(() => call(method, this.id));
      if (typeof action === 'string') this.state[member] = !action.startsWith('un');
    },
    async toggleSubscription() {
      const method = this.state.subscribed ? 'removeSubscribed' : 'addSubscribed';
      const done = await this.switching.run(async () => { await call(method, this.id); return true; });
      if (done) this.state.subscribed = !this.state.subscribed;
    },
    chooseAll(value) {
      for (const episode of this.state.episodes || []) {
        if (!this.state.downloaded[episode._id]) this.state.chosen[episode._id] = value;
      }
    },
    async download(all) {
      const episodes = (this.state.episodes || []).filter((episode) =>
        !this.state.downloaded[episode._id] && (all || this.state.chosen[episode._id]));
      if (episodes.length === 0) {
        this.state.downloadNote = 'Every episode chosen is downloaded already.';
        return;
      }
      const request = {
        comic: downloadRecord(this.state.info),
        epList: episodes.map((episode) => ({ comicId: this.id, id: episode._id, epOrder: episode.order, title: episode.title })),
      };
      const done = await this.downloading.run(async () => {
        await call(this.state.hasDownload ? 'addDownload' : 'createDownload', request);
        return true;
      });
      if (!done) return;
      this.state.choosing = false;
      this.state.chosen = {};
      this.state.downloadNote = `${episodesText(episodes.length)} added to the downloads.`;
      this.loadDownloaded();
    },
  },
  template: `<div>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <TaskStatus :task="loading" label="Loading the comic"></TaskStatus>
    <article v-if="state.info">
      <div class="comic-head">
        <Cover :image="state.info.thumb" :alt="'Cover of ' + state.info.title" eager></Cover>
        <div>
          <h1>{{ state.info.title }}</h1>
          <dl class="facts">
            <dt>Author</dt><dd><router-link :to="{ path: '/comics', query: { a: state.info.author } }">{{ state.info.author }}</router-link></dd>
            <template v-if="state.info.chineseTeam"><dt>Team</dt><dd><router-link :to="{ path: '/comics', query: { ct: state.info.chineseTeam } }">{{ state.info.chineseTeam }}</router-link></dd></template>
            <template v-if="state.info._creator && state.info._creator._id"><dt>Uploader</dt><dd><router-link :to="{ path: '/comics', query: { ca: state.info._creator._id } }">{{ state.info._creator.name }}</router-link></dd></template>
            <dt>Episodes</dt><dd>{{ episodesText(state.info.epsCount) }}, {{ state.info.pagesCount }} pages{{ state.info.finished ? ', finished' : ', ongoing' }}</dd>
            <dt>Readers</dt><dd>{{ state.info.viewsCount }} views · {{ state.info.likesCount }} likes</dd>
            <dt>Categories</dt><dd class="chips"><router-link v-for="c in state.info.categories" :key="c" class="chip" :to="{ path: '/comics', query: { c } }">{{ c }}</router-link></dd>
            <dt>Tags</dt><dd class="chips"><router-link v-for="t in state.info.tags" :key="t" class="chip" :to="{ path: '/comics', query: { t } }">#{{ t }}</router-link></dd>
          </dl>
          <p>{{ state.info.description }}</p>
          <div class="continue">
            <router-link v-if="continueText" class="button primary" :to="readLink(state.view.lastViewEpOrder, state.view.lastViewPictureRank)">{{ continueText }}</router-link>
            <router-link v-else-if="state.episodes && state.episodes.length" class="button primary" :to="readLink(state.episodes[0].order)">Start reading</router-link>
            <button v-else class="primary" disabled>Start reading</button>
            <button :aria-pressed="state.liked ? 'true' : 'false'" :disabled="switching.busy" @click="toggle('switchLike', 'liked')">♥ Like</button>
            <button :aria-pressed="state.favourite ? 'true' : 'false'" :disabled="switching.busy" @click="toggle('switchFavourite', 'favourite')">★ Favourite</button>
            <button :aria-pressed="state.subscribed ? 'true' : 'false'" :disabled="switching.busy" @click="toggleSubscription">Subscribe</button>
            <button id="download-choose" @click="state.choosing = !state.choosing" :aria-expanded="state.choosing ? 'true' : 'false'">↓ Download…</button>
            <router-link class="button" :to="'/community/comic/' + encodeURIComponent(id)">Comments</router-link>
            <router-link v-if="state.downloadLink" class="button" :to="'/download/' + encodeURIComponent(id)">Downloaded episodes</router-link>
          </div>
          <TaskStatus :task="switching" label="Saving"></TaskStatus>
        </div>
      </div>

      <section v-if="state.choosing" class="card" aria-labelledby="download-title" style="margin-top: 1rem">
        <h2 id="download-title" style="margin-top: 0">Download episodes</h2>
        <div class="toolbar">
          <button id="download-all" class="primary" :disabled="downloading.busy" @click="download(true)">Download all</button>
          <button id="download-chosen" :disabled="downloading.busy || chosenCount === 0" @click="download(false)">Download {{ chosenCount }} chosen</button>
          <button @click="chooseAll(true)">Choose all</button>
          <button @click="chooseAll(false)">Choose none</button>
        </div>
        <ul class="episodes">
          <li v-for="episode in chooseEpisodes" :key="episode._id">
            <input type="checkbox" :id="'choose-' + episode._id" v-model="state.chosen[episode._id]" :disabled="!!state.downloaded[episode._id]">
            <label :for="'choose-' + episode._id" style="margin: 0; color: inherit; flex: 1">{{ episode.title }}<span v-if="state.downloaded[episode._id]" class="muted"> · downloaded</span></label>
          </li>
        </ul>
        <Pager :page="choosePage" :pages="choosePages" @go="choosePage = $event" label="Pages of episodes to choose"></Pager>
        <TaskStatus :task="downloading" label="Adding to the downloads"></TaskStatus>
      </section>
      <p v-if="state.downloadNote" class="ok" role="status">{{ state.downloadNote }} <router-link to="/downloads">See the downloads</router-link></p>

      <h2 id="episodes-title">Episodes</h2>
      <TaskStatus :task="episodesTask" label="Loading the episodes"></TaskStatus>
      <ul class="episodes" aria-labelledby="episodes-title">
        <li v-for="episode in pagedEpisodes" :key="episode._id" :class="{ current: state.view && state.view.lastViewEpOrder === episode.order }">
          <router-link :to="readLink(episode.order)">{{ episode.title }}</router-link>
          <span v-if="state.downloaded[episode._id]" class="muted" title="Downloaded">↓</span>
        </li>
      </ul>
      <Pager :page="episodePage" :pages="episodePages" @go="episodePage = $event" label="Episode pages"></Pager>

      <template v-if="state.recommended.length">
        <h2>You may also like</h2>
        <ComicGrid :comics="state.recommended" label="Recommended comics"></ComicGrid>
      </template>
    </article>
  </div>`,
};

export const routes = [{ path: '/comic/:id', component: Comic }];
