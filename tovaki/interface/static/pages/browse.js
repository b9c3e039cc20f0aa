// Browsing the service: categories, comic lists by category, tag, author and team, search, random
// picks and leaderboards.
import { call } from '/api.js';
import { task, TaskStatus, ComicGrid, Cover, Pager, SORTS, account, setTitle } from '/ui.js';
import { SignInFirst } from '/pages/account.js';

const { reactive, watch } = Vue;

const Home = {
  components: { TaskStatus, ComicGrid, Cover, SignInFirst },
  setup() {
    const state = reactive({ categories: [], random: [], top: [] });
    const loading = task();
    const picks = task();
    const load = async () => {
      if (!account.signedIn) return;
      const categories = await loading.run(() => call('categories'));
      if (categories) state.categories = categories.filter((c) => !c.isWeb);
      const [random, top] = await Promise.all([
        picks.run(() => call('randomComics')),
        picks.run(() => call('leaderboard', 'H24')),
      ]);
      if (random) state.random = random;
      if (top) state.top = top.slice(0, 12);
    };
    watch(() => account.signedIn, load, { immediate: true });
    setTitle('Browse');
    return { state, loading, picks, account };
  },
  template: `<div>
    <h1>Browse</h1>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <template v-else>
      <TaskStatus :task="loading" label="Loading the categories"></TaskStatus>
      <h2 id="categories-title">Categories</h2>
      <ul class="grid categories" aria-labelledby="categories-title">
        <li v-for="category in state.categories" :key="category._id">
          <router-link class="tile" :to="{ path: '/comics', query: { c: category.title } }">
            <Cover :image="category.thumb" alt="" eager></Cover>
            <div class="title">{{ category.title }}</div>
          </router-link>
        </li>
      </ul>
      <TaskStatus :task="picks" label="Loading picks"></TaskStatus>
      <template v-if="state.top.length">
        <div class="toolbar"><h2 class="grow">Popular today</h2><router-link to="/leaderboard">All leaderboards</router-link></div>
        <ComicGrid :comics="state.top" label="Popular today"></ComicGrid>
      </template>
      <template v-if="state.random.length">
        <div class="toolbar"><h2 class="grow">Random picks</h2><router-link to="/random">More random picks</router-link></div>
        <ComicGrid :comics="state.random" label="Random picks"></ComicGrid>
      </template>
    </template>
  </div>`,
};

// What a list's query filters by, and its heading.
const FILTERS = [
  { key: 'c', member: 'category', heading: (v) => v },
  { key: 't', member: 'tag', heading: (v) => `Tagged “${v}”` },
  { key: 'a', member: 'author', heading: (v) => `By ${v}` },
  { key: 'ct', member: 'chineseTeam', heading: (v) => `Translated by ${v}` },
  { key: 'ca', member: 'creatorId', heading: () => 'Uploaded by one uploader' },
];

const ComicList = {
  components: { TaskStatus, ComicGrid, Pager, SignInFirst },
  setup() {
    const state = reactive({ page: null });
    const loading = task();
    return { state, loading, account, sorts: SORTS };
  },
  computed: {
    sort() { return this.$route.query.s || 'ua'; },
    pageNumber() { return Number(this.$route.query.page) || 1; },
    heading() {
      const found = FILTERS.find((f) => this.$route.query[f.key]);
      return found ? found.heading(this.$route.query[found.key]) : 'All comics';
    },
  },
  watch: {
    '$route.query': { handler() { this.load(); }, immediate: true },
    'account.signedIn'() { this.load(); },
  },
  methods: {
    async load() {
      if (this.$route.path !== '/comics' || !account.signedIn) return;
      setTitle(this.heading);
      const params = { sort: this.sort, page: this.pageNumber };
      for (const filter of FILTERS) params[filter.member] = this.$route.query[filter.key] || '';
      const page = await this.loading.run(() => call('comics', params));
      if (page) this.state.page = page;
    },
    go(query) { this.$router.push({ path: '/comics', query: { ...this.$route.query, ...query } }); },
  },
  template: `<div>
    <div class="toolbar">
      <h1 class="grow">{{ heading }}</h1>
      <label for="list-sort" class="visually-hidden">Sort by</label>
      <select id="list-sort" :value="sort" @change="go({ s: $event.target.value, page: 1 })">
        <option v-for="option in sorts" :key="option.value" :value="option.value">{{ option.label }}</option>
      </select>
    </div>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <TaskStatus :task="loading" label="Loading the comics"></TaskStatus>
    <template v-if="state.page">
      <p class="muted">{{ state.page.total }} comics</p>
      <ComicGrid :comics="state.page.docs" :label="heading"></ComicGrid>
      <Pager :page="state.page.page" :pages="state.page.pages" @go="go({ page: $event })"></Pager>
    </template>
  </div>`,
};

