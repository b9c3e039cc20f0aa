// The pictures of one episode in a centred column whose width (a percentage of the window) the
// zoom buttons change and the browser remembers; a click on the pictures hides or shows the bars.
const kWidthKey = "divWidth";
const kWidthStep = 10;
const kWidthMin = 10;
const kWidthMax = 100;

function storedWidth() {
  const width = parseInt(localStorage.getItem(kWidthKey), 10);
  return width >= kWidthMin && width <= kWidthMax ? width : kWidthMax;
}

views.Reader = {
  data() {
    return { pictures: [], info: null, next: null, width: storedWidth(), fullScreen: false };
  },
  watch: {
    "$route.params.id"(id) {
      if (id !== undefined) this.load();
    },
  },
  mounted() {
    this.load();
  },
  methods: {
    load() {
      this.pictures = [];
      this.info = null;
      this.next = null;
      const id = this.$route.params.id;
      const path = encodeURIComponent(id);
      axios.get("/chapter/images/" + path).then((response) => {
        if (this.$route.params.id === id) {
          this.pictures = Array.isArray(response.data) ? response.data : [];
        }
      });
      axios.get("/chapter/info/" + path).then((response) => {
        if (this.$route.params.id !== id || !response.data) return;
        const info = response.data;
        this.info = info;
        const next = "/next/chapter/" + encodeURIComponent(info.comicId) + "/" + info.epOrder;
        axios.get(next).then((answer) => {
          if (this.$route.params.id === id) this.next = answer.data || null;
        });
      });
    },
    zoom(step) {
      this.width = Math.min(kWidthMax, Math.max(kWidthMin, this.width + step));
      localStorage.setItem(kWidthKey, String(this.width));
    },
    zoomOut() {
      this.zoom(-kWidthStep);
    },
    zoomIn() {
      this.zoom(kWidthStep);
    },
    back() {
      history.back();
    },
    nextChapter() {
      if (this.next && this.next.id) {
        this.$router.replace("/reader/" + encodeURIComponent(this.next.id));
      }
    },
    toggleFullScreen() {
      this.fullScreen = !this.fullScreen;
    },
  },
  template: `
    <div class="reader" style="background: #000; min-height: 100vh; color: #fff;">
      <div class="reader-top" v-show="!fullScreen"
           style="position: fixed; top: 0; left: 0; right: 0; height: 40px; z-index: 1;
                  display: flex; align-items: center; background: rgba(0, 0, 0, 0.7);">
        <button class="reader-back" @click="back"
                style="height: 40px; padding: 0 12px; background: none; color: #fff; border: none;
                       font-size: 15px;">返回</button>
        <div class="reader-title"
             style="flex: 1; text-align: right; padding-right: 12px; overflow: hidden;
                    white-space: nowrap; text-overflow: ellipsis;">{{ info ? info.title : "" }}</div>
      </div>
      <div class="reader-pictures" @click="toggleFullScreen"
           :style="{ width: width + '%', margin: '0 auto' }">
        <img v-for="picture in pictures" :key="picture.id" class="reader-picture"
             :src="resourceUrl(picture.localPath)" style="display: block; width: 100%;">
      </div>
      <div class="reader-bottom" v-show="!fullScreen"
           style="position: fixed; bottom: 0; left: 0; right: 0; height: 40px; z-index: 1;
                  display: flex; justify-content: space-around; align-items: center;
                  background: rgba(0, 0, 0, 0.7);">
        <button class="reader-zoom-out" @click="zoomOut"
                style="height: 40px; padding: 0 12px; background: none; color: #fff; border: none;
                       font-size: 15px;">-缩放</button>
        <button class="reader-zoom-in" @click="zoomIn"
                style="height: 40px; padding: 0 12px; background: none; color: #fff; border: none;
                       font-size: 15px;">+缩放</button>
        <button class="reader-next" @click="nextChapter"
                style="height: 40px; padding: 0 12px; background: none; color: #fff; border: none;
                       font-size: 15px;">下一章</button>
      </div>
    </div>`,
};
