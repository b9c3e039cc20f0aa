// The community pages: the comments of a comic or a game (paged, with replies and likes, and
// posting), my own comments, the games with their download links, and the profile's slogan,
// password and avatar.
import { call } from '../api.js';
import { useToolStyle, useTask, formatDate, plural, remoteCoverUrl, kitComponents } from './kit.js';

const { ref, reactive, computed, watch, onMounted } = Vue;

// What differs between the comments of a comic and those of a game.
const THREADS = {
  comic: {
    page: (id, page) => call('comments', { comicId: id, page }),
    children: (commentId, page) => call('commentChildren', { commentId, page }),
    post: (id, content) => call('postComment', { comicId: id, content }),
    reply: (id, commentId, content) => call('postChildComment', { comicId: id, commentId, content }),
    like: (id, commentId) => call('switchLikeComment', { commentId, comicId: id }),
  },
  game: {
    page: (id, page) => call('gameComments', { gameId: id, page }),
    children: (commentId, page) => call('gameCommentChildren', { commentId, page }),
    post: (id, content) => call('postGameComment', { gameId: id, content }),
    reply: (id, commentId, content) => call('postGameChildComment', { gameId: id, commentId, content }),
    like: (id, commentId) => call('switchLikeGameComment', { commentId, gameId: id }),
  },
};

const Avatar = {
  name: 'Avatar',
  props: { image: Object, name: String },
  setup(props) {
    const src = ref('');
    const load = async () => {
      try {
        src.value = props.image ? await remoteCoverUrl(props.image.fileServer, props.image.path) : '';
      } catch (e) {
        src.value = '';
      }
    };
    onMounted(load);
    watch(() => props.image, load);
    const initial = computed(() => (props.name || '?').slice(0, 1).toUpperCase());
    return { src, initial };
  },
  template: `<span class="avatar" aria-hidden="true"><img v-if="src" :src="src" alt=""><span v-else>{{ initial }}</span></span>`,
};

const CommentItem = {
  name: 'CommentItem',
  components: { ...kitComponents, Avatar },
  props: { comment: { type: Object, required: true }, kind: String, targetId: String, top: Boolean, child: Boolean },
  setup(props) {
    const thread = THREADS[props.kind];
    const like = useTask();
    const replies = reactive({ open: false, page: 1, pages: 0, docs: [] });
    const repliesTask = useTask();
    const replyText = ref('');
    const replyTask = useTask();
    const replyOpen = ref(false);
    const liked = ref(Boolean(props.comment.isLiked));
    const likes = ref(Number(props.comment.likesCount) || 0);
    const loadReplies = (page) => repliesTask.run(async () => {
      const answer = await thread.children(props.comment._id, page);
      const list = answer && answer.docs ? answer : (answer && answer.comments) || {};
      replies.docs = list.docs || [];
      replies.page = Number(list.page) || page;
      replies.pages = Number(list.pages) || 0;
      replies.open = true;
    });
    const toggleLike = () => like.run(async () => {
      const word = String(await thread.like(props.targetId, props.comment._id));
      const now = !(word.length >= 2 && word.startsWith('un'));
      if (now !== liked.value) likes.value += now ? 1 : -1;
      liked.value = now;
    });
    const sendReply = () => replyTask.run(async () => {
      await thread.reply(props.targetId, props.comment._id, replyText.value.trim());
      replyText.value = '';
      replyOpen.value = false;
      await loadReplies(1);
    });
    return { like, replies, repliesTask, replyText, replyTask, replyOpen, liked, likes, loadReplies, toggleLike, sendReply, formatDate, plural };
  },
  template: `
    <article class="comment" :class="{ top, child }">
      <avatar :image="comment._user && comment._user.avatar" :name="comment._user && comment._user.name"/>
      <div class="comment-body">
        <header class="comment-head">
          <strong>{{ (comment._user && comment._user.name) || 'Someone' }}</strong>
          <span v-if="top" class="tool-badge">Pinned</span>
          <time class="tool-muted" :datetime="comment.created_at">{{ formatDate(comment.created_at) }}</time>
        </header>
        <p class="comment-text">{{ comment.hide ? '(hidden)' : comment.content }}</p>
        <footer class="comment-actions">
          <button type="button" class="tool-link-button" :aria-pressed="liked ? 'true' : 'false'" @click="toggleLike" :disabled="like.busy">♥ {{ likes }}</button>
          <button v-if="!child && comment.commentsCount > 0" type="button" class="tool-link-button" @click="replies.open ? (replies.open = false) : loadReplies(1)">
            {{ replies.open ? 'Hide replies' : plural(comment.commentsCount, 'reply', 'replies') }}</button>
          <button v-if="!child" type="button" class="tool-link-button" @click="replyOpen = !replyOpen">Reply</button>
        </footer>
        <tool-error :text="like.error || repliesTask.error"/>
        <form v-if="replyOpen" class="comment-form" @submit.prevent="sendReply">
          <label class="visually-hidden" :for="'reply-' + comment._id">Reply</label>
          <textarea :id="'reply-' + comment._id" class="tool-input" v-model="replyText" rows="2" placeholder="Your reply"></textarea>
          <button type="submit" class="tool-button tool-primary" :disabled="!replyText.trim() || replyTask.busy">Send the reply</button>
          <tool-waiting v-if="replyTask.waiting">Sending…</tool-waiting>
          <tool-error :text="replyTask.error"/>
        </form>
        <tool-waiting v-if="repliesTask.waiting">Loading replies…</tool-waiting>
        <div v-if="replies.open" class="comment-replies">
          <comment-item v-for="r in replies.docs" :key="r._id" :comment="r" :kind="kind" :target-id="targetId" child/>
          <tool-pager v-if="replies.pages > 1" :page="replies.page" :pages="replies.pages" @go="loadReplies" label="Replies pages"/>
        </div>
      </div>
    </article>`,
};

