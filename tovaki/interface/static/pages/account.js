// The service account: signing in with the stored name and password, the profile, punch-in and
// signing out.
import { call } from '/api.js';
import { task, TaskStatus, Cover, account, isNoServiceError, setTitle } from '/ui.js';

const { reactive, onMounted } = Vue;

// Signs in with the stored name and password when the stored token is no longer fresh, and
// records the outcome in `account`.
export async function checkAccount() {
  try {
    account.signedIn = (await call('preLogin')) === 'true';
  } catch (failure) {
    account.signedIn = false;
    account.noService = isNoServiceError(failure.message);
  }
  account.checked = true;
}

// What the service's pages show to a reader who has not signed in.
export const SignInFirst = {
  template: `<div class="card" role="note">
      <p>Sign in to the comic service to browse, read and download.</p>
      <router-link class="button primary" to="/account">Sign in</router-link>
    </div>`,
};

export const NoService = {
  template: `<p class="error" role="alert">this build was made without the comic service's addresses.
      The README's section “The service's values” says how to build with them.</p>`,
};

const Account = {
  components: { TaskStatus, Cover, NoService },
  setup() {
    const state = reactive({ username: '', password: '', profile: null, punch: '' });
    const signing = task();
    const profile = task();
    const punching = task();
    const loadProfile = async () => {
      const user = await profile.run(() => call('userProfile'));
      if (user) state.profile = user;
    };
    onMounted(async () => {
      setTitle('Account');
      try {
        state.username = await call('getUsername');
      } catch { /* the field starts empty */ }
      if (!account.checked) await checkAccount();
      if (account.signedIn) loadProfile();
    });
    const signIn = async () => {
      account.noService = false;
      const done = await signing.run(async () => {
        await call('setUsername', state.username);
        await call('setPassword', state.password);
        await call('login');
        return true;
      });
      if (signing.error) account.noService = isNoServiceError(signing.error);
      if (!done) return;
      state.password = '';
      account.signedIn = true;
      account.checked = true;
      loadProfile();
    };
    const signOut = async () => {
      const done = await signing.run(async () => {
        await call('clearToken');
        await call('setPassword', '');
        return true;
      });
      if (!done) return;
      account.signedIn = false;
      state.profile = null;
    };
    const punchIn = async () => {
      const result = await punching.run(() => call('punchIn'));
      if (result) {
        state.punch = result.status === 'ok' ? 'Punched in for today.' : `Punch-in: ${result.status}`;
        loadProfile();
      }
    };
    return { state, account, signing, profile, punching, signIn, signOut, punchIn };
  },
  template: `<div>
    <h1>Account</h1>
    <NoService v-if="account.noService"></NoService>
    <form v-if="!account.signedIn" class="card" style="max-width: 26rem" @submit.prevent="signIn">
      <h2 style="margin-top: 0">Sign in to the comic service</h2>
      <div class="field">
        <label for="account-name">E-mail or user name</label>
        <input id="account-name" v-model="state.username" autocomplete="username" required style="width: 100%">
      </div>
      <div class="field">
        <label for="account-password">Password</label>
        <input id="account-password" v-model="state.password" type="password" autocomplete="current-password" style="width: 100%">
      </div>
      <TaskStatus :task="signing" label="Signing in"></TaskStatus>
      <button class="primary" type="submit" :disabled="signing.busy">Sign in</button>
    </form>
    <template v-else>
      <TaskStatus :task="profile" label="Loading the profile"></TaskStatus>
      <div v-if="state.profile" class="card">
        <div class="profile">
          <div class="avatar">
            <Cover v-if="state.profile.avatar && state.profile.avatar.path" :image="state.profile.avatar" alt="" eager></Cover>
            <span v-else aria-hidden="true">{{ (state.profile.name || '?').slice(0, 1).toUpperCase() }}</span>
          </div>
          <div>
            <h2 style="margin: 0">{{ state.profile.name }}</h2>
            <div class="muted">{{ state.profile.title }} · level {{ state.profile.level }} · {{ state.profile.exp }} experience</div>
            <div v-if="state.profile.slogan">{{ state.profile.slogan }}</div>
          </div>
        </div>
        <div class="toolbar" style="margin-top: 1rem">
          <button class="primary" @click="punchIn" :disabled="state.profile.isPunched || punching.busy">
            {{ state.profile.isPunched ? 'Punched in today' : 'Punch in' }}</button>
          <button @click="signOut" :disabled="signing.busy">Sign out</button>
        </div>
        <p v-if="state.punch" class="ok" role="status">{{ state.punch }}</p>
        <TaskStatus :task="punching" label="Punching in"></TaskStatus>
        <TaskStatus :task="signing" label="Signing out"></TaskStatus>
      </div>
    </template>
  </div>`,
};

export const routes = [{ path: '/account', component: Account }];
