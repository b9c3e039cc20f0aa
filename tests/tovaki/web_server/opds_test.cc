// The catalogue under "/opds/", read by real clients: the Readium OPDS parser (node), Python's
// xml.etree following every link as a reader would, and the image decoders for the pages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "support/archive_tools.h"
#include "support/scratch_app.h"
#include "support/test_images.h"
#include "support/wait.h"
#include "tests/support/raw_http.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"
#include "tovaki/web_server/scaled_pages.h"

namespace tovaki::web_server {
namespace {

namespace fs = std::filesystem;
namespace cc = comic_center;
using testing::RawGet;
using testing::Reply;
using Json = nlohmann::json;

// A title that needs escaping everywhere it goes, and an id that needs it in a link.
constexpr std::string_view kRichTitle = "Cats <&> \"quoted\" 'single' 😀";
// The blank and the "#" both matter: a bare "#" in a link would start the fragment and cut the id
// short. kRichPathId has to stay the percent-encoded form of this id, since the tests build their
// targets and expected links from it.
constexpr std::string_view kRichId = "rich #1";
constexpr std::string_view kRichPathId = "rich%20%231";
// The count also makes 51 comics by "Even Writer" (0, 2, ..., 100), one more than a page holds, so
// a search for that author has to follow a next link.
constexpr int kPlainComics = 101;  // with the rich one and two bad ones: pages of 50, 50 and 4

// Port 0 lets the system pick a free port, so the real number is known only once the server runs;
// SetUp reads it back then.
AppOptions LoopbackOptions() {
  AppOptions options = testing::TestAppOptions();
  options.lan_server = {.host = "127.0.0.1", .port = 0};
  return options;
}

// Turns encoded pictures into strings, the form in which they are written to disk and compared
// with reply bodies.
std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A view without a copy: the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A library of finished downloads: one with everything a feed shows (cover, two episodes of
// pictures, a reading position), many plain ones, one still running, one whose picture row
// points outside the download folder, and a file beside the download folder.
class OpdsTest : public ::testing::Test {
 protected:
  // Builds the whole library before the server starts, so no request can see it half filled. A
  // fatal failure in here makes gtest skip the test body.
  void SetUp() override {
    cc::Store& store = app().comic_center();
    cc::ComicDownload rich;
    rich.id = std::string(kRichId);
    rich.title = std::string(kRichTitle);
    rich.author = "Ann & Bo";
    rich.description = "<b>not markup</b> & more\nsecond line";
    // Categories and tags are stored as the text of a JSON array. The feed has to show them as
    // separate terms, and a search has to match the decoded words.
    rich.categories = R"(["冒险","A&B"])";
    rich.tags = R"(["tag<1>","猫"])";
    ASSERT_TRUE(
        cc::CreateDownload(store, rich, {Episode(rich.id, "r1", 1), Episode(rich.id, "r2", 2)}));
    // The row holds the size, the format, the dimensions and a path relative to the download
    // folder; the file itself is written separately, to the same path.
    ASSERT_TRUE(cc::UpdateDownloadLogo(store, rich.id, int64_t(cover_.size()), "jpeg", 60, 80,
                                       rich.id + "/logo"));
    WriteFile(download() / rich.id / "logo", cover_);
    // The number given to Picture is the order of the episode, not the place of the picture in it,
    // so both pictures of r1 carry 1.
    ASSERT_TRUE(cc::FetchPictures(
        store, rich.id, "r1", {Picture(rich.id, "r1", "p1", 1), Picture(rich.id, "r1", "p2", 1)}));
    ASSERT_TRUE(cc::FetchPictures(store, rich.id, "r2", {Picture(rich.id, "r2", "p3", 2)}));
    // The three pictures differ in dimensions and the middle one is a PNG, so a wrong order or a
    // mixed-up file shows in the replies, and the stream as a whole has no single picture type.
    Store(rich.id, "r1", "p1", "1/1", wide_jpeg_, 1000, 600, "jpeg");
    Store(rich.id, "r1", "p2", "1/2", small_png_, 300, 200, "png");
    Store(rich.id, "r2", "p3", "2/1", tall_jpeg_, 800, 1200, "jpeg");
    ASSERT_TRUE(cc::DownloadSuccess(store, rich.id));

    // Ids run from c1000 to c1100, all with four digits, so their order as text is their order as
    // numbers; the search test compares sorted ids and relies on this. Only c1007 carries the tag
    // "needle". None has episodes or a cover.
    for (int i = 0; i < kPlainComics; ++i) {
      cc::ComicDownload comic;
      comic.id = "c" + std::to_string(1000 + i);
      comic.title = "Plain " + std::to_string(i);
      comic.author = i % 2 ? "Odd Writer" : "Even Writer";
      comic.tags = i == 7 ? R"(["needle","x"])" : R"(["hay"])";
      ASSERT_TRUE(cc::CreateDownload(store, comic, {}));
      ASSERT_TRUE(cc::DownloadSuccess(store, comic.id));
    }
    cc::ComicDownload running;
    running.id = "running";
    // The title holds "Cats" on purpose: a search for "CATS" must still find only the rich comic,
    // because this download is never marked finished.
    running.title = "Running Cats";
    ASSERT_TRUE(cc::CreateDownload(store, running, {}));

    cc::ComicDownload evil;
    evil.id = "evil";
    evil.title = "Plain evil";
    ASSERT_TRUE(cc::CreateDownload(store, evil, {Episode("evil", "v1", 1)}));
    ASSERT_TRUE(cc::FetchPictures(store, "evil", "v1", {Picture("evil", "v1", "pv", 1)}));
    // The path counts from the download folder, so "../secret.txt" names the file written to the
    // data folder just below. The row is otherwise an ordinary finished picture.
    ASSERT_TRUE(cc::PictureSuccess(store, "evil", "v1", "pv", 7, "jpeg", 10, 10, "../secret.txt"));
    ASSERT_TRUE(cc::DownloadSuccess(store, "evil"));
    // The word "SECRET" is the marker that the not-found test looks for in every reply body.
    WriteFile(fs::path(scratch_.data_folder()) / "secret.txt", "SECRET");
    // A picture file inside the download folder that is a link to the file beside it.
    cc::ComicDownload linked;
    linked.id = "linked";
    linked.title = "Plain linked";
    ASSERT_TRUE(cc::CreateDownload(store, linked, {Episode("linked", "l1", 1)}));
    ASSERT_TRUE(cc::FetchPictures(store, "linked", "l1", {Picture("linked", "l1", "pl", 1)}));
    // Here the recorded path is an ordinary one inside the download folder. Only the file system
    // shows that it leads elsewhere, so looking at the text of the path is not enough to refuse
    // it.
    ASSERT_TRUE(cc::PictureSuccess(store, "linked", "l1", "pl", 6, "jpeg", 10, 10, "linked/1/1"));
    ASSERT_TRUE(cc::DownloadSuccess(store, "linked"));
    fs::create_directories(download() / "linked" / "1");
    // A relative link target counts from the directory that holds the link: from
    // download/linked/1, three steps up pass linked and download and arrive at the data folder.
    fs::create_symlink("../../../secret.txt", download() / "linked" / "1" / "1");

    // Read: the rich one at the first picture of its second episode, a plain one opened only.
    View("c1005");
    // Viewed after c1005, so the rich comic has the later instant in the history.
    View(rich.id);
    // Episode order 2, picture 0. The two pictures of r1 come before it in the stream, so this is
    // index 2 there and the feed has to say lastRead 3.
    ASSERT_TRUE(cc::ViewEpAndPicture(store, rich.id, 2, "Episode 2", 0));
    // Read back after the last change to the history, because the feed is expected to show this
    // very instant in this very form.
    view_time_ = cc::LoadViewLog(store, rich.id).value()->last_view_time.Rfc3339();

    // The port exists only after this call has succeeded, so Base() and the raw requests are
    // usable from here on.
    ASSERT_TRUE(FlatInvoke(app(), "startWebServer", ""));
    port_ = app().lan_server().port();
  }

  // The title follows from the order, as in "Episode 2", the text SetUp repeats when it records
  // the reading position.
  static cc::ComicDownloadEp Episode(const std::string& comic, std::string id, int32_t order) {
    cc::ComicDownloadEp episode;
    episode.comic_id = comic;
    episode.id = std::move(id);
    episode.ep_order = order;
    episode.title = "Episode " + std::to_string(order);
    return episode;
  }
  // Makes the row of a picture that is known but not yet downloaded; size, format, dimensions and
  // path come later through PictureSuccess.
  static cc::ComicDownloadPicture Picture(const std::string& comic, const std::string& ep,
                                          std::string id, int32_t order) {
    cc::ComicDownloadPicture picture;
    picture.id = std::move(id);
    picture.comic_id = comic;
    picture.ep_id = ep;
    picture.ep_order = order;
    return picture;
  }
  // Marks a picture as downloaded and puts its file where the row says. The place is the episode's
  // order and the picture's rank, so "2/1" is the first picture of the second episode. Width and
  // height are recorded as given and must fit the bytes.
  void Store(const std::string& comic, const std::string& ep, const std::string& picture,
             const std::string& place, const std::string& bytes, int width, int height,
             const std::string& format) {
    std::string local = comic + "/" + place;
    ASSERT_TRUE(cc::PictureSuccess(app().comic_center(), comic, ep, picture, int64_t(bytes.size()),
                                   format, width, height, local));
    WriteFile(download() / local, bytes);
  }
  // Records only that the comic was opened, with no episode or picture, so a comic that gets
  // nothing more has a place in the history but no reading position.
  void View(const std::string& id) {
    testing::WaitForClockToMove();  // a later instant than the last
    cc::ComicView entry;
    entry.id = id;
    ASSERT_TRUE(cc::ViewComicUpdateInfo(app().comic_center(), entry));
  }
  // Creates missing parent folders first, since opening a stream does not. The stream is a
  // temporary, closed at the end of its statement, so the file is complete on return.
  static void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  App& app() { return scratch_.app(); }
  // The paths stored in the rows count from this folder.
  fs::path download() const { return fs::path(scratch_.data_folder()) / "download"; }
  // The final slash matters: relative links such as "cbz/..." resolve below "/opds/" only with it.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/opds/"; }

  // Runs a client program and returns the JSON it prints last on standard output.
  static Json RunClient(const std::vector<std::string>& argv) {
    testing::ToolRun run = testing::RunTool(argv);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    // Looks for the last line that begins with a brace, so warnings printed before the result are
    // dropped. Without such a line the whole output is taken, which covers a program that prints
    // nothing but its JSON.
    size_t line = run.output.rfind("\n{");
    std::string last = run.output.substr(line == std::string::npos ? 0 : line + 1);
    // With exceptions turned off, bad text gives a discarded value instead of a throw. It is no
    // object, so the callers' is_object() check ends the test before anything is indexed.
    Json parsed = Json::parse(last, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.output;
    return parsed;
  }

  testing::ScratchApp scratch_{LoopbackOptions()};
  // The encoded pictures stay in the fixture so that the tests can compare replies with them byte
  // for byte.
  const std::string cover_ = Text(testing::TestJpeg(60, 80));
  const std::string wide_jpeg_ = Text(testing::TestJpeg(1000, 600));
  const std::string small_png_ = Text(testing::TestPng(300, 200));
  const std::string tall_jpeg_ = Text(testing::TestJpeg(800, 1200));
  std::string view_time_;
  int port_ = 0;
};

// Python's xml.etree walks the catalogue as a reader does: from the navigation feed through each
// shelf's next links, resolving every link against the feed it came from, fetching every cover,
// thumbnail and the first page of every stream (at width 400); a search is filled in from the
// OpenSearch description's template.
constexpr std::string_view kPythonWalker = R"(
import json, sys, urllib.error, urllib.parse, urllib.request
import xml.etree.ElementTree as ET
A = '{http://www.w3.org/2005/Atom}'
PSE = '{http://vaemendis.net/opds-pse/ns}'
OS = '{http://a9.com/-/spec/opensearch/1.1/}'
def get(url):
    try:
        with urllib.request.urlopen(url) as r:
            return r.status, r.headers.get('Content-Type'), r.read(), r.headers.get('Content-Length')
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get('Content-Type'), e.read(), None
def feed(url):
    status, kind, body, _ = get(url)
    assert status == 200, (url, status)
    return kind, ET.fromstring(body)
def links(element, url):
    return [dict(l.attrib, href=urllib.parse.urljoin(url, l.get('href'))) for l in element.findall(A + 'link')]
def shelf(url, out):
    pages = []
    while url:
        kind, root = feed(url)
        entries = root.findall(A + 'entry')
        page = {'type': kind, 'entries': len(entries), 'rels': {}}
        for l in links(root, url):
            page['rels'][l['rel']] = l['href']
        for e in entries:
            item = {'title': e.findtext(A + 'title'), 'author': e.findtext(A + 'author/' + A + 'name'),
                    'summary': e.findtext(A + 'summary'), 'updated': e.findtext(A + 'updated'),
                    'content': e.findtext(A + 'content'), 'content_type': e.find(A + 'content').get('type'),
                    'categories': [c.get('term') for c in e.findall(A + 'category')], 'links': {}}
            for l in links(e, url):
                rel = l['rel'].rsplit('/', 1)[-1]
                item['links'][rel] = {'type': l.get('type'), 'href': l['href']}
                if rel == 'stream':
                    item['count'] = l.get(PSE + 'count')
                    item['lastRead'] = l.get(PSE + 'lastRead')
                    item['lastReadDate'] = l.get(PSE + 'lastReadDate')
                    target = l['href'].replace('{pageNumber}', '0').replace('{maxWidth}', '400')
                elif rel in ('image', 'thumbnail', 'acquisition'):
                    target = l['href']
                else:
                    continue
                status, kind, body, length = get(target)
                item['links'][rel].update(status=status, fetched_type=kind, size=len(body), length=length)
            out.setdefault(e.findtext(A + 'id'), []).append(item)
        pages.append(page)
        url = page['rels'].get('next')
    return pages
base = sys.argv[1]
kind, nav = feed(base)
result = {'navigation': {'type': kind, 'entries': {}}, 'shelves': {}, 'entries': {}}
for e in nav.findall(A + 'entry'):
    (l,) = links(e, base)
    result['navigation']['entries'][e.findtext(A + 'title')] = l
    result['shelves'][e.findtext(A + 'title')] = shelf(l['href'], result['entries'])
search = [l['href'] for l in links(nav, base) if l['rel'] == 'search'][0]
kind, description = feed(search)
template = description.find(OS + 'Url').get('template')
result['search'] = {}
for words in sys.argv[2:]:
    url = urllib.parse.urljoin(search, template.replace('{searchTerms}', urllib.parse.quote(words)))
    found = {}
    shelf(url, found)
    result['search'][words] = sorted(found)
print(json.dumps(result))
)";

// The walker does all its requests in one process and reports them as one JSON object, which is
// then checked here. Its "entries" map an id to a list with an item for each time a shelf showed
// it, so the rich comic, being on both shelves, has two.
TEST_F(OpdsTest, PythonWalksEveryFeedAndLink) {
  const std::string acquisition = "application/atom+xml;profile=opds-catalog;kind=acquisition";
  // The first argument is the address of the catalogue and the rest are search words. They are
  // passed raw; the script quotes them when it fills in the template.
  Json walk = RunClient({"python3", "-c", std::string(kPythonWalker), Base(), "needle", "CATS",
                         "ann &", "猫", "%", "Even Writer"});
  ASSERT_TRUE(walk.is_object());
  EXPECT_EQ(walk["navigation"]["type"],
            "application/atom+xml;profile=opds-catalog;kind=navigation");
  EXPECT_EQ(walk["navigation"]["entries"]["All downloads"]["href"], Base() + "all");
  EXPECT_EQ(walk["navigation"]["entries"]["Recently read"]["href"], Base() + "recent");

  // Paging: 104 finished downloads in pages of 50, linked both ways.
  const Json& all = walk["shelves"]["All downloads"];
  // Fatal, because the checks below index the pages 0 to 2.
  ASSERT_EQ(all.size(), 3u);
  std::vector<int> sizes;
  for (const Json& page : all) {
    sizes.push_back(page["entries"]);
    EXPECT_EQ(page["type"], acquisition);
  }
  // 101 plain comics, the rich one, "evil" and "linked" make 104.
  EXPECT_EQ(sizes, (std::vector<int>{50, 50, 4}));
  EXPECT_FALSE(all[0]["rels"].contains("previous"));
  // The script has already resolved the links against the address of their feed, hence the full
  // addresses here.
  EXPECT_EQ(all[1]["rels"]["previous"], Base() + "all?page=1");
  EXPECT_EQ(all[1]["rels"]["next"], Base() + "all?page=3");
  EXPECT_EQ(all[2]["rels"]["previous"], Base() + "all?page=2");
  EXPECT_EQ(all[2]["rels"]["last"], Base() + "all?page=3");
  EXPECT_EQ(all[2]["rels"]["start"], Base());
  // The map is keyed by id and the pages hold 104 entries in all, so 104 keys also mean that no
  // comic appears on two pages or is missed between them.
  EXPECT_EQ(walk["entries"].size(), size_t(kPlainComics + 3));  // the running one left out
  EXPECT_FALSE(walk["entries"].contains("urn:tovaki:comic:running"));
  // Every entry id is an IRI: nothing a comic id holds is left unescaped.
  for (const auto& [id, items] : walk["entries"].items()) {
    // For "rich #1" this demands that the blank and the "#" are percent-encoded in the id too, not
    // just in the links.
    EXPECT_EQ(id.find_first_of(" #<>\"{}|\\^`"), std::string::npos) << id;
  }

  // The most recently read first; the history orders both shelves.
  const Json& recent = walk["shelves"]["Recently read"];
  ASSERT_EQ(recent.size(), 1u);
  // SetUp opened two comics, the rich one and c1005; the other 102 finished ones have no history
  // and must not be listed.
  EXPECT_EQ(recent[0]["entries"], 2);

  const Json& rich = walk["entries"]["urn:tovaki:comic:" + std::string(kRichPathId)][0];
  // The XML parser has undone the escaping once, so a title escaped twice would differ here, and
  // one not escaped at all would have failed to parse.
  EXPECT_EQ(rich["title"], kRichTitle);
  EXPECT_EQ(rich["author"], "Ann & Bo");
  EXPECT_EQ(rich["summary"], "<b>not markup</b> & more\nsecond line");
  EXPECT_EQ(rich["content"], "<b>not markup</b> & more\nsecond line");
  // As content of type "text" the description is shown as characters, so "<b>" must arrive
  // literally and not as markup.
  EXPECT_EQ(rich["content_type"], "text");
  EXPECT_EQ(rich["categories"], Json::array({"冒险", "A&B"}));
  // Two pictures in the first episode and one in the second; the numbers are strings because they
  // come from XML attributes.
  EXPECT_EQ(rich["count"], "3");
  EXPECT_EQ(rich["lastRead"], "3");  // first picture of the second episode, counted from 1
  EXPECT_EQ(rich["lastReadDate"], view_time_);
  // Links are keyed by the last segment of their relation, so a relation ending in "/stream" is
  // found as "stream".
  const Json& links = rich["links"];
  EXPECT_EQ(links["acquisition"]["type"], "application/vnd.comicbook+zip");
  // The comic's page in the web application, and a stream of JPEG and PNG pages.
  EXPECT_EQ(links["alternate"]["href"],
            "http://127.0.0.1:" + std::to_string(port_) + "/#/comic/" + std::string(kRichPathId));
  EXPECT_EQ(links["alternate"]["type"], "text/html");
  EXPECT_EQ(links["stream"]["type"], "image/*");
  for (const char* cover : {"image", "thumbnail"}) {
    SCOPED_TRACE(cover);
    EXPECT_EQ(links[cover]["status"], 200);
    EXPECT_EQ(links[cover]["fetched_type"], "image/jpeg");
    // The script reports only how many bytes it fetched, so the cover is compared by length.
    EXPECT_EQ(links[cover]["size"], cover_.size());
  }
  EXPECT_EQ(links["stream"]["status"], 200);
  EXPECT_EQ(links["stream"]["fetched_type"], "image/jpeg");
  // Every comic's CBZ, its length announced; those with a picture outside the folder refused.
  for (const auto& [id, items] : walk["entries"].items()) {
    SCOPED_TRACE(id);
    const Json& cbz = items[0]["links"]["acquisition"];
    bool refused = id == "urn:tovaki:comic:evil" || id == "urn:tovaki:comic:linked";
    // The script turns an HTTP error into a plain status instead of stopping, which is how the two
    // refusals can be seen here. Comics without any picture still get a CBZ with status 200.
    EXPECT_EQ(cbz["status"], refused ? 404 : 200);
    if (!refused) {
      EXPECT_EQ(cbz["fetched_type"], "application/vnd.comicbook+zip");
      // The announced length is the header's text, the size is what was really read; they agree
      // only if the server knew the full length before sending.
      EXPECT_EQ(cbz["length"], std::to_string(cbz["size"].get<size_t>()));
    }
  }

  const Json& opened = walk["entries"]["urn:tovaki:comic:c1005"][0];
  // A comic without episodes keeps its stream link, with a count of zero.
  EXPECT_EQ(opened["count"], "0");
  // An attribute that is absent from the link becomes null in the JSON, so this asks for the
  // attribute to be left out, not to be "0".
  EXPECT_TRUE(opened["lastRead"].is_null());  // opened, never read
  EXPECT_TRUE(opened["lastReadDate"].is_null());
  EXPECT_FALSE(opened["links"].contains("image"));
  EXPECT_EQ(opened["links"]["stream"]["type"], "image/jpeg");
  // ElementTree gives an empty string for an element without text and None for a missing one, so
  // the content element must be there though the description is empty.
  EXPECT_EQ(opened["content"], "");

  const std::string rich_urn = "urn:tovaki:comic:" + std::string(kRichPathId);
  // Listed in rising order to match the script, which sorts the ids it found; the order in which
  // the server returns results is not checked here.
  std::vector<std::string> evens;
  for (int i = 0; i < kPlainComics; i += 2)
    evens.push_back("urn:tovaki:comic:c" + std::to_string(1000 + i));
  std::map<std::string, Json> searches = {
      {"needle", Json::array({"urn:tovaki:comic:c1007"})},  // a tag
      {"CATS", Json::array({rich_urn})},                    // a title, in any case
      {"ann &", Json::array({rich_urn})},                   // an author
      {"猫", Json::array({rich_urn})},                      // a tag, not its JSON text
      {"%", Json::array()},                                 // no wildcard
      {"Even Writer", Json(evens)},                         // 51 results: two pages
  };
  for (const auto& [words, ids] : searches) {
    SCOPED_TRACE(words);
    EXPECT_EQ(walk["search"][words], ids);
  }
}

// The Readium parser reads each feed and converts it: every download becomes a publication with
// its acquisition and stream links; the navigation feed's entries become navigation links.
constexpr std::string_view kReadiumReader = R"(
require('reflect-metadata');
const { DOMParser } = require('@xmldom/xmldom');
const { XML } = require('r2-utils-js/dist/es8-es2017/src/_utils/xml-js-mapper');
const { OPDS } = require('r2-opds-js/dist/es8-es2017/src/opds/opds1/opds');
const { convertOpds1ToOpds2 } = require('r2-opds-js/dist/es8-es2017/src/opds/converter');
const { initGlobalConverters_GENERIC, initGlobalConverters_OPDS } = require('r2-opds-js/dist/es8-es2017/src/opds/init-globals');
initGlobalConverters_OPDS();
initGlobalConverters_GENERIC();
(async () => {
  const result = {};
  for (const url of process.argv.slice(1)) {
    const answer = await fetch(url);
    const doc = new DOMParser().parseFromString(await answer.text(), 'application/xml');
    const feed = convertOpds1ToOpds2(XML.deserialize(doc, OPDS));
    result[url] = {
      title: feed.Metadata.Title,
      navigation: (feed.Navigation || []).map((l) => l.Title),
      links: (feed.Links || []).map((l) => l.Rel.join(' ')),
      publications: (feed.Publications || []).map((p) => ({
        title: p.Metadata.Title,
        identifier: p.Metadata.Identifier,
        links: (p.Links || []).map((l) => [l.Rel.join(' '), l.TypeLink, l.Href]),
        images: (p.Images || []).length,
      })),
    };
  }
  console.log(JSON.stringify(result));
})().catch((e) => { console.error(e); process.exit(1); });
)";

// The checks see what the parser made of each feed, not its XML, so a feed that is well formed but
// lacks what the parser needs fails here.
TEST_F(OpdsTest, TheReadiumParserFindsEveryPublicationWithItsLinks) {
  const std::string node_modules = std::string(TOVAKI_TEST_NODE_DIR) + "/node_modules";
  ASSERT_TRUE(fs::exists(node_modules + "/r2-opds-js"))
      << node_modules << " lacks r2-opds-js: run scripts/install-deps.sh --test";
  // Each address serves twice, as an argument of the script and as the key under which its feed is
  // found in the result.
  std::vector<std::string> urls = {Base(),
                                   Base() + "all?page=1",
                                   Base() + "all?page=2",
                                   Base() + "all?page=3",
                                   Base() + "recent",
                                   Base() + "search?q=cats"};
  // The script comes from the command line, so its packages are found through NODE_PATH. With "-e"
  // node has no script path among its arguments, which is why the script takes the addresses from
  // index 1.
  std::vector<std::string> argv = {"env", "NODE_PATH=" + node_modules, "node", "-e",
                                   std::string(kReadiumReader)};
  argv.insert(argv.end(), urls.begin(), urls.end());
  Json read = RunClient(argv);
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read[Base()]["navigation"], Json::array({"All downloads", "Recently read"}));
  EXPECT_EQ(read[Base()]["publications"].size(), 0u);
  std::set<std::string> identifiers;
  // Starts at 1 because the navigation feed at index 0 holds no publications.
  for (size_t i = 1; i < urls.size(); ++i) {
    const Json& feed = read[urls[i]];
    SCOPED_TRACE(urls[i]);
    ASSERT_FALSE(feed["publications"].empty());
    for (const Json& publication : feed["publications"]) {
      SCOPED_TRACE(publication.dump());
      std::string id = publication["identifier"];
      // Only the pages of "all" count towards the total; ids from the history or the search could
      // otherwise hide one that the pages lack.
      if (urls[i].find("/all") != std::string::npos) identifiers.insert(id);
      // What remains after the prefix is the id in its percent-encoded form, exactly as the links
      // spell it.
      std::string path_id = id.substr(std::string("urn:tovaki:comic:").size());
      const std::string stream_type = path_id == kRichPathId ? "image/*" : "image/jpeg";
      const Json& links = publication["links"];
      // A link counts only if its relation, type and address all match, since whole triples are
      // compared.
      auto has = [&](const Json& link) {
        return std::find(links.begin(), links.end(), link) != links.end();
      };
      // This parser leaves addresses as written in the feed, so relative ones are expected here,
      // unlike in the Python walk.
      EXPECT_TRUE(has(Json::array({"http://opds-spec.org/acquisition",
                                   "application/vnd.comicbook+zip", "cbz/" + path_id})));
      // The braces must stay unescaped, because the client replaces {pageNumber} and {maxWidth} as
      // literal text.
      EXPECT_TRUE(has(Json::array({"http://vaemendis.net/opds-pse/stream", stream_type,
                                   "pse/" + path_id + "/{pageNumber}?width={maxWidth}"})));
    }
  }
  EXPECT_EQ(identifiers.size(), size_t(kPlainComics + 3));
  const Json& search = read[Base() + "search?q=cats"]["publications"];
  // Exactly one: the running download has "Cats" in its title as well and must stay out.
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0]["title"], kRichTitle);
  // One cover offered under two relations, image and thumbnail.
  EXPECT_EQ(search[0]["images"], 2);
}

