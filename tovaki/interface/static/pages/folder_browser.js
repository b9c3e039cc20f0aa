// Choosing a folder (or a file in it) on the host: a text field the person may type into, and a
// dialog that walks the host's folders through /api/folders. The last choice is remembered per
// use ("kind"), so each export kind opens where it went last.
import { usePaging } from '../ui.js';

const { ref, computed, watch, nextTick } = Vue;

// Sub-folders shown at once; a folder with more is walked page by page.
export const FOLDERS_PER_PAGE = 50;

const remembered = (kind) => `tovaki.folder.${kind}`;

export function rememberedFolder(kind) {
  try {
    return localStorage.getItem(remembered(kind)) || '';
  } catch (e) {
    return '';
  }
}

export function rememberFolder(kind, path) {
  try {
    localStorage.setItem(remembered(kind), path);
  } catch (e) {
    // A browser that keeps nothing still exports; it only forgets the folder.
  }
}

// The listing of `path` ("" for the home folder): {path, parent, folders, files?}. Rejects with
// the server's message.
export async function listFolder(path, { hidden = false, files = '' } = {}) {
  const query = new URLSearchParams();
  if (path) query.set('path', path);
  if (hidden) query.set('hidden', '1');
  if (files) query.set('files', files);
  const response = await fetch(`/api/folders?${query}`, { credentials: 'same-origin' });
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = null;
  }
  if (!response.ok) throw new Error((body && body.message) || `${response.status} ${response.statusText}`);
  return body;
}

// <folder-field v-model="dir" kind="cbz" label="Folder"/>: a folder path. With `files` (a list of
// extensions such as ".tvz") the dialog also offers the files of those kinds it is told about, and
// the model is the chosen file's path.
export const FolderField = {
  name: 'FolderField',
  props: {
    modelValue: { type: String, default: '' },
    kind: { type: String, required: true },
    label: { type: String, default: 'Folder' },
    files: { type: String, default: '' },
    placeholder: { type: String, default: '' },
  },
  emits: ['update:modelValue'],
  setup(props, { emit }) {
    const dialog = ref(null);
    const listing = ref(null);
    const hidden = ref(false);
    const error = ref('');
    const loading = ref(false);
    const waiting = ref(false);
    const fieldId = `folder-${props.kind}-${Math.random().toString(36).slice(2, 8)}`;
    const fileName = ref('');
    const entries = computed(() => (listing.value ? [
      ...listing.value.folders.map((name) => ({ name, folder: true })),
      ...(listing.value.files || []).map((name) => ({ name, folder: false })),
    ] : []));
    const { page, pages, shown } = usePaging(entries, FOLDERS_PER_PAGE);

    if (!props.modelValue) {
      const last = rememberedFolder(props.kind);
      if (last) emit('update:modelValue', last);
    }

    async function open(path) {
      loading.value = true;
      error.value = '';
      const timer = setTimeout(() => { waiting.value = loading.value; }, 300);
      try {
        listing.value = await listFolder(path, { hidden: hidden.value, files: props.files });
        page.value = 1;
      } catch (e) {
        error.value = e.message;
      } finally {
        clearTimeout(timer);
        loading.value = false;
        waiting.value = false;
      }
    }

    function start() {
      const value = props.modelValue || '';
      const start = props.files && value && !value.endsWith('/') ? value.replace(/\/[^/]*$/, '') : value;
      if (props.files && value && !value.endsWith('/')) fileName.value = value.split('/').pop();
      dialog.value.showModal();
      open(start || rememberedFolder(props.kind));
      nextTick(() => { const first = dialog.value.querySelector('button'); if (first) first.focus(); });
    }

    function join(name) {
      const base = listing.value.path;
      return base.endsWith('/') ? base + name : `${base}/${name}`;
    }

    function choose(path) {
      emit('update:modelValue', path);
      rememberFolder(props.kind, props.files ? listing.value.path : path);
      dialog.value.close();
    }

    function input(event) {
      emit('update:modelValue', event.target.value);
      if (!props.files) rememberFolder(props.kind, event.target.value);
    }

    watch(hidden, () => { if (listing.value) open(listing.value.path); });

    return { dialog, listing, hidden, error, waiting, fieldId, fileName, page, pages, shown, perPage: FOLDERS_PER_PAGE, entries, open, start, join, choose, input };
  },
  template: `
    <div class="folder-field">
      <label :for="fieldId">{{ label }}</label>
      <div class="folder-field-row">
        <input :id="fieldId" type="text" class="tool-input" :value="modelValue" @input="input"
               :placeholder="placeholder" spellcheck="false" autocomplete="off">
        <button type="button" class="tool-button" @click="start">Browse…</button>
      </div>
      <dialog ref="dialog" class="folder-dialog" :aria-label="'Choose: ' + label">
        <header class="folder-dialog-head">
          <h2>{{ files ? 'Choose a file' : 'Choose a folder' }}</h2>
          <p class="folder-path" v-if="listing">{{ listing.path }}</p>
        </header>
        <p v-if="waiting" class="tool-waiting" role="status"><span class="tool-spinner" aria-hidden="true"></span>Reading the folder…</p>
        <p v-if="error" class="tool-error" role="alert">{{ error }}</p>
        <ul class="folder-list" v-if="listing">
          <li v-if="listing.parent"><button type="button" class="folder-entry" @click="open(listing.parent)"><span aria-hidden="true">⬑ </span>Parent folder</button></li>
          <li v-for="entry in shown" :key="(entry.folder ? 'd' : 'f') + entry.name">
            <button v-if="entry.folder" type="button" class="folder-entry" @click="open(join(entry.name))"><span class="folder-icon" aria-hidden="true"></span>{{ entry.name }}</button>
            <button v-else type="button" class="folder-entry folder-file" @click="choose(join(entry.name))"><span class="file-icon" aria-hidden="true"></span>{{ entry.name }}</button>
          </li>
          <li v-if="!entries.length" class="folder-empty">No folders here</li>
        </ul>
        <nav v-if="pages > 1" class="tool-pager" aria-label="Folder pages">
          <button type="button" class="tool-button" :disabled="page <= 1" @click="page--">Previous</button>
          <span>{{ (page - 1) * perPage + 1 }}–{{ Math.min(page * perPage, entries.length) }} of {{ entries.length }}</span>
          <button type="button" class="tool-button" :disabled="page >= pages" @click="page++">Next</button>
        </nav>
        <footer class="folder-dialog-foot">
          <label class="tool-check"><input type="checkbox" v-model="hidden"> Show hidden folders</label>
          <span class="tool-spacer"></span>
          <button type="button" class="tool-button" @click="dialog.close()">Cancel</button>
          <button v-if="!files" type="button" class="tool-button tool-primary" :disabled="!listing" @click="choose(listing.path)">Use this folder</button>
        </footer>
        <footer v-if="files" class="folder-dialog-foot">
          <label class="tool-inline folder-file-name"><span>File name in this folder</span>
            <input type="text" class="tool-input" v-model="fileName" :placeholder="'name' + files.split(',')[0]" spellcheck="false"></label>
          <button type="button" class="tool-button tool-primary" :disabled="!listing || !fileName.trim()" @click="choose(join(fileName.trim()))">Use this file</button>
        </footer>
      </dialog>
    </div>`,
};
