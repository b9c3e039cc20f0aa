// Exports of finished downloads: one comic (from its page) or several (chosen here or in the
// library), to every form the native side writes, or straight to another device.
import { call, listOf, onEvent } from '../api.js';
import {
  useToolStyle, useTask, formatDate, formatSize, fileNameOf, exportStamp, joinPath, kitComponents,
} from './kit.js';
import { usePaging } from '../ui.js';
import { FolderField } from './folder_browser.js';
import { startJob, JobList } from './jobs.js';

const { ref, reactive, computed, watch, onMounted } = Vue;

// Each form: its method, what the native side adds to the name, and what its result means.
export const EXPORT_KINDS = [
  { key: 'package', label: 'Comic package', hint: 'ZIP with a viewer page; imports back', method: 'exportComicDownload', ext: '.zip', answers: 'path' },
  { key: 'cbz', label: 'CBZ', hint: 'one comic book archive with ComicInfo', method: 'exportComicDownloadToCbz', ext: '.cbz', answers: 'path' },
  { key: 'cbzs', label: 'CBZ per episode', hint: 'a ZIP holding one CBZ for each episode', method: 'exportComicDownloadToCbzsZip', ext: '.cbzs.zip', answers: 'name' },
  { key: 'jpeg', label: 'JPEG folder', hint: 'a folder of pictures, episode by episode', method: 'exportComicDownloadToJPG', ext: '', folder: true },
  { key: 'jpeg-partial', label: 'JPEG folder, even unfinished', hint: 'what has been downloaded so far', method: 'exportComicJpegsEvenNotFinish', ext: '', folder: true },
  { key: 'picture-zip', label: 'Picture ZIP', hint: 'the pictures alone in one ZIP', method: 'exportComicDownloadJpegZip', ext: '.bare.zip', answers: 'path' },
  { key: 'pdf', label: 'PDF', hint: 'one file, a page per picture', method: 'exportComicDownloadToPDF', ext: '.pdf', ownExt: true },
  { key: 'pdf-folder', label: 'PDF per episode', hint: 'a folder with one PDF for each episode', method: 'exportComicDownloadToPDFFolder', ext: '', folder: true },
  { key: 'tvz', label: 'TVZ', hint: 'one archive of all chosen comics, read in place', method: 'exportComicDownloadToTvz', ext: '.tvz', together: true },
  { key: 'tvi', label: 'TVI', hint: 'the package in the reader\'s own form; imports back', method: 'exportComicDownloadToTvi', ext: '.tvi', answers: 'path' },
  { key: 'device', label: 'To another device', hint: 'the other side imports it over the network', device: true },
];

// The offer to another device, kept while the person goes elsewhere.
const offer = reactive({ comicId: '', title: '', port: 0, addresses: [], state: '', error: '' });
let offerListening = false;
function listenForOffer() {
  if (offerListening) return;
  offerListening = true;
  onEvent((event) => {
    if (!event || event.function !== 'EXPORT' || offer.state !== 'waiting') return;
    if (event.content === '导出成功') offer.state = 'sent';
    if (event.content === '导出失败') offer.state = 'failed';
  });
}

async function pictureSizes(comicId) {
  const episodes = await call('downloadEpList', comicId);
  let bytes = 0;
  let pictures = 0;
  for (const episode of episodes || []) {
    for (const picture of listOf(await call('downloadPicturesByEpId', episode.id))) {
      bytes += Number(picture.fileSize) || 0;
      pictures += 1;
    }
  }
  return { bytes, pictures, episodes: (episodes || []).length };
}

