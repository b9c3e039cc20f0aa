// The catalogue's feeds: the navigation feed, the acquisition feeds of the finished downloads
// (all of them, those recently read, search results) and the OpenSearch description.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/parse.h"
#include "platform/base/time.h"
#include "platform/data/json.h"
#include "platform/data/xml_text.h"
#include "platform/net/http.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/web_server/opds_internal.h"

namespace tovaki::web_server::opds {
namespace {

namespace cc = comic_center;
using platform::XmlWriter;

// The last page number, the slice of entries and the announced itemsPerPage all derive from this,
// so they change together.
constexpr int64_t kEntriesPerPage = 50;
constexpr std::string_view kAtom = "http://www.w3.org/2005/Atom";
constexpr std::string_view kOpdsNamespace = "http://opds-spec.org/2010/catalog";
constexpr std::string_view kPseNamespace = "http://vaemendis.net/opds-pse/ns";
constexpr std::string_view kOpenSearchNamespace = "http://a9.com/-/spec/opensearch/1.1/";
constexpr std::string_view kSearchDescriptionType = "application/opensearchdescription+xml";
constexpr std::string_view kPseStream = "http://vaemendis.net/opds-pse/stream";
constexpr std::string_view kCatalogueName = "tovaki";

// What every feed has after its start tag: id, title, time, author and the links to the start
// and the search.
void FeedHead(XmlWriter& xml, std::string_view id, std::string_view title) {
  xml.Element("id", id);
  xml.Element("title", title);
  // The time the feed is built, in UTC. An acquisition feed answered from the kept pages repeats
  // the time of its first building.
  xml.Element("updated", platform::Time::Now().WithOffset(0).Rfc3339());
  xml.Open("author");
  xml.Element("name", kCatalogueName);
  xml.Close();
  // Relative to the feed's own address: from "/opds/all" the reference "./" leads to "/opds/", the
  // navigation feed.
  xml.Element("link", "", {{"rel", "start"}, {"href", "./"}, {"type", kNavigationType}});
  xml.Element("link", "",
              {{"rel", "search"}, {"href", "search.xml"}, {"type", kSearchDescriptionType}});
}

// The text of a JSON array of strings (tags, categories); anything else counts as none.
std::vector<std::string> TextList(const std::string& json) {
  auto list = platform::ParseJson<std::vector<std::string>>(json, platform::JsonMode::kInterface);
  // A text that does not parse gives an empty list, so one comic's bad tags or categories cannot
  // fail the whole feed.
  return list ? std::move(*list) : std::vector<std::string>();
}

// Whether the words `query` (ASCII letters in any case) occur in the title, the author or a tag.
bool Matches(const cc::ComicDownload& comic, std::string_view lowered_query) {
  // The caller must pass the query already lowered, as only the searched text is lowered here. The
  // query is one substring, not separate words: "blue sky" does not find "Sky Blue". An empty
  // query is found in every text, so a search without words lists all finished downloads.
  auto holds = [&](std::string_view text) {
    return platform::AsciiLowered(text).find(lowered_query) != std::string::npos;
  };
  // Title and author come first because the tags have to be parsed from JSON for each comic.
  if (holds(comic.title) || holds(comic.author)) return true;
  return std::ranges::any_of(TextList(comic.tags), holds);
}

// The page of the stream (from 1) where the reader left the comic, when the position stored in
// the history falls on one of its downloaded episodes.
std::optional<int64_t> LastReadPage(const std::vector<cc::EpPictureCount>& counts,
                                    const cc::ComicView& view) {
  if (view.last_view_ep_order == 0) return std::nullopt;  // opened, never read
  int64_t before = 0;
  for (const cc::EpPictureCount& episode : counts) {
    if (episode.ep_order == view.last_view_ep_order) {
      // A stored rank beyond the pictures now downloaded counts as the episode's last one. With
      // episodes of 20 and 30 pictures, rank 4 of the second gives page 20 + 4 + 1 = 25.
      int64_t rank = std::clamp<int64_t>(view.last_view_picture_rank, 0, episode.count - 1);
      return before + rank + 1;
    }
    before += episode.count;
  }
  // The episode last read is not among the downloaded ones, so no page of the stream stands for
  // it.
  return std::nullopt;
}

// The link of a file below the download folder, from a feed in "/opds/".
std::string ResourceHref(std::string_view relative) {
  std::string href = "../downloadResource";
  size_t at = 0;
  // Segments are escaped one by one so that the slashes between them stay separators. For
  // "a/b.jpg" the first round takes "a" and moves to 2; the second finds no slash, takes "b.jpg"
  // up to the size 7 and moves to 8, which ends the loop.
  while (at <= relative.size()) {
    size_t slash = std::min(relative.find('/', at), relative.size());
    href += '/';
    href += platform::http::PathSegmentEscape(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return href;
}

// The type of the pages the stream sends: shrunk pages are JPEG, the others as stored, so a
// comic of JPEG pictures alone sends JPEG and any other mix sends more than one type.
std::string_view StreamType(int64_t page_count, int64_t jpeg_count) {
  // A comic without pictures has both counts at zero and so is announced as JPEG.
  return page_count == jpeg_count ? "image/jpeg" : "image/*";
}

// Appends one comic's entry to the open feed. Both library reads come before the entry is opened,
// so a failure leaves no half entry behind. The same episode counts give the stream's length and
// the last read page, which keeps that page within the length.
platform::Result<void> WriteEntry(XmlWriter& xml, const Library& library,
                                  const cc::ComicDownload& comic) {
  const std::vector<cc::EpPictureCount> counts =
      TRY(cc::DownloadPictureCountByEpOrder(library.store, comic.id));
  const std::optional<cc::ComicView> view = TRY(cc::LoadViewLog(library.store, comic.id));
  int64_t page_count = 0, jpeg_count = 0;
  for (const cc::EpPictureCount& episode : counts) {
    page_count += episode.count;
    jpeg_count += episode.jpeg_count;
  }
  // Escaped once for the entry's id and for the web page, CBZ and stream links, which all put it
  // in a path or URN.
  const std::string id = platform::http::PathSegmentEscape(comic.id);

  xml.Open("entry");
  xml.Element("id", "urn:tovaki:comic:" + id);
  xml.Element("title", comic.title);
  if (!comic.author.empty()) {
    xml.Open("author");
    xml.Element("name", comic.author);
    xml.Close();
  }
  // A download without a recorded finishing time is dated by its last update instead.
  const platform::Time& updated =
      comic.download_finished_time.IsZero() ? comic.updated_at : comic.download_finished_time;
  xml.Element("updated", updated.Rfc3339());
  if (!comic.description.empty()) xml.Element("summary", comic.description, {{"type", "text"}});
  // Written even when the description is empty, unlike the summary above.
  xml.Element("content", comic.description, {{"type", "text"}});
  // The comic's page in the web application, beside the catalogue.
  xml.Element("link", "",
              {{"rel", "alternate"}, {"href", "../#/comic/" + id}, {"type", "text/html"}});
  for (const std::string& category : TextList(comic.categories)) {
    xml.Element("category", "", {{"term", category}, {"label", category}});
  }
  if (!comic.thumb_local_path.empty()) {
    const std::string href = ResourceHref(comic.thumb_local_path);
    // Without a known format the image links carry no type at all, since "image/" alone would name
    // none.
    const std::string type = comic.thumb_format.empty() ? "" : "image/" + comic.thumb_format;
    for (std::string_view rel :
         {"http://opds-spec.org/image", "http://opds-spec.org/image/thumbnail"}) {
      if (type.empty()) {
        xml.Element("link", "", {{"rel", rel}, {"href", href}});
      } else {
        xml.Element("link", "", {{"rel", rel}, {"href", href}, {"type", type}});
      }
    }
  }
  xml.Element(
      "link", "",
      {{"rel", "http://opds-spec.org/acquisition"}, {"href", "cbz/" + id}, {"type", kCbzType}});
  // The braces are sent as they stand: the reading app fills in the page number and width. That
  // number counts from 0 while pse:lastRead counts from 1, so last read page 25 is fetched as
  // number 24.
  const std::string stream = "pse/" + id + "/{pageNumber}?width={maxWidth}";
  const std::string count = std::to_string(page_count);
  std::vector<platform::XmlAttribute> pse = {{"rel", kPseStream},
                                             {"href", stream},
                                             {"type", StreamType(page_count, jpeg_count)},
                                             {"pse:count", count}};
  // Declared outside the blocks below so that the text is still alive when the link is written
  // from pse.
  std::string last_read, last_read_date;
  if (view) {
    // The page and its date are added together or not at all; a comic opened but never read gets
    // neither.
    if (std::optional<int64_t> page = LastReadPage(counts, *view)) {
      last_read = std::to_string(*page);
      last_read_date = view->last_view_time.Rfc3339();
      pse.push_back({"pse:lastRead", last_read});
      pse.push_back({"pse:lastReadDate", last_read_date});
    }
  }
  xml.Element("link", "", pse);
  xml.Close();
  return {};
}

// The views refer to string literals, so a ShelfText may be kept for any time. Its path serves
// both as the relative link to the shelf and as the start of the key of its kept pages.
struct ShelfText {
  std::string_view id;
  std::string_view title;
  std::string_view path;
};

// Search leaves the switch for the final return, which also gives the function a value after the
// switch.
ShelfText TextOf(Shelf shelf) {
  switch (shelf) {
    case Shelf::kAll:
      return {"urn:tovaki:all", "All downloads", "all"};
    case Shelf::kRecentlyRead:
      return {"urn:tovaki:recent", "Recently read", "recent"};
    case Shelf::kSearch:
      break;
  }
  return {"urn:tovaki:search", "Search results", "search"};
}

// The downloads `shelf` lists, in the library's order (most recently read first).
platform::Result<std::vector<cc::ComicDownload>> ShelfComics(const Library& library,
                                                             const ServerRequest& request,
                                                             Shelf shelf) {
  std::vector<cc::ComicDownload> finished;
  for (cc::ComicDownload& comic : TRY(cc::AllDownloads(library.store, "", ""))) {
    if (comic.download_finished) finished.push_back(std::move(comic));
  }
  if (shelf == Shelf::kRecentlyRead) {
    std::vector<std::string> ids;
    for (const cc::ComicDownload& comic : finished) ids.push_back(comic.id);
    // Asked once for all the ids rather than once per comic. The answer serves only as a set to
    // filter by, so the list keeps the library's order.
    std::vector<std::string> viewed_ids = TRY(cc::ViewedComicIds(library.store, ids));
    std::unordered_set<std::string> viewed(viewed_ids.begin(), viewed_ids.end());
    std::erase_if(finished,
                  [&](const cc::ComicDownload& comic) { return !viewed.contains(comic.id); });
  } else if (shelf == Shelf::kSearch) {
    const std::string query = platform::AsciiLowered(request.QueryValue("q").value_or(""));
    std::erase_if(finished, [&](const cc::ComicDownload& comic) { return !Matches(comic, query); });
  }
  return finished;
}

}  // namespace

// Needs no library access, so it cannot fail on one, and it is built anew for each request. Search
// is no entry here: it is reached by the search link that FeedHead writes.
ServerResponse NavigationFeed() {
  XmlWriter xml;
  xml.Open("feed", {{"xmlns", kAtom}, {"xmlns:opds", kOpdsNamespace}});
  FeedHead(xml, "urn:tovaki:catalogue", "Downloads");
  xml.Element("link", "", {{"rel", "self"}, {"href", "./"}, {"type", kNavigationType}});
  const std::string now = platform::Time::Now().WithOffset(0).Rfc3339();
  for (Shelf shelf : {Shelf::kAll, Shelf::kRecentlyRead}) {
    ShelfText text = TextOf(shelf);
    xml.Open("entry");
    xml.Element("title", text.title);
    xml.Element("id", text.id);
    xml.Element("updated", now);
    xml.Element("link", "",
                {{"rel", "subsection"}, {"href", text.path}, {"type", kAcquisitionType}});
    xml.Close();
  }
  return Answer(200, xml.Finish(), kNavigationType);
}

// Answers one page of a shelf, from the kept pages if the library's generation still matches, else
// by listing the whole shelf and writing the slice the page covers. Only complete feeds are kept;
// 404 and 500 answers are worked out again each time.
ServerResponse AcquisitionFeed(const Library& library, const ServerRequest& request, Shelf shelf) {
  int64_t page = 1;
  // No page parameter means the first page; one that is no decimal number, or is below 1, is a
  // 404.
  if (std::optional<std::string> text = request.QueryValue("page")) {
    auto parsed = platform::ParseDecimal(*text);
    if (!parsed || *parsed < 1) return NotFound();
    page = *parsed;
  }
  // Read before the library, so a write that lands meanwhile leaves the page stale-marked.
  const uint64_t generation = cc::LibraryGeneration(library.store);
  // The query goes last because it may hold a line break itself, while the path and number before
  // it cannot, so two requests never share a key by accident. An example is "search", "2" and
  // "cat" on three lines.
  std::string key = std::string(TextOf(shelf).path) + "\n" + std::to_string(page);
  if (shelf == Shelf::kSearch) key += "\n" + request.QueryValue("q").value_or("");
  if (auto kept = library.feed_pages->Find(key, generation)) {
    return Answer(200, *kept, kAcquisitionType);
  }
  auto comics = ShelfComics(library, request, shelf);
  if (!comics) return Failure(comics.error());
  const int64_t total = int64_t(comics->size());
  // Rounds up: 101 comics give (101 + 49) / 50 = 3 pages. An empty shelf would give 0 and is
  // raised to 1, so its first page is an empty feed and not a 404.
  const int64_t last_page = std::max<int64_t>(1, (total + kEntriesPerPage - 1) / kEntriesPerPage);
  // Must precede the computation of start, which a huge page number could otherwise overflow.
  if (page > last_page) return NotFound();

  // The query a page link carries besides its number.
  std::string query_head = std::string(TextOf(shelf).path) + "?";
  if (shelf == Shelf::kSearch) {
    query_head +=
        "q=" + platform::http::PathSegmentEscape(request.QueryValue("q").value_or("")) + "&";
  }
  // The head already ends in "?" or "&", which gives links such as "recent?page=2" and
  // "search?q=cat&page=2".
  auto page_href = [&](int64_t number) { return query_head + "page=" + std::to_string(number); };

  ShelfText text = TextOf(shelf);
  XmlWriter xml;
  xml.Open("feed", {{"xmlns", kAtom},
                    {"xmlns:opds", kOpdsNamespace},
                    {"xmlns:pse", kPseNamespace},
                    {"xmlns:opensearch", kOpenSearchNamespace}});
  FeedHead(xml, text.id, text.title);
  xml.Element("link", "", {{"rel", "up"}, {"href", "./"}, {"type", kNavigationType}});
  const std::string self = page_href(page), first = page_href(1), last = page_href(last_page);
  xml.Element("link", "", {{"rel", "self"}, {"href", self}, {"type", kAcquisitionType}});
  xml.Element("link", "", {{"rel", "first"}, {"href", first}, {"type", kAcquisitionType}});
  // Previous and next appear only where such a page exists, so an app following them stops at the
  // ends; first and last are always written.
  if (page > 1) {
    const std::string previous = page_href(page - 1);
    xml.Element("link", "", {{"rel", "previous"}, {"href", previous}, {"type", kAcquisitionType}});
  }
  if (page < last_page) {
    const std::string next = page_href(page + 1);
    xml.Element("link", "", {{"rel", "next"}, {"href", next}, {"type", kAcquisitionType}});
  }
  xml.Element("link", "", {{"rel", "last"}, {"href", last}, {"type", kAcquisitionType}});
  const int64_t start = (page - 1) * kEntriesPerPage;
  xml.Element("opensearch:totalResults", std::to_string(total));
  xml.Element("opensearch:itemsPerPage", std::to_string(kEntriesPerPage));
  // Counted from 1, unlike start. Page 3 of 101 comics has start 100, startIndex 101 and end
  // min(101, 150) = 101, so it holds one entry.
  xml.Element("opensearch:startIndex", std::to_string(start + 1));
  const int64_t end = std::min(total, start + kEntriesPerPage);
  for (int64_t i = start; i < end; ++i) {
    if (auto written = WriteEntry(xml, library, (*comics)[size_t(i)]); !written) {
      // Nothing has been sent yet, so the half-written feed is dropped and the client gets a plain
      // 500 instead.
      return Failure(written.error());
    }
  }
  auto body = std::make_shared<const std::string>(xml.Finish());
  // Kept under the generation read at the start, not the present one. The text is shared with the
  // store of kept pages, so body stays valid for the answer below, which sends its own copy.
  library.feed_pages->Keep(std::move(key), generation, body);
  return Answer(200, *body, kAcquisitionType);
}

ServerResponse SearchDescription() {
  XmlWriter xml;
  xml.Open("OpenSearchDescription", {{"xmlns", kOpenSearchNamespace}});
  xml.Element("ShortName", "Downloads");
  xml.Element("Description", "Finished downloads by title, author or tag");
  xml.Element("InputEncoding", "UTF-8");
  xml.Element("OutputEncoding", "UTF-8");
  // The app puts the user's words in place of the braces and resolves the result against this
  // document, which leads to the search feed. No page is named, so results open at the first one
  // and go on by the feed's next links.
  xml.Element("Url", "", {{"type", kAcquisitionType}, {"template", "search?q={searchTerms}"}});
  return Answer(200, xml.Finish(), kSearchDescriptionType);
}

}  // namespace tovaki::web_server::opds