// <comment-thread kind="comic" :target-id="id"/>: the comments of one comic or game.
export const CommentThread = {
  name: 'CommentThread',
  components: { ...kitComponents, CommentItem },
  props: { kind: { type: String, required: true }, targetId: { type: String, required: true } },
  setup(props) {
    const thread = THREADS[props.kind];
    const task = useTask();
    const post = useTask();
    const page = ref(1);
    const data = reactive({ docs: [], top: [], pages: 0, total: 0 });
    const text = ref('');
    const load = (n) => task.run(async () => {
      const answer = await thread.page(props.targetId, n);
      const list = (answer && answer.comments) || {};
      data.docs = list.docs || [];
      data.pages = Number(list.pages) || 0;
      data.total = Number(list.total) || 0;
      data.top = n === 1 ? (answer && answer.topComments) || [] : [];
      page.value = Number(list.page) || n;
    });
    onMounted(() => load(1));
    watch(() => props.targetId, () => load(1));
    const send = () => post.run(async () => {
      await thread.post(props.targetId, text.value.trim());
      text.value = '';
      await load(1);
    });
    return { task, post, page, data, text, load, send, plural };
  },
  template: `
    <section class="comment-thread" aria-label="Comments">
      <form class="comment-form" @submit.prevent="send">
        <label for="new-comment">Write a comment</label>
        <textarea id="new-comment" class="tool-input" v-model="text" rows="3"></textarea>
        <button type="submit" class="tool-button tool-primary" :disabled="!text.trim() || post.busy">Post</button>
        <tool-waiting v-if="post.waiting">Posting…</tool-waiting>
        <tool-error :text="post.error"/>
      </form>
      <tool-waiting v-if="task.waiting">Loading comments…</tool-waiting>
      <tool-error :text="task.error"/>
      <p v-if="!task.busy && !task.error" class="tool-muted">{{ plural(data.total, 'comment') }}</p>
      <comment-item v-for="c in data.top" :key="'top' + c._id" :comment="c" :kind="kind" :target-id="targetId" top/>
      <comment-item v-for="c in data.docs" :key="c._id" :comment="c" :kind="kind" :target-id="targetId"/>
      <tool-pager v-if="data.pages > 1" :page="page" :pages="data.pages" @go="load" label="Comments pages"/>
    </section>`,
};