// Queues the export of `comics` (download records) as `kind` into `dir`; `name` is used for a
// single output.
export function queueExport(kind, comics, dir, name) {
  const stamp = exportStamp();
  const pictures = (c) => Number(c.downloadPictureCount) || 0;
  if (kind.together) {
    const chosen = name.trim() || (comics.length === 1 ? `${fileNameOf(comics[0].title)}-${stamp}` : stamp);
    const file = fileNameOf(chosen) + kind.ext;
    return [startJob({
      group: 'export',
      title: `${kind.label}: ${comics.length === 1 ? comics[0].title : `${comics.length} comics`}`,
      method: kind.method,
      params: { comicIds: comics.map((c) => c.id), dir, name: chosen },
      total: comics.reduce((n, c) => n + pictures(c), 0),
      describe: () => ({ text: file, path: joinPath(dir, file) }),
    })];
  }
  return comics.map((comic) => {
    const chosen = (comics.length === 1 && name.trim()) || `${fileNameOf(comic.title)}-${stamp}`;
    const sent = kind.ownExt ? chosen + kind.ext : chosen;
    const file = fileNameOf(chosen) + kind.ext;
    return startJob({
      group: 'export',
      title: `${kind.label}: ${comic.title}`,
      method: kind.method,
      params: { comicId: comic.id, dir, name: sent },
      total: pictures(comic),
      describe: (result) => {
        if (kind.answers === 'path' && result) return { text: String(result).split('/').pop(), path: String(result) };
        if (kind.answers === 'name' && result) return { text: String(result), path: joinPath(dir, String(result)) };
        return { text: file, path: joinPath(dir, file) };
      },
    });
  });
}

const ChooseDownloads = {
  name: 'ChooseDownloads',
  components: { ...kitComponents },
  props: { chosen: { type: Array, required: true } },
  emits: ['update:chosen'],
  setup(props, { emit }) {
    const task = useTask();
    const all = ref([]);
    const search = ref('');
    const { page, pages, shown } = usePaging(all, 48);
    const load = () => task.run(async () => {
      const list = await call('allDownloads', { search: search.value, customFolder: '' });
      all.value = listOf(list).filter((c) => c.downloadFinished && !c.deleting);
      page.value = 1;
    });
    onMounted(load);
    let timer = 0;
    watch(search, () => { clearTimeout(timer); timer = setTimeout(load, 250); });
    const isChosen = (comic) => props.chosen.some((c) => c.id === comic.id);
    const toggle = (comic) => emit('update:chosen', isChosen(comic)
      ? props.chosen.filter((c) => c.id !== comic.id) : [...props.chosen, comic]);
    const chooseAllShown = () => emit('update:chosen', [...props.chosen, ...shown.value.filter((c) => !isChosen(c))]);
    return { task, all, search, page, pages, shown, isChosen, toggle, chooseAllShown, formatDate };
  },
  template: `
    <section class="tool-card" aria-labelledby="choose-title">
      <h2 id="choose-title">Choose finished downloads</h2>
      <div class="tool-row">
        <label class="tool-inline"><span>Search</span>
          <input type="search" class="tool-input" v-model="search" placeholder="Title or author"></label>
        <button type="button" class="tool-button" @click="chooseAllShown" :disabled="!shown.length">Choose all on this page</button>
      </div>
      <tool-waiting v-if="task.waiting">Reading the library…</tool-waiting>
      <tool-error :text="task.error"/>
      <p v-if="!task.busy && !all.length && !task.error" class="tool-muted">No finished downloads yet.</p>
      <ul class="choose-grid">
        <li v-for="comic in shown" :key="comic.id">
          <label class="choose-item" :class="{ chosen: isChosen(comic) }">
            <input type="checkbox" :checked="isChosen(comic)" @change="toggle(comic)">
            <tool-cover :local-path="comic.thumbLocalPath" alt=""/>
            <span class="choose-title">{{ comic.title }}</span>
            <span class="tool-muted">{{ comic.downloadPictureCount }} pictures</span>
          </label>
        </li>
      </ul>
      <tool-pager v-if="pages > 1" :page="page" :pages="pages" @go="n => (page = n)" label="Downloads pages"/>
    </section>`,
};

