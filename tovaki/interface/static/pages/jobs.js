// The long operations (exports, imports, the legacy history import) as jobs that outlive the page
// that started them: they run one after the other in the background while the person goes on
// elsewhere, and each takes the "EXPORT" progress events sent while it runs.
import { call, onEvent } from '../api.js';
import { ToolCopy } from './kit.js';

const { reactive, computed } = Vue;

const store = reactive({ jobs: [] });
let nextId = 1;
let running = null;
let lastEnded = null;
let listening = false;

// Events travel on a connection of their own, so the last ones of a job may arrive just after
// its call has answered: for this long they still count for it.
const LATE_EVENTS_MS = 2000;

// What an "EXPORT" text says about progress: a picture written (counts towards the total) or
// only news to show.
function countsAsStep(text) {
  return text.startsWith('正在导出') || text.startsWith('写入 : ') || text.startsWith('正在转换 : ');
}

// Starts taking the progress events; the pages of long operations call it when they open, so
// that the stream is connected before the person starts anything.
export function listenForProgress() {
  if (listening) return;
  listening = true;
  onEvent((event) => {
    if (!event || event.function !== 'EXPORT') return;
    const late = lastEnded && Date.now() - lastEnded.ended < LATE_EVENTS_MS ? lastEnded : null;
    const job = running || late;
    if (!job) return;
    const text = String(event.content || '');
    if (job === running) job.text = text;
    if (countsAsStep(text)) job.steps += 1;
  });
}

async function runNext() {
  if (running) return;
  const job = store.jobs.find((j) => j.state === 'queued');
  if (!job) return;
  running = job;
  job.state = 'running';
  job.started = Date.now();
  try {
    const result = await call(job.method, job.params);
    const shown = job.describe ? job.describe(result) : { text: 'Done' };
    job.resultText = shown.text || 'Done';
    job.path = shown.path || '';
    job.state = 'done';
  } catch (e) {
    job.error = e && e.message ? e.message : String(e);
    job.state = 'failed';
  } finally {
    job.ended = Date.now();
    lastEnded = job;
    running = null;
    if (job.onDone) job.onDone(job);
    runNext();
  }
}

// Queues `method` with `params`. `title` names the job for people; `total` (optional) is the
// number of progress steps expected; `describe(result)` turns the result into {text, path}.
// Returns the job, a reactive record of its state.
export function startJob({ title, method, params, total = 0, describe, onDone, group = '' }) {
  listenForProgress();
  const job = reactive({
    id: nextId++, title, method, params, total, describe, onDone, group,
    state: 'queued', text: '', steps: 0, resultText: '', path: '', error: '', started: 0, ended: 0,
  });
  store.jobs.unshift(job);
  runNext();
  return job;
}

export function forgetFinishedJobs(group) {
  store.jobs = store.jobs.filter((j) => (j.state === 'queued' || j.state === 'running') || (group && j.group !== group));
}

export const jobs = computed(() => store.jobs);

// <job-list group="export"/>: the jobs of one group (all when empty), newest first.
export const JobList = {
  name: 'JobList',
  components: { ToolCopy },
  props: { group: { type: String, default: '' }, empty: { type: String, default: 'Nothing has run yet.' } },
  setup(props) {
    listenForProgress();
    // The newest 50: finished ones past them are of no more use than the files they wrote.
    const shown = computed(() => store.jobs.filter((j) => !props.group || j.group === props.group).slice(0, 50));
    const percent = (job) => (job.total ? Math.min(100, Math.round((job.steps / job.total) * 100)) : 0);
    const clear = () => forgetFinishedJobs(props.group);
    const anyFinished = computed(() => shown.value.some((j) => j.state === 'done' || j.state === 'failed'));
    return { shown, percent, clear, anyFinished };
  },
  template: `
    <section class="job-list" aria-label="Progress">
      <p v-if="!shown.length" class="tool-muted">{{ empty }}</p>
      <ul>
        <li v-for="job in shown" :key="job.id" class="job" :class="'job-' + job.state" :data-job-state="job.state" :data-path="job.path" :data-steps="job.steps">
          <div class="job-head">
            <strong class="job-title">{{ job.title }}</strong>
            <span class="job-state">{{ {queued: 'Waiting its turn', running: 'Running', done: 'Done', failed: 'Failed'}[job.state] }}</span>
          </div>
          <template v-if="job.state === 'running' || job.state === 'queued'">
            <progress v-if="job.total" class="job-bar" :value="percent(job)" max="100" :aria-label="job.title + ' progress'">{{ percent(job) }}%</progress>
            <progress v-else class="job-bar" :aria-label="job.title + ' progress'"></progress>
            <p class="job-text" aria-live="polite">{{ job.text || (job.state === 'queued' ? 'Starts when the one before it ends' : 'Starting…') }}<template v-if="job.total"> · {{ job.steps }} of {{ job.total }}</template></p>
          </template>
          <p v-if="job.state === 'done'" class="job-result">
            <span class="job-path">{{ job.resultText }}</span>
            <tool-copy v-if="job.path" :text="job.path"/>
          </p>
          <p v-if="job.state === 'failed'" class="tool-error" role="alert">{{ job.error }}</p>
        </li>
      </ul>
      <button v-if="anyFinished" type="button" class="tool-button" @click="clear">Clear finished</button>
    </section>`,
};
