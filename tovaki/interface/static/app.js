// The reader's shell: the session with the host, the navigation beside every page, and the
// service sign-in check that the service pages rely on.
import { openSession } from '/api.js';
import { createRouter, navigation } from '/routes.js';
import { checkAccount } from '/pages/account.js';

const { createApp } = Vue;

const Shell = {
  setup() {
    return { navigation };
  },
  computed: {
    fullScreen() { return this.$route.meta.fullScreen === true; },
  },
  template: `
    <router-view v-if="fullScreen"></router-view>
    <div v-else class="shell">
      <a class="skip-link" href="#main" @click.prevent="$refs.main.focus()">Skip to the page</a>
      <nav class="nav" aria-label="Main">
        <router-link class="brand" to="/browse" aria-label="tovaki, browse"><img src="/icon.png" alt="" width="28" height="28"><span>tovaki</span></router-link>
        <template v-for="entry in navigation" :key="entry.to || entry.group">
          <div v-if="entry.group" class="group" role="presentation">{{ entry.group }}</div>
          <router-link v-else class="item" :to="entry.to"><span class="icon" aria-hidden="true">{{ entry.icon }}</span>{{ entry.label }}</router-link>
        </template>
      </nav>
      <main class="main" id="main" ref="main" tabindex="-1"><router-view></router-view></main>
    </div>`,
};

const Gate = {
  template: `<main class="gate card">
      <h1>Open the reader from its address</h1>
      <p>This page has no session with the reader's host: it was opened without the address the
      host printed when it started, or the host has started again since.</p>
      <p>Open the address that starts with <code>http://127.0.0.1:</code> and ends with
      <code>#</code> and a long secret: the host writes it to its standard error as
      <code>interface : http://127.0.0.1:&lt;port&gt;/#&lt;secret&gt;</code>, and
      <code>tovaki-call interfaceAddress</code> prints it again.</p>
    </main>`,
};

async function start() {
  let session = false;
  try {
    session = await openSession();
  } catch {
    session = false;
  }
  if (!session) {
    createApp(Gate).mount('#app');
    return;
  }
  const router = createRouter();
  createApp(Shell).use(router).mount('#app');
  checkAccount();
}

start();
