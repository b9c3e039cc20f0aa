// The reading history, page by page, with where each comic was left; and its sync with a WebDAV
// server or a local file, and the import of an older reader's history.
import { call, listOf } from '../api.js';
import { useToolStyle, useTask, formatDate, kitComponents } from './kit.js';
import { FolderField } from './folder_browser.js';
import { startJob, JobList } from './jobs.js';

const { ref, reactive, computed, watch, onMounted } = Vue;

export const HISTORY_PAGE_SIZE = 30;

// Where "continue" takes the reader: the episode last read, at its picture; the comic's page when
// nothing was read yet.
export function continueLink(entry) {
  const id = encodeURIComponent(entry.id);
  if (!entry.lastViewEpOrder) return { path: `/comic/${id}` };
  const rank = Math.max(1, Number(entry.lastViewPictureRank) || 1);
  return { path: `/read/${id}/${entry.lastViewEpOrder}`, query: { rank } };
}

const DEFAULT_HISTORY_FILE = 'tovaki-history.json';

const HistorySync = {
  name: 'HistorySync',
  components: { ...kitComponents, FolderField, JobList },
  emits: ['merged'],
  setup(props, { emit }) {
    // The password is only ever sent: the host keeps it sealed and answers whether one is saved.
    const form = reactive({ root: '', username: '', password: '', file: DEFAULT_HISTORY_FILE });
    const passwordSaved = ref(false);
    const ready = ref(false);
    const loading = useTask();
    const webdav = useTask();
    const local = useTask();
    const webdavDone = ref('');
    const forgotten = ref(false);
    const localDone = ref('');
    const localPath = ref('');
    const legacyPath = ref('');
    function showSaved(account) {
      if (!account || typeof account !== 'object') return;
      form.root = account.root || '';
      form.username = account.username || '';
      form.file = account.file || DEFAULT_HISTORY_FILE;
      form.password = '';
      passwordSaved.value = !!account.passwordSaved;
    }
    const saveAccount = (extra) => call('saveWebDavAccount', {
      root: form.root.trim(), username: form.username, file: form.file.trim(), password: form.password, ...extra,
    });
    onMounted(async () => {
      // An unreadable account leaves the form empty, to be typed again.
      await loading.run(async () => showSaved(await call('loadWebDavAccount', '')));
      ready.value = true;
    });
    async function syncWebDav() {
      webdavDone.value = '';
      forgotten.value = false;
      const ok = await webdav.run(async () => {
        showSaved(await saveAccount({}));
        await call('mergeHistoriesFromSavedWebDav', '');
        return true;
      });
      if (ok) {
        webdavDone.value = `Synced at ${new Date().toLocaleTimeString()}`;
        emit('merged');
      }
    }
    async function forgetPassword() {
      webdavDone.value = '';
      const ok = await webdav.run(async () => { showSaved(await saveAccount({ password: '', forgetPassword: true })); return true; });
      forgotten.value = !!ok;
    }
    async function syncLocal() {
      localDone.value = '';
      const ok = await local.run(async () => { await call('mergeHistoriesFromLocal', localPath.value.trim()); return true; });
      if (ok) {
        localDone.value = `Merged and written at ${new Date().toLocaleTimeString()}`;
        emit('merged');
      }
    }
    function importLegacy() {
      startJob({
        group: 'legacy-history', title: `History of ${legacyPath.value.split('/').pop()}`,
        method: 'importComicViewFormOff', params: legacyPath.value.trim(),
        describe: () => ({ text: 'Imported into the history' }),
        onDone: (job) => { if (job.state === 'done') emit('merged'); },
      });
    }
    return { form, passwordSaved, ready, loading, webdav, local, webdavDone, forgotten, localDone, localPath, legacyPath, syncWebDav, forgetPassword, syncLocal, importLegacy };
  },
  template: `
    <section class="tool-columns" aria-label="Sync">
      <form class="tool-card" @submit.prevent="syncWebDav" aria-labelledby="sync-webdav" :data-ready="ready ? 'yes' : 'no'">
        <h2 id="sync-webdav">Sync through WebDAV</h2>
        <p class="tool-muted">Merges the file on the server into this history (the newest visit wins), then writes the newest 1000 entries back.</p>
        <div class="tool-field"><label for="dav-root">Server address</label>
          <input id="dav-root" type="url" class="tool-input" v-model="form.root" placeholder="https://dav.example.org/remote.php/dav/files/me/" spellcheck="false"></div>
        <div class="tool-field"><label for="dav-user">User</label>
          <input id="dav-user" type="text" class="tool-input" v-model="form.username" autocomplete="username"></div>
        <div class="tool-field"><label for="dav-password">Password</label>
          <input id="dav-password" type="password" class="tool-input" v-model="form.password" autocomplete="current-password"
            :placeholder="passwordSaved ? 'A password is saved' : ''" :aria-describedby="passwordSaved ? 'dav-password-saved' : null">
          <template v-if="passwordSaved">
            <p id="dav-password-saved" class="tool-muted">Leave it empty to keep the saved one, sealed on this computer.</p>
            <div><button type="button" class="tool-link-button" data-forget-password @click="forgetPassword" :disabled="webdav.busy">Forget the password</button></div>
          </template></div>
        <div class="tool-field"><label for="dav-file">File on the server</label>
          <input id="dav-file" type="text" class="tool-input" v-model="form.file" spellcheck="false"></div>
        <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="webdav.busy || !form.root.trim() || !form.file.trim()">Sync now</button></div>
        <tool-waiting v-if="loading.waiting">Reading the saved account…</tool-waiting>
        <tool-waiting v-if="webdav.waiting">Syncing…</tool-waiting>
        <tool-error :text="webdav.error || loading.error"/>
        <p v-if="webdavDone" class="tool-ok" role="status" data-sync="webdav">{{ webdavDone }}</p>
        <p v-if="forgotten" class="tool-ok" role="status" data-forgotten>The saved password is forgotten.</p>
      </form>
      <form class="tool-card" @submit.prevent="syncLocal" aria-labelledby="sync-local">
        <h2 id="sync-local">Sync through a local file</h2>
        <p class="tool-muted">The same merge with a file on this machine, for example in a folder another tool keeps in sync.</p>
        <folder-field v-model="localPath" kind="history-file" files=".json" label="History file" placeholder="/home/me/Sync/history.json"/>
        <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="local.busy || !localPath.trim()">Merge the file</button></div>
        <tool-waiting v-if="local.waiting">Merging…</tool-waiting>
        <tool-error :text="local.error"/>
        <p v-if="localDone" class="tool-ok" role="status" data-sync="local">{{ localDone }}</p>
      </form>
      <form class="tool-card" @submit.prevent="importLegacy" aria-labelledby="sync-legacy">
        <h2 id="sync-legacy">History of the older reader</h2>
        <p class="tool-muted">Its database file; comics this history does not know are looked up on the service.</p>
        <folder-field v-model="legacyPath" kind="legacy-history" files=".db" label="Database file" placeholder="/home/me/old-reader.db"/>
        <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!legacyPath.trim()">Import</button></div>
        <job-list group="legacy-history" empty=""/>
      </form>
    </section>`,
};