// Page numbers count from 0 through all episodes, so page 2 is the first picture of the second
// episode.
TEST_F(OpdsTest, PagesComeInReadingOrderAndShrinkToTheAskedWidth) {
  const std::string pse = "/opds/pse/rich%20%231/";
  struct Case {
    std::string target;
    std::string type;
    std::string stored;  // the file sent as it is, or empty for a shrunk JPEG
    // The dimensions expected after decoding the body, which shows the real size of what was sent.
    int width;
    int height;
  };
  // The height follows the width: 1000x600 at 400 gives 240, and 300x200 at 200 gives 133.3, cut
  // to 133. Asking for 901 rounds up to 1000, which is no smaller than the picture, so the stored
  // file is sent. A width of 0 or a placeholder left unfilled counts as no width at all. A shrunk
  // PNG becomes a JPEG.
  const std::vector<Case> cases = {
      {pse + "0", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "0?width=400", "image/jpeg", "", 400, 240},
      // Widths are rounded up to a multiple of 100.
      {pse + "0?width=301", "image/jpeg", "", 400, 240},
      {pse + "0?width=850", "image/jpeg", "", 900, 540},
      {pse + "0?width=901", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "0?width=1000", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "0?width=5000", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "0?width={maxWidth}", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "0?width=0", "image/jpeg", wide_jpeg_, 1000, 600},
      {pse + "1", "image/png", small_png_, 300, 200},
      {pse + "1?width=400", "image/png", small_png_, 300, 200},
      {pse + "1?width=150", "image/jpeg", "", 200, 133},
      {pse + "2?width=400", "image/jpeg", "", 400, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Twice: the second answer of a shrunk page comes from what the server kept.
    for (int round = 0; round < 2; ++round) {
      Reply reply = RawGet(port_, c.target);
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.Header("Content-Type"), c.type);
      if (!c.stored.empty()) {
        // Equal bytes, not just equal dimensions: a page that needs no shrinking must not be
        // encoded again.
        EXPECT_EQ(reply.body, c.stored);
      }
      auto info = platform::DecodeImage(Bytes(reply.body));
      ASSERT_TRUE(info) << info.error().message;
      EXPECT_EQ(info->width, c.width);
      EXPECT_EQ(info->height, c.height);
    }
  }
  // Ranges as for any picture file.
  Reply part = RawGet(port_, pse + "0", "Range: bytes=0-9\r\n");
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, wide_jpeg_.substr(0, 10));
}