const ExportPage = {
  name: 'ExportPage',
  components: { ...kitComponents, FolderField, JobList, ChooseDownloads },
  setup() {
    useToolStyle();
    listenForOffer();
    const route = VueRouter.useRoute();
    const task = useTask();
    const comics = ref([]);
    const kindKey = ref(localStorage.getItem('tovaki.export.kind') || 'package');
    const kind = computed(() => EXPORT_KINDS.find((k) => k.key === kindKey.value) || EXPORT_KINDS[0]);
    const dirs = reactive({});
    const dir = computed({
      get: () => dirs[kind.value.key] || '',
      set: (value) => { dirs[kind.value.key] = value; },
    });
    const name = ref('');
    const size = ref(null);
    const fixedChoice = computed(() => Boolean(route.query.ids || route.query.comic || route.params.comicId));
    const offerTask = useTask();

    const ids = () => String(route.params.comicId || route.query.ids || route.query.comic || '').split(',').filter(Boolean);
    const load = () => task.run(async () => {
      size.value = null;
      const found = [];
      for (const id of ids()) {
        const comic = await call('loadDownloadComic', id);
        if (!comic) throw new Error(`no download of the comic ${id}`);
        found.push(comic);
      }
      comics.value = found;
      if (found.length === 1) size.value = await pictureSizes(found[0].id);
    });
    onMounted(() => { if (ids().length) load(); });
    watch(() => [route.query.ids, route.query.comic, route.params.comicId], () => { if (ids().length) load(); else comics.value = []; });
    watch(kindKey, (key) => localStorage.setItem('tovaki.export.kind', key));

    const single = computed(() => comics.value.length === 1);
    const unfinished = computed(() => comics.value.filter((c) => !c.downloadFinished));
    const defaultName = computed(() => {
      if (!comics.value.length) return '';
      if (single.value) return `${fileNameOf(comics.value[0].title)}-${exportStamp()}`;
      return kind.value.together ? exportStamp() : '';
    });
    const preview = computed(() => {
      if (kind.value.device || !comics.value.length) return '';
      if (!single.value && !kind.value.together) return `one ${kind.value.folder ? 'folder' : 'file'} per comic, named after its title`;
      const chosen = name.value.trim() || defaultName.value;
      return fileNameOf(chosen) + (kind.value.ext || '') + (kind.value.folder ? '/' : '');
    });
    const canExport = computed(() => comics.value.length && dir.value.trim() && !kind.value.device
      && (single.value || kind.value.together || !name.value.trim()));

    function exportNow() {
      queueExport(kind.value, comics.value, dir.value.trim(), name.value.trim());
      name.value = '';
    }

    async function offerNow() {
      const comic = comics.value[0];
      await offerTask.run(async () => {
        offer.state = '';
        offer.error = '';
        const port = Number(await call('exportComicUsingSocket', comic.id));
        const ips = String(await call('clientIpSet') || '').split(',').filter(Boolean);
        Object.assign(offer, { comicId: comic.id, title: comic.title, port, addresses: ips, state: 'waiting' });
      });
    }
    async function cancelOffer() {
      await offerTask.run(async () => {
        await call('exportComicUsingSocketExit', '');
        if (offer.state === 'waiting') offer.state = 'cancelled';
      });
    }

    return {
      task, comics, kinds: EXPORT_KINDS, kindKey, kind, dir, name, size, single, unfinished, preview,
      defaultName, canExport, exportNow, fixedChoice, offer, offerNow, cancelOffer, offerTask,
      formatSize, formatDate,
    };
  },
  template: `
    <div class="tool-page" aria-labelledby="export-title">
      <h1 id="export-title">Export</h1>
      <tool-waiting v-if="task.waiting">Reading the download…</tool-waiting>
      <tool-error :text="task.error"/>

      <choose-downloads v-if="!fixedChoice" v-model:chosen="comics"/>

      <section v-if="comics.length" class="tool-card" aria-labelledby="chosen-title">
        <h2 id="chosen-title">{{ single ? comics[0].title : comics.length + ' comics' }}</h2>
        <p v-if="single" class="tool-muted">
          {{ comics[0].author }}<template v-if="size"> · {{ size.episodes }} episodes · {{ size.pictures }} pictures · {{ formatSize(size.bytes) }}</template>
          <template v-if="formatDate(comics[0].downloadFinishedTime)"> · downloaded {{ formatDate(comics[0].downloadFinishedTime) }}</template>
        </p>
        <ul v-else class="tool-chips"><li v-for="c in comics" :key="c.id">{{ c.title }}</li></ul>
        <p v-if="unfinished.length" class="tool-note">Not finished yet: {{ unfinished.map(c => c.title).join(', ') }}. Only the TVZ, PDF and "even unfinished" forms take them.</p>
      </section>

      <form v-if="comics.length" class="tool-card" @submit.prevent="exportNow" aria-labelledby="form-title">
        <h2 id="form-title">Form</h2>
        <fieldset class="kind-grid">
          <legend class="visually-hidden">Export form</legend>
          <label v-for="k in kinds" :key="k.key" class="kind" :class="{ chosen: kindKey === k.key }"
                 v-show="!(k.device && !single)">
            <input type="radio" name="kind" :value="k.key" v-model="kindKey">
            <span class="kind-label">{{ k.label }}</span>
            <span class="kind-hint">{{ k.hint }}</span>
          </label>
        </fieldset>

        <template v-if="!kind.device">
          <folder-field :key="kind.key" v-model="dir" :kind="'export-' + kind.key" label="Into the folder" placeholder="/home/me/Comics"/>
          <div v-if="single || kind.together" class="tool-field">
            <label for="export-name">Name</label>
            <input id="export-name" type="text" class="tool-input" v-model="name" :placeholder="defaultName" spellcheck="false">
          </div>
          <p class="tool-muted" v-if="preview">Writes {{ preview }}</p>
          <div class="tool-actions">
            <button type="submit" class="tool-button tool-primary" :disabled="!canExport">Export</button>
          </div>
        </template>

        <section v-else class="offer" aria-live="polite">
          <p class="tool-muted">The other device opens its Import page and connects to one of the addresses below. One offer serves one connection.</p>
          <div class="tool-actions">
            <button type="button" class="tool-button tool-primary" @click="offerNow" :disabled="offer.state === 'waiting'">Offer {{ comics[0].title }}</button>
            <button type="button" class="tool-button" @click="cancelOffer" :disabled="offer.state !== 'waiting'">Cancel the offer</button>
          </div>
          <tool-waiting v-if="offerTask.waiting">Opening the offer…</tool-waiting>
          <tool-error :text="offerTask.error"/>
          <div v-if="offer.port" class="offer-box">
            <p><strong>{{ offer.title }}</strong> — port {{ offer.port }}</p>
            <ul class="tool-addresses"><li v-for="a in offer.addresses" :key="a"><code>{{ a }}:{{ offer.port }}</code></li></ul>
            <p v-if="!offer.addresses.length" class="tool-note">This machine has no network address other than loopback.</p>
            <p class="offer-state" :data-offer-state="offer.state">{{ { waiting: 'Waiting for the other device…', sent: 'Sent', failed: 'The transfer failed', cancelled: 'Cancelled' }[offer.state] || '' }}</p>
          </div>
        </section>
      </form>

      <!-- With the comics named by the address, the list waits for the form: drawn first, it would
           be pushed down the page once the form arrives above it. -->
      <section v-if="!fixedChoice || comics.length || task.error" class="tool-card" aria-labelledby="jobs-title">
        <h2 id="jobs-title">Exports</h2>
        <job-list group="export" empty="No export has run yet."/>
      </section>
    </div>`,
};

export const routes = [
  { path: '/exports', name: 'exports', component: ExportPage, alias: '/export', meta: { title: 'Export' } },
  { path: '/exports/:comicId', name: 'export-comic', component: ExportPage, alias: '/export/:comicId', meta: { title: 'Export' } },
];
