// The finished downloads, three to a row, each its thumbnail and its title, linking to the comic.
views.Bookshelf = {
  data() {
    return { comics: [] };
  },
  mounted() {
    axios.get("/allDownloads.json").then((response) => {
      this.comics = Array.isArray(response.data) ? response.data : [];
    });
  },
  template: `
    <div class="bookshelf" style="display: flex; flex-wrap: wrap;">
      <router-link v-for="comic in comics" :key="comic.id" :to="'/comic/' + encodeURIComponent(comic.id)"
                   class="bookshelf-item" style="width: 33.333%; display: block;">
        <div style="margin: 6px;">
          <img :src="resourceUrl(comic.thumbLocalPath)" :alt="comic.title"
               style="display: block; width: 100%; aspect-ratio: 3 / 4; object-fit: cover;
                      border-radius: 8px; background: #eee;">
          <div class="bookshelf-title"
               style="white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
                      font-size: 14px; line-height: 24px;">{{ comic.title }}</div>
        </div>
      </router-link>
    </div>`,
};
