// The LAN reading server: on and off, and the addresses a phone or an e-reader types (the reading
// page, the OPDS catalogue, the progress sync), each also as a QR code drawn here.
import { call } from '../api.js';
import { useToolStyle, useTask, kitComponents } from './kit.js';
import { QrCode } from './qr.js';

const { ref, reactive, computed, onMounted } = Vue;

export const LAN_DEFAULT_PORT = 8080;

// What the page knows of the server: whether it runs and on which port. The port comes from the
// host when it says (webServerPort), else the server's fixed one.
const server = reactive({ running: false, port: LAN_DEFAULT_PORT, known: false });

async function readPort() {
  try {
    const port = Number(await call('webServerPort', ''));
    server.running = port > 0;
    if (port > 0) server.port = port;
    server.known = true;
  } catch (e) {
    server.known = false;
  }
}

export function lanAddresses(ips, port) {
  return ips.map((ip) => {
    const host = ip.includes(':') ? `[${ip}]` : ip;
    const base = `http://${host}:${port}`;
    return { ip, reading: `${base}/`, opds: `${base}/opds/`, kosync: `${base}/kosync` };
  });
}

// <lan-switch/>: the server on or off in a line, with a link to the page of its addresses, for
// the settings page.
export const LanSwitch = {
  name: 'LanSwitch',
  components: { ...kitComponents },
  setup() {
    useToolStyle();
    const task = useTask();
    onMounted(() => task.run(readPort));
    const toggle = () => task.run(async () => {
      await call(server.running ? 'stopWebServer' : 'startWebServer', '');
      server.running = !server.running;
      await readPort();
    });
    return { task, server, toggle };
  },
  template: `
    <div class="lan-switch">
      <button type="button" class="tool-button" :aria-pressed="server.running ? 'true' : 'false'" :disabled="task.busy" @click="toggle" data-lan-switch>
        {{ server.running ? 'LAN server on (port ' + server.port + ')' : 'LAN server off' }}</button>
      <router-link v-if="server.running" to="/lan" class="tool-link">Addresses and QR codes</router-link>
      <tool-error :text="task.error"/>
    </div>`,
};

const LanPage = {
  name: 'LanPage',
  components: { ...kitComponents, QrCode },
  setup() {
    useToolStyle();
    const task = useTask();
    const ips = ref([]);
    const shown = ref('reading');
    onMounted(() => task.run(async () => {
      await readPort();
      ips.value = String((await call('clientIpSet', '')) || '').split(',').map((s) => s.trim()).filter(Boolean);
    }));
    const addresses = computed(() => lanAddresses(ips.value.length ? ips.value : ['127.0.0.1'], server.port));
    const onlyLoopback = computed(() => !ips.value.length);
    const start = () => task.run(async () => {
      await call('startWebServer', '');
      server.running = true;
      await readPort();
      if (!server.known) server.running = true;
    });
    const stop = () => task.run(async () => {
      await call('stopWebServer', '');
      server.running = false;
    });
    const kinds = [
      { key: 'reading', label: 'Reading page', hint: 'for any browser on the network' },
      { key: 'opds', label: 'OPDS catalogue', hint: 'for reading apps' },
      { key: 'kosync', label: 'Progress sync', hint: 'the server address an e-reader types for its progress sync' },
    ];
    return { task, server, addresses, onlyLoopback, start, stop, kinds, shown };
  },
  template: `
    <div class="tool-page" aria-labelledby="lan-title">
      <div class="tool-title-row">
        <h1 id="lan-title">Reading on the network</h1>
        <div class="tool-actions">
          <span class="lan-state" :class="{ on: server.running }" data-lan-state>{{ server.running ? 'On' : 'Off' }}</span>
          <button v-if="!server.running" type="button" class="tool-button tool-primary" data-lan-start @click="start" :disabled="task.busy">Start the server</button>
          <button v-else type="button" class="tool-button" data-lan-stop @click="stop" :disabled="task.busy">Stop the server</button>
        </div>
      </div>
      <p class="tool-muted">Phones, tablets and e-readers on the same network read the finished downloads. There is no sign-in: start it only on a network you trust.</p>
      <tool-waiting v-if="task.waiting">Working…</tool-waiting>
      <tool-error :text="task.error"/>
      <template v-if="server.running">
        <p v-if="onlyLoopback" class="tool-note">This machine has no network address other than loopback: the address below works on this machine only.</p>
        <div class="tool-tabs" role="radiogroup" aria-label="Address for">
          <label v-for="k in kinds" :key="k.key" class="tool-tab" :class="{ chosen: shown === k.key }">
            <input type="radio" name="lan-kind" :value="k.key" v-model="shown"> {{ k.label }}
          </label>
        </div>
        <ul class="lan-addresses">
          <li v-for="a in addresses" :key="a.ip" class="lan-address">
            <qr-code :text="a[shown]" :label="'QR code of ' + a[shown]"/>
            <div>
              <p class="lan-url"><a v-if="shown !== 'kosync'" :href="a[shown]" target="_blank" rel="noopener" data-lan-url>{{ a[shown] }}</a><code v-else data-lan-url>{{ a[shown] }}</code></p>
              <p class="tool-muted">{{ kinds.find(k => k.key === shown).hint }}</p>
              <dl class="lan-all">
                <dt>Reading page</dt><dd><code>{{ a.reading }}</code></dd>
                <dt>OPDS catalogue</dt><dd><code>{{ a.opds }}</code></dd>
                <dt>Progress sync</dt><dd><code>{{ a.kosync }}</code></dd>
              </dl>
            </div>
          </li>
        </ul>
      </template>
    </div>`,
};

export const routes = [
  { path: '/lan', name: 'lan', component: LanPage, meta: { title: 'Network' } },
];