const HistoryPage = {
  name: 'HistoryPage',
  components: { ...kitComponents, HistorySync },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const router = VueRouter.useRouter();
    const task = useTask();
    const entries = ref([]);
    const more = ref(false);
    const page = computed(() => Math.max(1, Number(route.query.page) || 1));
    const confirm = ref(null);
    const action = useTask();

    const load = () => task.run(async () => {
      const list = await call('viewLogPage', { offset: (page.value - 1) * HISTORY_PAGE_SIZE, limit: HISTORY_PAGE_SIZE + 1 });
      more.value = listOf(list).length > HISTORY_PAGE_SIZE;
      entries.value = listOf(list).slice(0, HISTORY_PAGE_SIZE);
    });
    onMounted(load);
    watch(page, load);

    const go = (n) => router.push({ query: { ...route.query, page: n > 1 ? n : undefined } });
    const remove = (entry) => action.run(async () => {
      await call('deleteViewLog', entry.id);
      await load();
      if (!entries.value.length && page.value > 1) go(page.value - 1);
    });
    const clearAll = () => action.run(async () => {
      confirm.value.close();
      await call('clearAllViewLog', '');
      go(1);
      await load();
    });
    const position = (entry) => {
      if (!entry.lastViewEpOrder) return 'Not started';
      const title = entry.lastViewEpTitle ? ` · ${entry.lastViewEpTitle}` : '';
      return `Episode ${entry.lastViewEpOrder}${title}, page ${Math.max(1, Number(entry.lastViewPictureRank) || 1)}`;
    };
    return { task, entries, more, page, go, remove, clearAll, confirm, action, position, formatDate, continueLink, load };
  },
  template: `
    <div class="tool-page" aria-labelledby="history-title">
      <div class="tool-title-row">
        <h1 id="history-title">History</h1>
        <button type="button" class="tool-button tool-danger" @click="confirm.showModal()" :disabled="!entries.length">Clear all…</button>
      </div>
      <tool-waiting v-if="task.waiting">Reading the history…</tool-waiting>
      <tool-error :text="task.error || action.error"/>
      <p v-if="!task.busy && !task.error && !entries.length" class="tool-muted">{{ page > 1 ? 'No more entries.' : 'Nothing read yet: comics you open appear here.' }}</p>
      <ul class="history-list">
        <li v-for="entry in entries" :key="entry.id" class="history-item" :data-comic-id="entry.id">
          <router-link :to="continueLink(entry)" class="history-cover" tabindex="-1" aria-hidden="true">
            <tool-cover :file-server="entry.thumbFileServer" :path="entry.thumbPath" alt=""/>
          </router-link>
          <div class="history-body">
            <h2 class="history-title"><router-link :to="'/comic/' + encodeURIComponent(entry.id)">{{ entry.title || entry.id }}</router-link></h2>
            <p class="tool-muted">{{ entry.author }}</p>
            <p class="history-position" data-position>{{ position(entry) }}</p>
            <p class="tool-muted"><time :datetime="entry.lastViewTime">{{ formatDate(entry.lastViewTime) }}</time></p>
          </div>
          <div class="history-actions">
            <router-link :to="continueLink(entry)" class="tool-button tool-primary">Continue</router-link>
            <button type="button" class="tool-button" @click="remove(entry)" :aria-label="'Remove ' + (entry.title || entry.id) + ' from the history'">Remove</button>
          </div>
        </li>
      </ul>
      <tool-pager v-if="page > 1 || more" :page="page" :more="more" @go="go" label="History pages"/>
      <dialog ref="confirm" class="tool-dialog" aria-labelledby="clear-title">
        <h2 id="clear-title">Clear the whole history?</h2>
        <p>Every entry and reading position goes; downloads stay.</p>
        <div class="tool-actions">
          <button type="button" class="tool-button" @click="confirm.close()">Keep it</button>
          <button type="button" class="tool-button tool-danger" @click="clearAll">Clear all</button>
        </div>
      </dialog>
      <history-sync @merged="load"/>
    </div>`,
};

export const routes = [
  { path: '/history', name: 'history', component: HistoryPage, meta: { title: 'History' } },
];
