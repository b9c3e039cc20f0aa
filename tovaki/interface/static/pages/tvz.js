// The TVZ library: archives opened in place by path, their comics, volumes and chapters, the
// reading positions kept per archive file name, and reading a chapter with pictures taken from
// the archive.
import { call, listOf } from '../api.js';
import { usePaging } from '../ui.js';
import { useToolStyle, useTask, formatDate, plural, kitComponents } from './kit.js';
import { FolderField } from './folder_browser.js';
import { tvzEntryUrl, fileNameOfPath } from './tvz_source.js';
import { TvzReaderPage } from './tvz_reader.js';

const { ref, reactive, computed, watch, onMounted } = Vue;

const RECENT_KEY = 'tovaki.tvz.recent';
export const CHAPTERS_PER_PAGE = 50;
export const COMICS_PER_PAGE = 50;

function recentArchives() {
  try {
    return JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
  } catch (e) {
    return [];
  }
}

function rememberArchive(path, name) {
  const list = recentArchives().filter((a) => a.path !== path);
  list.unshift({ path, name, time: new Date().toISOString() });
  localStorage.setItem(RECENT_KEY, JSON.stringify(list.slice(0, 20)));
}

// <tvz-picture :tvz-path :entry :format/>: one picture of the archive, read when shown.
export const TvzPicture = {
  name: 'TvzPicture',
  props: { tvzPath: String, entry: String, format: String, alt: { type: String, default: '' } },
  setup(props) {
    const src = ref('');
    const load = async () => {
      src.value = '';
      if (!props.entry) return;
      try {
        src.value = await tvzEntryUrl(props.tvzPath, props.entry, props.format);
      } catch (e) {
        src.value = '';
      }
    };
    onMounted(load);
    watch(() => [props.tvzPath, props.entry], load);
    return { src };
  },
  template: `<div class="tool-cover"><img v-if="src" :src="src" :alt="alt" decoding="async"></div>`,
};

const TvzHome = {
  name: 'TvzHome',
  components: { ...kitComponents, FolderField },
  setup() {
    useToolStyle();
    const router = VueRouter.useRouter();
    const path = ref('');
    const recent = ref(recentArchives());
    const open = (p) => router.push({ name: 'tvz-archive', query: { path: p } });
    return { path, recent, open, formatDate };
  },
  template: `
    <div class="tool-page" aria-labelledby="tvz-title">
      <h1 id="tvz-title">TVZ archives</h1>
      <form class="tool-card" @submit.prevent="open(path.trim())">
        <p class="tool-muted">A TVZ file holds one or more comics; it is read where it lies, without importing it.</p>
        <folder-field v-model="path" kind="tvz-file" files=".tvz" label="Archive file" placeholder="/home/me/Comics/shelf.tvz"/>
        <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!path.trim()">Open</button></div>
      </form>
      <section v-if="recent.length" class="tool-card" aria-labelledby="tvz-recent">
        <h2 id="tvz-recent">Opened before</h2>
        <ul class="tool-rows">
          <li v-for="a in recent" :key="a.path">
            <button type="button" class="tool-link-button" @click="open(a.path)">{{ a.name }}</button>
            <span class="tool-muted">{{ a.path }} · {{ formatDate(a.time) }}</span>
          </li>
        </ul>
      </section>
    </div>`,
};