TEST_F(OpdsTest, WhatDoesNotExistIsNotFoundAndNothingLeavesTheDownloadFolder) {
  // The pages of the rich comic are 0 to 2. Forms such as "+1" and "-0" are refused though a
  // lenient number parser would take them for valid pages. The shelf has three pages and the
  // history one, so the page after each is not found.
  const std::vector<std::string> targets = {
      "/opds/pse/rich%20%231/3",  // one past the last page
      "/opds/pse/rich%20%231/-1",
      "/opds/pse/rich%20%231/+1",
      "/opds/pse/rich%20%231/-0",
      "/opds/pse/rich%20%231/x",
      "/opds/pse/rich%20%231/",
      "/opds/pse/rich%20%231",
      "/opds/pse/none/0",
      "/opds/pse/running/0",
      "/opds/pse/evil/0",  // its picture row names a file beside the download folder
      "/opds/pse/evil/0?width=5",
      "/opds/pse/../0",
      "/opds/pse/%2e%2e/0",
      "/opds/pse/..%2f..%2fsecret.txt/0",
      "/opds/pse/%2e%2e%2f%2e%2e%2fsecret.txt/0",
      "/opds/pse/linked/0",  // a link inside the folder to the file beside it
      "/opds/pse/linked/0?width=5",
      "/opds/cbz/evil",
      "/opds/cbz/linked",
      "/opds/cbz/running",  // not finished
      "/opds/cbz/none",
      "/opds/cbz/",
      "/opds/cbz/%2e%2e/x",
      "/opds/cbz/..%2fsecret.txt",
      "/opds/all?page=4",
      "/opds/all?page=0",
      "/opds/all?page=two",
      "/opds/recent?page=2",
      "/opds/nothing",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    Reply reply = RawGet(port_, target);
    // Only one redirect is followed, and its location is used as the next target on the same port,
    // so the final answer is what has to be 404.
    if (reply.status == 301) reply = RawGet(port_, reply.Header("Location"));  // as a reader would
    EXPECT_EQ(reply.status, 404);
    // The status alone would not do: an error page must not carry the content of the file either.
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  }
}

