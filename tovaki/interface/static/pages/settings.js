// Every setting of the host, grouped: network, downloads, reading, storage and the interface.
import { call, onEvent } from '/api.js';
import { task, TaskStatus, setTitle } from '/ui.js';
import { LanSwitch } from '/pages/lan.js';

const { reactive } = Vue;

const ENDPOINTS = Array.from({ length: 10 }, (_, i) => i + 1);
const IMAGE_SERVERS = Array.from({ length: 6 }, (_, i) => i + 1);
const QUALITIES = [
  { value: 'original', label: 'Original' },
  { value: 'high', label: 'High' },
  { value: 'medium', label: 'Medium' },
  { value: 'low', label: 'Low' },
];
const DAY = 24 * 60 * 60;

// The cleaning events' texts, as a reader would say them.
const CLEANING = {
  清理网络缓存: 'Emptying the response cache…',
  清理图片缓存: 'Removing the picture cache records…',
  清理图片文件: 'Removing the picture files…',
  清理结束: 'The cache is clean.',
};

const Settings = {
  components: { TaskStatus, LanSwitch },
  setup() {
    return {
      state: reactive({
        proxy: '', switchKey: 0, imageKey: 0, apiClientImages: true, threads: 1, exportPath: '',
        cachePath: '', quality: 'original', cleanDays: 7, port: '8090', open: true,
        pings: {}, imagePings: {}, saved: {}, cleaning: '',
      }),
      loading: task(), saving: task(), pinging: task(), cleaning: task(),
      endpoints: ENDPOINTS, imageServers: IMAGE_SERVERS, qualities: QUALITIES,
    };
  },
  async mounted() {
    setTitle('Settings');
    this.stop = onEvent((event) => {
      if (event.function === 'EXPORT' && CLEANING[event.content]) this.state.cleaning = CLEANING[event.content];
    });
    const loaded = await this.loading.run(async () => {
      const property = (name, defaultValue) => call('loadProperty', { name, defaultValue });
      const [proxy, switchKey, imageKey, apiClientImages, threads, exportPath, cachePath, quality, port, open] =
        await Promise.all([
          call('getProxy'), call('getSwitchAddress'), call('getImageSwitchAddress'), call('getUseApiClientLoadImage'),
          call('loadDownloadThreadCount'), call('loadDownloadAndExportPath'), call('loadDownloadCachePath'),
          property('quality', 'original'), property('interface_port', '8090'), property('interface_open', 'true'),
        ]);
      return { proxy, switchKey, imageKey, apiClientImages, threads, exportPath, cachePath, quality, port, open };
    });
    if (!loaded) return;
    Object.assign(this.state, {
      ...loaded,
      switchKey: Number(loaded.switchKey), imageKey: Number(loaded.imageKey),
      apiClientImages: loaded.apiClientImages === 'true', threads: Number(loaded.threads) || 1,
      open: loaded.open !== 'false',
    });
  },
  beforeUnmount() {
    if (this.stop) this.stop();
  },
  methods: {
    // Runs the calls that save one setting and marks it saved.
    async save(key, ...calls) {
      this.state.saved[key] = false;
      const done = await this.saving.run(async () => {
        for (const [method, params] of calls) await call(method, params);
        return true;
      });
      if (done) this.state.saved[key] = true;
    },
    async ping(key) {
      this.state.pings[key] = '…';
      try {
        this.state.pings[key] = `${await call('ping', String(key))} ms`;
      } catch (failure) {
        this.state.pings[key] = failure.message;
      }
    },
    async pingImage(key) {
      this.state.imagePings[key] = '…';
      try {
        this.state.imagePings[key] = `${await call('pingImg', String(key))} ms`;
      } catch (failure) {
        this.state.imagePings[key] = failure.message;
      }
    },
    async pingAll() {
      await this.pinging.run(() => Promise.all([...ENDPOINTS.map((k) => this.ping(k)), ...IMAGE_SERVERS.map((k) => this.pingImage(k))]));
    },
    async clean(method, params) {
      this.state.cleaning = '';
      const done = await this.cleaning.run(async () => { await call(method, params); return true; });
      if (done && !this.state.cleaning) this.state.cleaning = 'Done.';
      if (done && method === 'autoClean') this.state.cleaning = `Removed what was older than ${this.state.cleanDays} days.`;
    },
  },
  template: `<div>
    <h1>Settings</h1>
    <TaskStatus :task="loading" label="Loading the settings"></TaskStatus>
    <TaskStatus :task="saving" label="Saving"></TaskStatus>
    <div class="settings-grid">
      <section class="card" aria-labelledby="settings-network">
        <h2 id="settings-network" style="margin-top: 0">Network</h2>
        <div class="field">
          <label for="setting-proxy">Proxy (empty for none), as socks5://host:port</label>
          <div class="inline">
            <input id="setting-proxy" v-model="state.proxy" placeholder="socks5://127.0.0.1:1080" style="flex: 1">
            <button @click="save('proxy', ['setProxy', state.proxy])">Save</button>
            <span v-if="state.saved.proxy" class="ok">Saved</span>
          </div>
        </div>
        <div class="field">
          <label for="setting-endpoint">Service endpoint</label>
          <div class="inline">
            <select id="setting-endpoint" v-model.number="state.switchKey" @change="save('switchKey', ['setSwitchAddress', String(state.switchKey)])">
              <option :value="0">The service's own address</option>
              <option v-for="key in endpoints" :key="key" :value="key">Endpoint {{ key }}</option>
            </select>
            <span v-if="state.saved.switchKey" class="ok">Saved</span>
          </div>
        </div>
        <div class="field">
          <label for="setting-image">Image server</label>
          <div class="inline">
            <select id="setting-image" v-model.number="state.imageKey" @change="save('imageKey', ['setImageSwitchAddress', String(state.imageKey)])">
              <option :value="0">Each picture's own server</option>
              <option v-for="key in imageServers" :key="key" :value="key">Image server {{ key }}</option>
            </select>
            <span v-if="state.saved.imageKey" class="ok">Saved</span>
          </div>
        </div>
        <div class="field check-row">
          <input id="setting-api-images" type="checkbox" v-model="state.apiClientImages"
            @change="save('apiClientImages', ['setUseApiClientLoadImage', String(state.apiClientImages)])">
          <label for="setting-api-images">Fetch pictures through the service's client</label>
          <span v-if="state.saved.apiClientImages" class="ok">Saved</span>
        </div>
        <div class="toolbar"><button @click="pingAll" :disabled="pinging.busy">Ping every endpoint and image server</button></div>
        <TaskStatus :task="pinging" label="Pinging"></TaskStatus>
        <table class="ping-table">
          <thead><tr><th scope="col">Endpoint</th><th scope="col">Time</th><th scope="col"><span class="visually-hidden">Ping</span></th></tr></thead>
          <tbody>
            <tr v-for="key in endpoints" :key="'e' + key"><td>Endpoint {{ key }}</td><td>{{ state.pings[key] || '' }}</td>
              <td><button @click="ping(key)" :aria-label="'Ping endpoint ' + key">Ping</button></td></tr>
            <tr v-for="key in imageServers" :key="'i' + key"><td>Image server {{ key }}</td><td>{{ state.imagePings[key] || '' }}</td>
              <td><button @click="pingImage(key)" :aria-label="'Ping image server ' + key">Ping</button></td></tr>
          </tbody>
        </table>
      </section>

      <section class="card" aria-labelledby="settings-downloads">
        <h2 id="settings-downloads" style="margin-top: 0">Downloads</h2>
        <div class="field">
          <label for="setting-threads">Download threads</label>
          <div class="inline">
            <input id="setting-threads" type="number" min="1" max="16" v-model.number="state.threads" style="width: 6rem">
            <button @click="save('threads', ['saveDownloadThreadCount', String(state.threads)])">Save</button>
            <span v-if="state.saved.threads" class="ok">Saved</span>
          </div>
        </div>
        <div class="field">
          <label for="setting-export-path">Download and export folder</label>
          <div class="inline">
            <input id="setting-export-path" v-model="state.exportPath" style="flex: 1">
            <button @click="save('exportPath', ['saveDownloadAndExportPath', state.exportPath])">Save</button>
            <span v-if="state.saved.exportPath" class="ok">Saved</span>
          </div>
        </div>
        <div class="field">
          <label for="setting-cache-path">Download cache folder (empty: inside the data folder)</label>
          <div class="inline">
            <input id="setting-cache-path" v-model="state.cachePath" style="flex: 1">
            <button @click="save('cachePath', ['saveDownloadCachePath', state.cachePath])">Save</button>
            <span v-if="state.saved.cachePath" class="ok">Saved</span>
          </div>
        </div>
      </section>

      <section class="card" aria-labelledby="settings-reading">
        <h2 id="settings-reading" style="margin-top: 0">Reading</h2>
        <div class="field">
          <label for="setting-quality">Picture quality of online reading</label>
          <div class="inline">
            <select id="setting-quality" v-model="state.quality" @change="save('quality', ['saveProperty', { name: 'quality', value: state.quality }])">
              <option v-for="q in qualities" :key="q.value" :value="q.value">{{ q.label }}</option>
            </select>
            <span v-if="state.saved.quality" class="ok">Saved</span>
          </div>
        </div>
      </section>

      <section class="card" aria-labelledby="settings-storage">
        <h2 id="settings-storage" style="margin-top: 0">Storage</h2>
        <div class="field">
          <label for="setting-clean-days">Remove cached pictures and answers older than (days)</label>
          <div class="inline">
            <input id="setting-clean-days" type="number" min="0" v-model.number="state.cleanDays" style="width: 6rem">
            <button @click="clean('autoClean', String(Math.round(state.cleanDays * ${DAY})))" :disabled="cleaning.busy">Remove</button>
          </div>
        </div>
        <div class="toolbar">
          <button @click="clean('cleanImageCache')" :disabled="cleaning.busy">Clean the picture cache</button>
          <button @click="clean('cleanNetworkCache')" :disabled="cleaning.busy">Clean the response cache</button>
          <button @click="clean('clean')" :disabled="cleaning.busy">Clean both</button>
        </div>
        <p v-if="state.cleaning" class="ok" role="status">{{ state.cleaning }}</p>
        <TaskStatus :task="cleaning" label="Cleaning"></TaskStatus>
      </section>

      <section class="card" aria-labelledby="settings-lan">
        <h2 id="settings-lan" style="margin-top: 0">LAN server</h2>
        <p class="muted">Serves the downloaded comics to phones and e-readers on this network.</p>
        <LanSwitch></LanSwitch>
      </section>

      <section class="card" aria-labelledby="settings-interface">
        <h2 id="settings-interface" style="margin-top: 0">Interface</h2>
        <p class="muted">These take effect at the next start.</p>
        <div class="field">
          <label for="setting-port">Port of the reader's pages (0 turns them off)</label>
          <div class="inline">
            <input id="setting-port" type="number" min="0" max="65535" v-model="state.port" style="width: 8rem">
            <button @click="save('port', ['saveProperty', { name: 'interface_port', value: String(state.port) }])">Save</button>
            <span v-if="state.saved.port" class="ok">Saved: takes effect at the next start</span>
          </div>
        </div>
        <div class="field check-row">
          <input id="setting-open" type="checkbox" v-model="state.open"
            @change="save('open', ['saveProperty', { name: 'interface_open', value: state.open ? 'true' : 'false' }])">
          <label for="setting-open">Open the reader in the browser at start-up</label>
          <span v-if="state.saved.open" class="ok">Saved: takes effect at the next start</span>
        </div>
      </section>
    </div>
  </div>`,
};

export const routes = [{ path: '/settings', component: Settings }];