const CommunityNav = {
  name: 'CommunityNav',
  template: `
    <nav class="tool-tabs" aria-label="Community">
      <router-link class="tool-tab" to="/community/games">Games</router-link>
      <router-link class="tool-tab" to="/community/mine">My comments</router-link>
      <router-link class="tool-tab" to="/community/profile">Profile</router-link>
    </nav>`,
};

const ComicCommentsPage = {
  name: 'ComicCommentsPage',
  components: { CommentThread, CommunityNav },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const title = ref('');
    onMounted(async () => {
      try {
        const info = await call('comicInfoA', route.params.comicId);
        title.value = (info && info.title) || '';
      } catch (e) {
        title.value = '';
      }
    });
    return { route, title };
  },
  template: `
    <div class="tool-page" aria-labelledby="cc-title">
      <h1 id="cc-title">Comments<template v-if="title">: <router-link :to="'/comic/' + encodeURIComponent(route.params.comicId)">{{ title }}</router-link></template></h1>
      <comment-thread kind="comic" :target-id="route.params.comicId"/>
    </div>`,
};

const GamesPage = {
  name: 'GamesPage',
  components: { ...kitComponents, CommunityNav, Avatar },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const router = VueRouter.useRouter();
    const task = useTask();
    const data = reactive({ docs: [], pages: 0 });
    const page = computed(() => Math.max(1, Number(route.query.page) || 1));
    const load = () => task.run(async () => {
      const answer = await call('games', String(page.value));
      data.docs = (answer && answer.docs) || [];
      data.pages = Number(answer && answer.pages) || 0;
    });
    onMounted(load);
    watch(page, load);
    const go = (n) => router.push({ query: { page: n > 1 ? n : undefined } });
    return { task, data, page, go };
  },
  template: `
    <div class="tool-page" aria-labelledby="games-title">
      <h1 id="games-title">Games</h1>
      <community-nav/>
      <tool-waiting v-if="task.waiting">Loading games…</tool-waiting>
      <tool-error :text="task.error"/>
      <ul class="games-grid">
        <li v-for="g in data.docs" :key="g._id">
          <router-link :to="'/community/game/' + encodeURIComponent(g._id)" class="game-card">
            <avatar :image="g.icon" :name="g.title"/>
            <span class="game-title">{{ g.title }}</span>
            <span class="tool-muted">{{ g.publisher }} · {{ g.version }}</span>
          </router-link>
        </li>
      </ul>
      <tool-pager v-if="data.pages > 1" :page="page" :pages="data.pages" @go="go" label="Games pages"/>
    </div>`,
};

const GamePage = {
  name: 'GamePage',
  components: { ...kitComponents, CommentThread, Avatar },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const task = useTask();
    const links = useTask();
    const game = ref(null);
    const found = reactive({});
    onMounted(() => task.run(async () => { game.value = await call('game', route.params.gameId); }));
    const resolve = (page) => links.run(async () => { found[page] = (await call('downloadGame', page)) || []; });
    return { route, task, links, game, found, resolve, formatDate };
  },
  template: `
    <div class="tool-page" aria-labelledby="game-title">
      <tool-waiting v-if="task.waiting">Loading the game…</tool-waiting>
      <tool-error :text="task.error"/>
      <template v-if="game">
        <div class="game-head">
          <avatar :image="game.icon" :name="game.title"/>
          <div>
            <h1 id="game-title">{{ game.title }}</h1>
            <p class="tool-muted">{{ game.publisher }} · version {{ game.version }}<template v-if="formatDate(game.updated_at)"> · updated {{ formatDate(game.updated_at) }}</template></p>
          </div>
        </div>
        <p class="game-description">{{ game.description }}</p>
        <section class="tool-card" aria-labelledby="game-links">
          <h2 id="game-links">Downloads</h2>
          <tool-error :text="links.error"/>
          <tool-waiting v-if="links.waiting">Reading the download page…</tool-waiting>
          <ul class="game-links">
            <li v-for="page in [...(game.androidLinks || []), ...(game.iosLinks || [])]" :key="page">
              <button type="button" class="tool-button" @click="resolve(page)">Find the links on {{ page }}</button>
              <ul v-if="found[page]"><li v-for="l in found[page]" :key="l"><a :href="l" target="_blank" rel="noopener noreferrer">{{ l }}</a></li>
                <li v-if="!found[page].length" class="tool-muted">No links on that page.</li></ul>
            </li>
          </ul>
          <p v-if="!(game.androidLinks || []).length && !(game.iosLinks || []).length" class="tool-muted">No download pages.</p>
        </section>
        <h2>Comments</h2>
        <comment-thread kind="game" :target-id="route.params.gameId"/>
      </template>
    </div>`,
};