// The CBZ a reader downloads is a ZIP that unzip reads back: ComicInfo.xml, then each picture
// of the stream in reading order, the same bytes as the files.
TEST_F(OpdsTest, TheCbzIsTheComicBuiltOnTheFly) {
  Reply reply = RawGet(port_, "/opds/cbz/rich%20%231");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/vnd.comicbook+zip");
  // The length is announced in full although the archive is built for the request, and the next
  // check rules out chunked sending.
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "");
  // Two forms of one name. The plain one replaces each special or non-ASCII byte by "_", so the
  // emoji, four bytes in UTF-8, becomes four of them. The extended one percent-encodes the UTF-8
  // bytes, including the single quote, which is a delimiter in that syntax.
  EXPECT_EQ(reply.Header("Content-Disposition"),
            "attachment; filename=\"Cats ___ _quoted_ _single_ ____.cbz\"; "
            "filename*=UTF-8''Cats%20%3C%26%3E%20%22quoted%22%20%27single%27%20%F0%9F%98%80.cbz");
  testing::TempFolder folder;
  const std::string cbz = folder.Join("comic.cbz");
  WriteFile(cbz, reply.body);
  // "unzip -t" unpacks every entry and compares its checksum, so this covers the structure and the
  // data of the archive.
  testing::ToolRun test = testing::RunTool({"unzip", "-t", cbz});
  EXPECT_EQ(test.exit_status, 0) << test.output;
  testing::ToolRun names = testing::RunTool({"unzip", "-Z1", cbz});
  // "-Z1" prints one name for each entry in archive order. Names are the episode's order and the
  // picture's rank, padded to four digits, so a reader that sorts by name gets the reading order
  // too. The format "jpeg" becomes the ending "jpg".
  EXPECT_EQ(names.output, "ComicInfo.xml\n0001_0001.jpg\n0001_0002.png\n0002_0001.jpg\n");
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"0001_0001.jpg", wide_jpeg_}, {"0001_0002.png", small_png_}, {"0002_0001.jpg", tall_jpeg_}};
  for (const auto& [name, bytes] : pictures) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::RunTool({"unzip", "-p", cbz, name}).output, bytes);
  }
  // Inside element text only "&", "<" and ">" are escaped here; the quotes stand as they are.
  EXPECT_NE(testing::RunTool({"unzip", "-p", cbz, "ComicInfo.xml"})
                .output.find("<Title>Cats &lt;&amp;&gt; \"quoted\" 'single' 😀</Title>"),
            std::string::npos);
}