const Search = {
  components: { TaskStatus, ComicGrid, Pager, SignInFirst },
  setup() {
    const state = reactive({ keyword: '', category: '', categories: [], page: null });
    const loading = task();
    return { state, loading, account, sorts: SORTS };
  },
  computed: {
    sort() { return this.$route.query.s || 'ua'; },
  },
  async mounted() {
    setTitle('Search');
    this.state.keyword = this.$route.query.q || '';
    this.state.category = this.$route.query.c || '';
    this.$refs.keyword.focus();
    try {
      this.state.categories = (await call('categories')).filter((c) => !c.isWeb).map((c) => c.title);
    } catch { /* the results still work without the category choice */ }
  },
  watch: {
    '$route.query': { handler() { this.load(); }, immediate: true },
  },
  methods: {
    async load() {
      const query = this.$route.query;
      if (this.$route.path !== '/search' || query.q === undefined) return;
      const params = { categories: query.c ? [query.c] : [], keyword: query.q, sort: query.s || 'ua',
        page: Number(query.page) || 1 };
      const page = await this.loading.run(() => call('searchComics', params));
      if (page) this.state.page = page;
    },
    submit() {
      this.$router.push({ path: '/search', query: { q: this.state.keyword, c: this.state.category || undefined, s: this.sort, page: 1 } });
    },
    go(query) { this.$router.push({ path: '/search', query: { ...this.$route.query, ...query } }); },
  },
  template: `<div>
    <h1>Search</h1>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <form class="toolbar" role="search" @submit.prevent="submit">
      <label for="search-keyword" class="visually-hidden">Title, author, team or tag</label>
      <input id="search-keyword" ref="keyword" class="grow" type="search" v-model="state.keyword" placeholder="Title, author, team or tag">
      <label for="search-category" class="visually-hidden">Category</label>
      <select id="search-category" v-model="state.category">
        <option value="">Every category</option>
        <option v-for="title in state.categories" :key="title" :value="title">{{ title }}</option>
      </select>
      <label for="search-sort" class="visually-hidden">Sort by</label>
      <select id="search-sort" :value="sort" @change="go({ s: $event.target.value, page: 1 })">
        <option v-for="option in sorts" :key="option.value" :value="option.value">{{ option.label }}</option>
      </select>
      <button class="primary" type="submit">Search</button>
    </form>
    <TaskStatus :task="loading" label="Searching"></TaskStatus>
    <template v-if="state.page">
      <p class="muted" role="status">{{ state.page.total }} comics found</p>
      <ComicGrid :comics="state.page.docs" label="Search results"></ComicGrid>
      <Pager :page="state.page.page" :pages="state.page.pages" @go="go({ page: $event })"></Pager>
    </template>
  </div>`,
};

const BOARDS = [
  { type: 'H24', label: 'Last 24 hours' },
  { type: 'D7', label: 'Last 7 days' },
  { type: 'D30', label: 'Last 30 days' },
  { type: 'knights', label: 'Uploaders' },
];

const Leaderboard = {
  components: { TaskStatus, ComicGrid, SignInFirst },
  setup() {
    return { state: reactive({ comics: [], knights: [] }), loading: task(), boards: BOARDS, account };
  },
  computed: { type() { return this.$route.query.type || 'H24'; } },
  watch: {
    '$route.query': { handler() { this.load(); }, immediate: true },
    'account.signedIn'() { this.load(); },
  },
  methods: {
    async load() {
      if (this.$route.path !== '/leaderboard' || !account.signedIn) return;
      setTitle('Leaderboards');
      if (this.type === 'knights') {
        const knights = await this.loading.run(() => call('leaderboardOfKnight'));
        if (knights) this.state.knights = knights;
      } else {
        const comics = await this.loading.run(() => call('leaderboard', this.type));
        if (comics) this.state.comics = comics;
      }
    },
  },
  template: `<div>
    <h1>Leaderboards</h1>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <div class="toolbar" role="group" aria-label="Leaderboard">
      <router-link v-for="board in boards" :key="board.type" class="button" :to="{ query: { type: board.type } }"
        :aria-current="type === board.type ? 'page' : null" :class="{ primary: type === board.type }">{{ board.label }}</router-link>
    </div>
    <TaskStatus :task="loading" label="Loading the leaderboard"></TaskStatus>
    <ol v-if="type === 'knights'" class="card">
      <li v-for="knight in state.knights" :key="knight._id">
        <router-link :to="{ path: '/comics', query: { ca: knight._id } }">{{ knight.name }}</router-link>
        <span class="muted"> · {{ knight.comicsUploaded }} comics uploaded</span>
      </li>
    </ol>
    <ComicGrid v-else :comics="state.comics" label="Leaderboard"></ComicGrid>
  </div>`,
};

const Random = {
  components: { TaskStatus, ComicGrid, SignInFirst },
  setup() {
    const state = reactive({ comics: [] });
    const loading = task();
    const load = async () => {
      if (!account.signedIn) return;
      const comics = await loading.run(() => call('randomComics'));
      if (comics) state.comics = comics;
    };
    watch(() => account.signedIn, load, { immediate: true });
    setTitle('Random picks');
    return { state, loading, load, account };
  },
  template: `<div>
    <div class="toolbar"><h1 class="grow">Random picks</h1><button @click="load">Pick again</button></div>
    <SignInFirst v-if="account.checked && !account.signedIn"></SignInFirst>
    <TaskStatus :task="loading" label="Picking"></TaskStatus>
    <ComicGrid :comics="state.comics" label="Random picks"></ComicGrid>
  </div>`,
};

export const routes = [
  { path: '/browse', component: Home },
  { path: '/comics', component: ComicList },
  { path: '/search', component: Search },
  { path: '/leaderboard', component: Leaderboard },
  { path: '/random', component: Random },
];