const TvzArchivePage = {
  name: 'TvzArchivePage',
  components: { ...kitComponents, TvzPicture },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const task = useTask();
    const archive = ref(null);
    const logs = ref([]);
    const path = computed(() => String(route.query.path || ''));
    const fileName = computed(() => fileNameOfPath(path.value));
    const openComic = ref(-1);
    const chapterPage = reactive({});
    const load = () => task.run(async () => {
      archive.value = null;
      archive.value = await call('tvzInfo', path.value);
      rememberArchive(path.value, archive.value.name || fileName.value);
      await call('viewTvz', { fileName: fileName.value, filePath: path.value });
      logs.value = listOf(await call('tvzComicViewLogs', fileName.value));
      const last = archive.value.comics && archive.value.comics.length === 1 ? 0 : -1;
      openComic.value = last;
    });
    onMounted(load);
    watch(path, load);
    const comics = computed(() => (archive.value && archive.value.comics) || []);
    const { page: comicPage, pages: comicPages, shown: shownComics } = usePaging(comics, COMICS_PER_PAGE);
    const logOf = (comic) => logs.value.find((l) => l.lastViewComicId === comic.id);
    const chapters = (comic) => (comic.volumes || []).flatMap((v) => (v.chapters || []).map((c) => ({ ...c, volume: v })));
    const shownChapters = (comic) => {
      const page = chapterPage[comic.idx] || 1;
      return chapters(comic).slice((page - 1) * CHAPTERS_PER_PAGE, page * CHAPTERS_PER_PAGE);
    };
    const chapterPages = (comic) => Math.ceil(chapters(comic).length / CHAPTERS_PER_PAGE);
    const choose = async (comic) => {
      openComic.value = openComic.value === comic.idx ? -1 : comic.idx;
      try {
        await call('viewTvzComic', { fileName: fileName.value, filePath: path.value, comicId: comic.id, comicTitle: comic.title });
      } catch (e) {
        task.error = e.message;
      }
    };
    const readLink = (comic, chapter, picture = 1) => ({
      name: 'tvz-read',
      query: { path: path.value, comic: comic.idx, volume: chapter.volume.idx, chapter: chapter.idx, picture },
    });
    const continueLink = (comic) => {
      const log = logOf(comic);
      if (!log) return null;
      const chapter = chapters(comic).find((c) => c.id === log.lastViewEpId);
      return chapter ? readLink(comic, chapter, log.lastViewPictureRank) : null;
    };
    const coverOf = (comic) => comic.cover_path || ((chapters(comic)[0] || {}).pictures || [{}])[0].picture_path || '';
    const coverFormat = (comic) => (comic.cover_path ? '' : (((chapters(comic)[0] || {}).pictures || [{}])[0] || {}).format || '');
    return {
      task, archive, logs, path, fileName, comics, shownComics, comicPage, comicPages, openComic, chapterPage,
      logOf, chapters, shownChapters, chapterPages, choose, readLink, continueLink, coverOf, coverFormat, formatDate, plural,
    };
  },
  template: `
    <div class="tool-page" aria-labelledby="tvz-archive-title">
      <h1 id="tvz-archive-title">{{ (archive && archive.name) || fileName }}</h1>
      <p class="tool-muted">{{ path }}</p>
      <tool-waiting v-if="task.waiting">Reading the archive…</tool-waiting>
      <tool-error :text="task.error"/>
      <template v-if="archive">
        <p class="tool-muted">{{ plural(archive.comic_count, 'comic') }} · {{ plural(archive.chapter_count, 'chapter') }} · {{ plural(archive.picture_count, 'picture') }}<template v-if="archive.author"> · {{ archive.author }}</template></p>
        <p v-if="archive.description">{{ archive.description }}</p>
        <ul class="tvz-comics">
          <li v-for="comic in shownComics" :key="comic.idx" class="tvz-comic" :data-tvz-comic="comic.id">
            <div class="tvz-comic-head">
              <tvz-picture :tvz-path="path" :entry="coverOf(comic)" :format="coverFormat(comic)" alt=""/>
              <div>
                <h2><button type="button" class="tool-link-button" :aria-expanded="openComic === comic.idx ? 'true' : 'false'" @click="choose(comic)">{{ comic.title || 'Untitled' }}</button></h2>
                <p class="tool-muted">{{ comic.author }} · {{ plural(comic.chapter_count, 'chapter') }} · {{ plural(comic.picture_count, 'picture') }}</p>
                <p v-if="logOf(comic)" class="tvz-position" data-tvz-position>
                  Left at {{ logOf(comic).lastViewEpName || 'a chapter' }}, picture {{ Math.max(1, logOf(comic).lastViewPictureRank) }} · {{ formatDate(logOf(comic).lastViewTime) }}
                </p>
                <router-link v-if="continueLink(comic)" :to="continueLink(comic)" class="tool-button tool-primary">Continue</router-link>
              </div>
            </div>
            <div v-if="openComic === comic.idx" class="tvz-chapters">
              <ol>
                <li v-for="chapter in shownChapters(comic)" :key="chapter.volume.idx + '-' + chapter.idx">
                  <router-link :to="readLink(comic, chapter)" class="tvz-chapter" :data-tvz-chapter="chapter.id">
                    <span>{{ chapter.title || ('Chapter ' + (chapter.idx + 1)) }}</span>
                    <span class="tool-muted"><template v-if="chapter.volume.title">{{ chapter.volume.title }} · </template>{{ plural(chapter.picture_count, 'picture') }}</span>
                  </router-link>
                </li>
              </ol>
              <tool-pager v-if="chapterPages(comic) > 1" :page="chapterPage[comic.idx] || 1" :pages="chapterPages(comic)" @go="n => (chapterPage[comic.idx] = n)" label="Chapter pages"/>
            </div>
          </li>
        </ul>
        <tool-pager v-if="comicPages > 1" :page="comicPage" :pages="comicPages" @go="n => (comicPage = n)" label="Comic pages"/>
      </template>
    </div>`,
};

export const routes = [
  { path: '/tvz', name: 'tvz', component: TvzHome, meta: { title: 'TVZ archives' } },
  { path: '/tvz/archive', name: 'tvz-archive', component: TvzArchivePage, meta: { title: 'TVZ archive' } },
  { path: '/tvz/read', name: 'tvz-read', component: TvzReaderPage, meta: { title: 'Reading', fullScreen: true } },
];