TEST(ScaledPagesTest, KeepsTheLastUsedFew) {
  ScaledPages pages;
  // Keys made here differ only in the path, so each index is a page of its own.
  auto key = [](size_t i) { return ScaledPages::Key{"c/1/" + std::to_string(i), 400, 10, 1}; };
  for (size_t i = 0; i < ScaledPages::kCapacity; ++i) {
    pages.Keep(key(i), std::make_shared<const std::string>(std::to_string(i)));
  }
  ASSERT_NE(pages.Find(key(0)), nullptr);  // used again: no longer the first to go
  // One more than fits. Page 0 was just used, which leaves page 1 as the one unused for longest,
  // and it has to go.
  pages.Keep(key(ScaledPages::kCapacity), std::make_shared<const std::string>("new"));
  EXPECT_EQ(*pages.Find(key(0)), "0");
  EXPECT_EQ(pages.Find(key(1)), nullptr);
  EXPECT_EQ(*pages.Find(key(ScaledPages::kCapacity)), "new");
  // The same path and width with another modification time is a different key, so a page made from
  // an older file is not served for the new one.
  ScaledPages::Key changed = key(2);
  changed.modified_ns = 2;  // the file was written again
  EXPECT_EQ(pages.Find(changed), nullptr);

  // Big pages push the oldest out by their bytes, however few are kept.
  const std::string big(ScaledPages::kCapacityBytes / 2, 'x');
  // Each of these takes half of the byte limit, so the two together leave no room for the small
  // pages, even the recently used page 0.
  pages.Keep(key(100), std::make_shared<const std::string>(big));
  pages.Keep(key(101), std::make_shared<const std::string>(big));
  EXPECT_EQ(pages.Find(key(0)), nullptr);
  EXPECT_NE(pages.Find(key(100)), nullptr);
  EXPECT_NE(pages.Find(key(101)), nullptr);
  // Two halves and a byte more. Turning it away must not cost the pages already held, which the
  // last check shows.
  pages.Keep(key(102), std::make_shared<const std::string>(big + big + "x"));  // never kept
  EXPECT_EQ(pages.Find(key(102)), nullptr);
  EXPECT_NE(pages.Find(key(101)), nullptr);
}

}  // namespace
}  // namespace tovaki::web_server
