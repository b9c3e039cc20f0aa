// Reading a TVZ archive in the reader: its chapters in reading order, the pictures taken from the
// archive itself, and the position kept per archive file name and comic as the reader moves.
import { call } from '../api.js';
import { Reader } from './reader.js';
import { useToolStyle, useTask, kitComponents } from './kit.js';
import { tvzEntryUrl, fileNameOfPath } from './tvz_source.js';

const { ref, markRaw, onMounted } = Vue;

const archives = new Map();
// The archive's description, read once per path while the page lives.
export function tvzArchive(path) {
  if (!archives.has(path)) {
    const promise = call('tvzInfo', path);
    archives.set(path, promise);
    promise.catch(() => archives.delete(path));
  }
  return archives.get(path);
}

// The chapters of a comic in reading order, each with its volume.
export function readingOrder(comic) {
  return (comic.volumes || []).flatMap((v) => (v.chapters || []).map((c) => ({ chapter: c, volume: v })));
}

// The reader's source for comic `comic` of the archive at `path`, opening at chapter `start` of the
// reading order and picture `rank` (from 1).
export function tvzSource(path, comic, start, rank) {
  const order = readingOrder(comic);
  const fileName = fileNameOfPath(path);
  return {
    title: comic.title,
    episodes: order.map(({ chapter, volume }) => ({ title: volume.title ? `${volume.title} · ${chapter.title}` : chapter.title })),
    start: { episode: start, rank },
    pictures: async (index) => (order[index].chapter.pictures || []).filter((p) => p.picture_path).map((p) => ({
      width: p.width,
      height: p.height,
      load: () => tvzEntryUrl(path, p.picture_path, p.format),
    })),
    save: (index, pictureRank) => call('viewTvzEpAndPicture', {
      fileName, filePath: path, comicId: comic.id, comicTitle: comic.title,
      epId: order[index].chapter.id, epTitle: order[index].chapter.title, pictureRank,
    }),
    exit: `/tvz/archive?path=${encodeURIComponent(path)}`,
    order,
  };
}

export const TvzReaderPage = {
  name: 'TvzReaderPage',
  components: { ...kitComponents, Reader },
  setup() {
    useToolStyle();
    const route = VueRouter.useRoute();
    const router = VueRouter.useRouter();
    const task = useTask();
    const source = ref(null);
    const path = String(route.query.path || '');
    onMounted(() => task.run(async () => {
      const archive = await tvzArchive(path);
      const comic = (archive.comics || [])[Number(route.query.comic) || 0];
      if (!comic) throw new Error('This archive has no such comic.');
      const order = readingOrder(comic);
      const start = order.findIndex((o) => o.volume.idx === Number(route.query.volume || 0)
        && o.chapter.idx === Number(route.query.chapter || 0));
      if (start < 0) throw new Error('This archive has no such chapter.');
      source.value = markRaw(tvzSource(path, comic, start, Math.max(1, Number(route.query.picture) || 1)));
    }));
    // Keeps the address on the chapter shown, so that a reload opens it again.
    const shown = (index) => {
      const { chapter, volume } = source.value.order[index];
      router.replace({ query: { ...route.query, volume: volume.idx, chapter: chapter.idx, picture: undefined } });
    };
    return { task, source, shown, back: () => router.push(`/tvz/archive?path=${encodeURIComponent(path)}`) };
  },
  template: `
    <div>
      <Reader v-if="source" :source="source" @episode="shown"></Reader>
      <main v-else class="tvz-reader" aria-label="Reader">
        <tool-waiting v-if="task.waiting">Opening the archive…</tool-waiting>
        <tool-error :text="task.error"/>
        <button v-if="task.error" type="button" class="tool-button" @click="back">← Back</button>
      </main>
    </div>`,
};
