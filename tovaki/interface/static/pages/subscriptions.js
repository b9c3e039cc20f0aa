// Subscriptions: comics followed for new episodes, with the count of new ones as a badge, the
// update run (forced on request, the daily one on its own) and its end event.
import { call, listOf, onEvent } from '../api.js';
import { useToolStyle, useTask, formatDate, kitComponents } from './kit.js';

const { ref, reactive, computed, onMounted, onUnmounted } = Vue;

// The subscriptions as last read, shared by the page and the badges elsewhere.
const state = reactive({ list: [], loaded: false, updating: false, lastRun: 0 });

export const newEpisodeTotal = computed(() => state.list.reduce((n, s) => n + Math.max(0, Number(s.newEpCount) || 0), 0));

export async function reloadSubscriptions() {
  state.list = listOf(await call('allSubscribed', ''));
  state.loaded = true;
  return state.list;
}

let eventsHooked = false;
function hookEvents() {
  if (eventsHooked) return;
  eventsHooked = true;
  onEvent((event) => {
    if (event && event.function === 'SUBSCRIBE_UPDATED_GO') {
      state.lastRun = Date.now();
      reloadSubscriptions().catch(() => {});
    }
  });
}

let automaticStarted = false;
// The daily update (subscriptions not refreshed for a day), once per visit of the interface.
export function startAutomaticUpdate() {
  hookEvents();
  if (automaticStarted) return;
  automaticStarted = true;
  call('updateSubscribed', '').catch(() => {});
}

// <subscribe-button :comic-id="id"/>: subscribes to the comic or ends the subscription.
export const SubscribeButton = {
  name: 'SubscribeButton',
  components: { ...kitComponents },
  props: { comicId: { type: String, required: true } },
  setup(props) {
    useToolStyle();
    const task = useTask();
    const subscribed = ref(false);
    const refresh = async () => {
      const found = await call('loadSubscribed', props.comicId);
      subscribed.value = Boolean(found && found.id);
    };
    onMounted(() => task.run(refresh));
    const toggle = () => task.run(async () => {
      await call(subscribed.value ? 'removeSubscribed' : 'addSubscribed', props.comicId);
      await refresh();
      await reloadSubscriptions();
    });
    return { task, subscribed, toggle };
  },
  template: `
    <span class="subscribe-button">
      <button type="button" class="tool-button" :aria-pressed="subscribed ? 'true' : 'false'" :disabled="task.busy" @click="toggle">
        {{ subscribed ? 'Subscribed ✓' : 'Subscribe' }}
      </button>
      <tool-error :text="task.error"/>
    </span>`,
};

const SubscriptionsPage = {
  name: 'SubscriptionsPage',
  components: { ...kitComponents },
  setup() {
    useToolStyle();
    hookEvents();
    const task = useTask();
    const update = useTask();
    const action = useTask();
    const confirm = ref(null);
    onMounted(() => {
      task.run(reloadSubscriptions);
      startAutomaticUpdate();
    });
    const updateNow = () => update.run(async () => {
      state.updating = true;
      try {
        await call('updateSubscribedForce', '');
        await reloadSubscriptions();
      } finally {
        state.updating = false;
      }
    });
    const remove = (s) => action.run(async () => { await call('removeSubscribed', s.id); await reloadSubscriptions(); });
    const removeAll = () => action.run(async () => {
      confirm.value.close();
      await call('removeAllSubscribed', '');
      await reloadSubscriptions();
    });
    const list = computed(() => state.list);
    return { task, update, action, confirm, list, state, updateNow, remove, removeAll, formatDate };
  },
  template: `
    <div class="tool-page" aria-labelledby="subs-title">
      <div class="tool-title-row">
        <h1 id="subs-title">Subscriptions</h1>
        <div class="tool-actions">
          <button type="button" class="tool-button tool-primary" data-update-now @click="updateNow" :disabled="update.busy || !list.length">Update now</button>
          <button type="button" class="tool-button tool-danger" @click="confirm.showModal()" :disabled="!list.length">Remove all…</button>
        </div>
      </div>
      <p class="tool-muted">Up to 10 comics. Subscribe from a comic's page; the count of new episodes clears when you open the comic.</p>
      <tool-waiting v-if="task.waiting">Reading the subscriptions…</tool-waiting>
      <tool-waiting v-if="update.waiting">Asking the service about every subscription (about a second each)…</tool-waiting>
      <tool-error :text="task.error || update.error || action.error"/>
      <p v-if="state.lastRun && !update.busy" class="tool-ok" role="status">Updated at {{ new Date(state.lastRun).toLocaleTimeString() }}</p>
      <p v-if="state.loaded && !list.length" class="tool-muted">No subscriptions yet.</p>
      <ul class="subs-grid">
        <li v-for="s in list" :key="s.id" class="subs-item" :data-comic-id="s.id">
          <router-link :to="'/comic/' + encodeURIComponent(s.id)" class="subs-link">
            <tool-cover :file-server="s.thumbFileServer" :path="s.thumbPath" alt=""/>
            <span v-if="s.newEpCount > 0" class="tool-badge" data-badge :aria-label="s.newEpCount + ' new episodes'">{{ s.newEpCount }} new</span>
            <span class="subs-title">{{ s.title }}</span>
          </router-link>
          <p class="tool-muted">{{ s.epsCount }} episodes · {{ s.author }}</p>
          <p class="tool-muted">Checked <time :datetime="s.updateSubscribeTime">{{ formatDate(s.updateSubscribeTime) }}</time></p>
          <button type="button" class="tool-button" @click="remove(s)" :aria-label="'Unsubscribe from ' + s.title">Unsubscribe</button>
        </li>
      </ul>
      <dialog ref="confirm" class="tool-dialog" aria-labelledby="subs-clear">
        <h2 id="subs-clear">Remove every subscription?</h2>
        <div class="tool-actions">
          <button type="button" class="tool-button" @click="confirm.close()">Keep them</button>
          <button type="button" class="tool-button tool-danger" @click="removeAll">Remove all</button>
        </div>
      </dialog>
    </div>`,
};

export const routes = [
  { path: '/subscriptions', name: 'subscriptions', component: SubscriptionsPage, meta: { title: 'Subscriptions' } },
];