const MyCommentsPage = {
  name: 'MyCommentsPage',
  components: { ...kitComponents, CommunityNav },
  setup() {
    useToolStyle();
    const task = useTask();
    const data = reactive({ docs: [], page: 1, pages: 0 });
    const load = (n) => task.run(async () => {
      const answer = await call('myComments', String(n));
      data.docs = (answer && answer.docs) || [];
      data.pages = Number(answer && answer.pages) || 0;
      data.page = Number(answer && answer.page) || n;
    });
    onMounted(() => load(1));
    return { task, data, load, formatDate, plural };
  },
  template: `
    <div class="tool-page" aria-labelledby="mine-title">
      <h1 id="mine-title">My comments</h1>
      <community-nav/>
      <tool-waiting v-if="task.waiting">Loading your comments…</tool-waiting>
      <tool-error :text="task.error"/>
      <p v-if="!task.busy && !task.error && !data.docs.length" class="tool-muted">No comments yet.</p>
      <ul class="mine-list">
        <li v-for="c in data.docs" :key="c._id" class="comment">
          <div class="comment-body">
            <header class="comment-head">
              <router-link v-if="c._comic" :to="'/community/comic/' + encodeURIComponent(c._comic._id)">{{ c._comic.title }}</router-link>
              <time class="tool-muted" :datetime="c.created_at">{{ formatDate(c.created_at) }}</time>
            </header>
            <p class="comment-text">{{ c.content }}</p>
            <p class="tool-muted">♥ {{ c.likesCount }} · {{ plural(c.commentsCount, 'reply', 'replies') }}</p>
          </div>
        </li>
      </ul>
      <tool-pager v-if="data.pages > 1" :page="data.page" :pages="data.pages" @go="load" label="My comments pages"/>
    </div>`,
};

// A picture file as the Base64 of a square JPEG of at most 256 pixels, as the avatar change takes.
async function avatarJpegBase64(file) {
  const bitmap = await createImageBitmap(file);
  const side = Math.min(bitmap.width, bitmap.height);
  const size = Math.min(256, side);
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  canvas.getContext('2d').drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, size, size);
  const url = canvas.toDataURL('image/jpeg', 0.9);
  return url.slice(url.indexOf(',') + 1);
}

