// One comic: its thumbnail and details, its description, and a button per episode.
views.Comic = {
  data() {
    return { comic: null, chapters: [] };
  },
  computed: {
    categories() {
      return joinJsonList(this.comic.categories);
    },
    tags() {
      return joinJsonList(this.comic.tags);
    },
  },
  mounted() {
    const id = encodeURIComponent(this.$route.params.id);
    axios.get("/comic/" + id).then((response) => {
      this.comic = response.data || null;
    });
    axios.get("/comic/chapters/" + id).then((response) => {
      this.chapters = Array.isArray(response.data) ? response.data : [];
    });
  },
  template: `
    <div class="comic" v-if="comic" style="padding: 0;">
      <div style="display: flex;">
        <div style="width: 33.333%;">
          <img class="comic-thumb" :src="resourceUrl(comic.thumbLocalPath)" :alt="comic.title"
               style="display: block; width: 100%; border-radius: 8px;">
        </div>
        <div style="width: 66.667%; font-size: 14px; line-height: 24px;">
          <div style="margin-left: 10px;">
            <div class="comic-title" style="font-size: 18px; font-weight: bold;">{{ comic.title }}</div>
            <div class="comic-author">{{ comic.author }}</div>
            <div class="comic-categories">{{ categories }}</div>
            <div class="comic-team">{{ comic.chineseTeam }}</div>
            <div class="comic-tags">{{ tags }}</div>
          </div>
        </div>
      </div>
      <hr>
      <div class="comic-description" style="font-size: 14px; line-height: 22px; white-space: pre-wrap;">{{ comic.description }}</div>
      <hr>
      <div class="comic-chapters" style="display: flex; flex-wrap: wrap;">
        <router-link v-for="chapter in chapters" :key="chapter.id" :to="'/reader/' + encodeURIComponent(chapter.id)" custom
                     v-slot="{ navigate }">
          <button class="comic-chapter" @click="navigate"
                  style="margin: 4px; padding: 6px 12px; font-size: 14px;">{{ chapter.title }}</button>
        </router-link>
      </div>
    </div>`,
};

// A list stored as JSON text ("[\"a\",\"b\"]") as "a, b"; text that is no JSON array as it is.
function joinJsonList(text) {
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.join(", ") : String(text ?? "");
  } catch (e) {
    return String(text ?? "");
  }
}