const ProfilePage = {
  name: 'ProfilePage',
  components: { ...kitComponents, CommunityNav, Avatar },
  setup() {
    useToolStyle();
    const task = useTask();
    const profile = ref(null);
    const slogan = ref('');
    const sloganTask = useTask();
    const sloganDone = ref(false);
    const passwords = reactive({ old: '', new1: '', new2: '' });
    const passwordTask = useTask();
    const passwordDone = ref(false);
    const avatarTask = useTask();
    const avatarDone = ref(false);
    const load = () => task.run(async () => {
      profile.value = await call('userProfile', '');
      slogan.value = (profile.value && profile.value.slogan) || '';
    });
    onMounted(load);
    const saveSlogan = () => sloganTask.run(async () => {
      sloganDone.value = false;
      await call('updateSlogan', slogan.value);
      sloganDone.value = true;
    });
    const mismatch = computed(() => passwords.new2 && passwords.new1 !== passwords.new2);
    const savePassword = () => passwordTask.run(async () => {
      passwordDone.value = false;
      await call('updatePassword', { oldPassword: passwords.old, newPassword: passwords.new1 });
      await call('setPassword', passwords.new1);
      Object.assign(passwords, { old: '', new1: '', new2: '' });
      passwordDone.value = true;
    });
    const changeAvatar = (event) => {
      const file = event.target.files && event.target.files[0];
      if (!file) return;
      avatarTask.run(async () => {
        avatarDone.value = false;
        await call('updateAvatar', await avatarJpegBase64(file));
        avatarDone.value = true;
        await load();
      });
    };
    return { task, profile, slogan, sloganTask, sloganDone, saveSlogan, passwords, mismatch, passwordTask, passwordDone, savePassword, avatarTask, avatarDone, changeAvatar, formatDate };
  },
  template: `
    <div class="tool-page" aria-labelledby="profile-title">
      <h1 id="profile-title">Profile</h1>
      <community-nav/>
      <tool-waiting v-if="task.waiting">Loading the profile…</tool-waiting>
      <tool-error :text="task.error"/>
      <div v-if="profile" class="profile-head">
        <avatar :image="profile.avatar" :name="profile.name"/>
        <div>
          <h2>{{ profile.name }}</h2>
          <p class="tool-muted">{{ profile.title }} · level {{ profile.level }} · {{ profile.exp }} experience<template v-if="formatDate(profile.created_at)"> · since {{ formatDate(profile.created_at) }}</template></p>
        </div>
      </div>
      <div class="tool-columns">
        <form class="tool-card" @submit.prevent="saveSlogan" aria-labelledby="slogan-title">
          <h2 id="slogan-title">Slogan</h2>
          <label class="visually-hidden" for="slogan">Slogan</label>
          <textarea id="slogan" class="tool-input" v-model="slogan" rows="2"></textarea>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="sloganTask.busy">Save the slogan</button></div>
          <tool-waiting v-if="sloganTask.waiting">Saving…</tool-waiting>
          <tool-error :text="sloganTask.error"/>
          <p v-if="sloganDone" class="tool-ok" role="status">Saved</p>
        </form>
        <form class="tool-card" @submit.prevent="savePassword" aria-labelledby="password-title">
          <h2 id="password-title">Password</h2>
          <div class="tool-field"><label for="pw-old">Current password</label><input id="pw-old" type="password" class="tool-input" v-model="passwords.old" autocomplete="current-password"></div>
          <div class="tool-field"><label for="pw-new">New password</label><input id="pw-new" type="password" class="tool-input" v-model="passwords.new1" autocomplete="new-password"></div>
          <div class="tool-field"><label for="pw-again">New password again</label><input id="pw-again" type="password" class="tool-input" v-model="passwords.new2" autocomplete="new-password"></div>
          <p v-if="mismatch" class="tool-error" role="alert">The two new passwords differ.</p>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="passwordTask.busy || !passwords.old || !passwords.new1 || passwords.new1 !== passwords.new2">Change the password</button></div>
          <tool-waiting v-if="passwordTask.waiting">Changing…</tool-waiting>
          <tool-error :text="passwordTask.error"/>
          <p v-if="passwordDone" class="tool-ok" role="status">Changed</p>
        </form>
        <section class="tool-card" aria-labelledby="avatar-title">
          <h2 id="avatar-title">Avatar</h2>
          <label class="tool-button" for="avatar-file">Choose a picture…</label>
          <input id="avatar-file" class="visually-hidden" type="file" accept="image/*" @change="changeAvatar">
          <tool-waiting v-if="avatarTask.waiting">Uploading…</tool-waiting>
          <tool-error :text="avatarTask.error"/>
          <p v-if="avatarDone" class="tool-ok" role="status">Changed</p>
        </section>
      </div>
    </div>`,
};

export const routes = [
  { path: '/community', name: 'community', redirect: '/community/games' },
  { path: '/community/comic/:comicId', name: 'comic-comments', component: ComicCommentsPage, meta: { title: 'Comments' } },
  { path: '/community/games', name: 'games', component: GamesPage, meta: { title: 'Games' } },
  { path: '/community/game/:gameId', name: 'game', component: GamePage, meta: { title: 'Game' } },
  { path: '/community/mine', name: 'my-comments', component: MyCommentsPage, meta: { title: 'My comments' } },
  { path: '/community/profile', name: 'profile-edit', component: ProfilePage, meta: { title: 'Profile' } },
];
