// The browsing methods of the interface: comic lists, details, episodes and pictures, likes and
// favourites, and comic comments. Reads go through the response cache under a key naming the
// request; writes remove the keys they make stale once the service has accepted them.
#include "tovaki/browsing.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "qiro/operations.h"
#include "qiro/records.h"
#include "tovaki/app.h"
#include "tovaki/cache.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using namespace std::chrono_literals;
using platform::Field;
using platform::JsonMode;
namespace records = qiro::records;

// These expiries are handed to the cache on each read, so they bound how old an answer may be when
// no write has removed it earlier.
constexpr auto kListExpiry = 3h;  // categories and collections
constexpr auto kPageExpiry = 2h;
// So short that practically each call fetches a new random selection.
constexpr auto kRandomExpiry = 1ms;
constexpr auto kLeaderboardExpiry = 200s;
constexpr auto kKnightsExpiry = 1h;
// The longest of the expiries, so the like and favourite switches have to remove the entry
// themselves instead of waiting for it to age.
constexpr auto kComicInfoExpiry = 7 * 24h;

// Used for loading, saving and removing alike, so that ComicInfoCleanCache hits exactly the entry
// comicInfoInner wrote. Id abc gives "COMIC_INFO$abc".
std::string ComicInfoKey(std::string_view comic_id) {
  return fmt::format("COMIC_INFO${}", comic_id);
}

// Id abc and page 2 give "COMIC_EP_PAGE$abc$2". comicEpPage and epPageInner both use it and so
// share their entries.
std::string EpPageKey(std::string_view comic_id, int64_t page) {
  return fmt::format("COMIC_EP_PAGE${}${}", comic_id, page);
}

// The "s" after each number keeps these keys apart from the episode-page keys.
std::string PicturePageKey(std::string_view comic_id, int64_t ep_order, int64_t page,
                           std::string_view quality) {
  // For id abc, episode 1, page 2 and quality q the key is "COMIC_EP_PAGE$abc$1s$2s$q". The
  // quality belongs in it because the service is asked for a page in that quality.
  return fmt::format("COMIC_EP_PAGE${}${}s${}s${}", comic_id, ep_order, page, quality);
}

// ---- parameters ----

struct ComicsParams {
  std::string category;
  std::string tag;
  std::string author;
  std::string creator_id;
  std::string chinese_team;
  std::string sort;
  int64_t page = 0;

  // Binds the JSON names the interface sends to the members. A new parameter needs an entry here
  // to be read from the JSON, and a place in the cache key if it changes the answer.
  static constexpr auto Fields() {
    return std::tuple{Field{"category", "", &ComicsParams::category},
                      Field{"tag", "", &ComicsParams::tag},
                      Field{"author", "", &ComicsParams::author},
                      Field{"creatorId", "", &ComicsParams::creator_id},
                      Field{"chineseTeam", "", &ComicsParams::chinese_team},
                      Field{"sort", "", &ComicsParams::sort},
                      Field{"page", "", &ComicsParams::page}};
  }
};

struct SearchComicsParams {
  std::vector<std::string> categories;
  std::string keyword;
  std::string sort;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"categories", "", &SearchComicsParams::categories},
                      Field{"keyword", "", &SearchComicsParams::keyword},
                      Field{"sort", "", &SearchComicsParams::sort},
                      Field{"page", "", &SearchComicsParams::page}};
  }
};

// Serves both comicEpPage and comments, which take the same two values.
struct ComicPageParams {
  std::string comic_id;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"comicId", "", &ComicPageParams::comic_id},
                      Field{"page", "", &ComicPageParams::page}};
  }
};

struct PicturePageParams {
  std::string comic_id;
  int64_t ep_order = 0;
  int64_t page = 0;
  std::string quality;

  static constexpr auto Fields() {
    return std::tuple{Field{"comicId", "", &PicturePageParams::comic_id},
                      Field{"epOrder", "", &PicturePageParams::ep_order},
                      Field{"page", "", &PicturePageParams::page},
                      Field{"quality", "", &PicturePageParams::quality}};
  }
};

// These values go straight to the service and into no cache key, since the favourites list is not
// cached.
struct FavouriteComicsParams {
  std::string sort;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"sort", "", &FavouriteComicsParams::sort},
                      Field{"page", "", &FavouriteComicsParams::page}};
  }
};

struct CommentChildrenParams {
  std::string comment_id;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"commentId", "", &CommentChildrenParams::comment_id},
                      Field{"page", "", &CommentChildrenParams::page}};
  }
};

struct PostCommentParams {
  std::string comic_id;
  std::string content;

  static constexpr auto Fields() {
    return std::tuple{Field{"comicId", "", &PostCommentParams::comic_id},
                      Field{"content", "", &PostCommentParams::content}};
  }
};

// comic_id is not sent to the service; it only tells which cached comment pages to drop.
struct PostChildCommentParams {
  std::string comic_id;
  std::string comment_id;
  std::string content;

  static constexpr auto Fields() {
    return std::tuple{Field{"comicId", "", &PostChildCommentParams::comic_id},
                      Field{"commentId", "", &PostChildCommentParams::comment_id},
                      Field{"content", "", &PostChildCommentParams::content}};
  }
};

// As with a reply, only comment_id goes to the service, and comic_id serves to find the stale
// pages.
struct SwitchLikeCommentParams {
  std::string comment_id;
  std::string comic_id;

  static constexpr auto Fields() {
    return std::tuple{Field{"commentId", "", &SwitchLikeCommentParams::comment_id},
                      Field{"comicId", "", &SwitchLikeCommentParams::comic_id}};
  }
};

// ---- lists ----

Result<std::string> categories(App& app) {
  return cacheable(app.network_cache(), "CATEGORIES", kListExpiry,
                   [&] { return qiro::Categories(app.qiro()); });
}

Result<std::string> collections(App& app) {
  return cacheable(app.network_cache(), "COLLECTIONS", kListExpiry,
                   [&] { return qiro::Collections(app.qiro()); });
}

// All seven filters are part of the key, and an unset one leaves its place empty, so the positions
// stay distinct: category c, sort s and page 2 alone give "COMICS$c$$$$$s$2".
Result<std::string> comics(App& app, const ComicsParams& p) {
  return cacheable(app.network_cache(),
                   fmt::format("COMICS${}${}${}${}${}${}${}", p.category, p.tag, p.author,
                               p.creator_id, p.chinese_team, p.sort, p.page),
                   kPageExpiry, [&] {
                     return qiro::Comics(app.qiro(), p.category, p.tag, p.author, p.creator_id,
                                         p.chinese_team, p.sort, p.page);
                   });
}

Result<std::string> searchComics(App& app, const SearchComicsParams& p) {
  // No categories become an empty text instead of "[]", so keyword w, sort s and page 1 give
  // "SEARCH$$w$s$1". Otherwise the JSON array stands in the key, and the same categories in
  // another order make another key.
  std::string categories_text = p.categories.empty() ? "" : platform::ToJson(p.categories);
  return cacheable(
      app.network_cache(),
      fmt::format("SEARCH${}${}${}${}", categories_text, p.keyword, p.sort, p.page), kPageExpiry,
      [&] { return qiro::SearchComics(app.qiro(), p.categories, p.keyword, p.sort, p.page); });
}

Result<std::string> randomComics(App& app) {
  return cacheable(app.network_cache(), "RANDOM", kRandomExpiry,
                   [&] { return qiro::RandomComics(app.qiro()); });
}

// The type goes unchanged into both the key and the request, so each type has its own entry.
Result<std::string> leaderboard(App& app, std::string_view type) {
  return cacheable(app.network_cache(), fmt::format("LEADERBOARD${}", type), kLeaderboardExpiry,
                   [&] { return qiro::Leaderboard(app.qiro(), type); });
}

Result<std::string> leaderboardOfKnight(App& app) {
  return cacheable(app.network_cache(), "LEADERBOARD_OF_KNIGHT", kKnightsExpiry,
                   [&] { return qiro::LeaderboardOfKnight(app.qiro()); });
}

// switchFavourite removes only the comic's own info entry. Caching this list would mean removing
// its pages there as well.
Result<std::string> favouriteComics(App& app, const FavouriteComicsParams& p) {
  // Never cached: the list changes with every favourite switch.
  return platform::ToJson(TRY(qiro::FavouriteComics(app.qiro(), p.sort, p.page)));
}

Result<std::string> recommendation(App& app, std::string_view comic_id) {
  return cacheable(app.network_cache(), fmt::format("RECOMMENDATION${}", comic_id), kPageExpiry,
                   [&] { return qiro::ComicRecommendation(app.qiro(), comic_id); });
}

// ---- details, episodes, pictures ----

// The history's copy of a comic, under the id asked for.
comic_center::ComicView HistoryView(std::string_view comic_id, const records::ComicInfo& comic) {
  // The assignment below fills just the ComicInfo part of the view; what ComicView adds to it
  // keeps the values it was created with.
  comic_center::ComicView view;
  static_cast<comic_center::ComicInfo&>(view) = LibraryComicInfo(comic);
  // switchLike and switchFavourite address the history by the id the interface passes, so the
  // entry has to be under that id even if the service's record carries another.
  view.id = comic_id;
  return view;
}

// Returns the comic's JSON and also records the comic in the viewing history, on a cached answer
// too. A failed history write fails the call, unlike in the two switches, which ignore it.
Result<std::string> comicInfo(App& app, std::string_view comic_id) {
  CachedComicInfo info = TRY(comicInfoInner(app, comic_id));
  // The history copy is built from the parsed record, the answer from the text beside it;
  // comicInfoInner returns both so that neither has to be converted again.
  TRY(comic_center::ViewComicUpdateInfo(app.comic_center(), HistoryView(comic_id, info.comic)));
  return std::move(info.json);
}

// The same JSON as comicInfo, but without touching the history.
Result<std::string> comicInfoA(App& app, std::string_view comic_id) {
  return std::move(TRY(comicInfoInner(app, comic_id)).json);
}

Result<std::string> comicEpPage(App& app, const ComicPageParams& p) {
  return cacheable(app.network_cache(), EpPageKey(p.comic_id, p.page), kPageExpiry,
                   [&] { return qiro::ComicEpPage(app.qiro(), p.comic_id, p.page); });
}

// Each combination of comic, episode, page and quality is cached on its own, for two hours.
Result<std::string> comicPicturePageWithQuality(App& app, const PicturePageParams& p) {
  return cacheable(app.network_cache(), PicturePageKey(p.comic_id, p.ep_order, p.page, p.quality),
                   kPageExpiry, [&] {
                     return qiro::ComicPicturePageWithQuality(app.qiro(), p.comic_id, p.ep_order,
                                                              p.page, p.quality);
                   });
}

// ---- likes and favourites ----

// Whether the service's action word says the switch is now on ("like", "favourite") rather than
// off ("unlike", "un_favourite").
bool SwitchedOn(std::string_view action) { return action.size() >= 2 && !action.starts_with("un"); }

// Asks the service first; a refusal returns at once and leaves history and cache as they were. The
// cached comic info holds is_liked and could live for 7 days, so it is dropped and the next
// comicInfo fetches the new state. The service's action word goes back to the interface.
Result<std::string> switchLike(App& app, std::string_view comic_id) {
  std::string action = TRY(qiro::SwitchLike(app.qiro(), comic_id));
  // The history and the cache only mirror the service; the switch itself has happened.
  (void)comic_center::ViewComicUpdateLike(app.comic_center(), comic_id, SwitchedOn(action));
  (void)ComicInfoCleanCache(app, comic_id);
  return action;
}

// Follows the same steps as switchLike, for is_favourite: "un_favourite" starts with "un" and is
// recorded as off, "favourite" as on.
Result<std::string> switchFavourite(App& app, std::string_view comic_id) {
  std::string action = TRY(qiro::SwitchFavourite(app.qiro(), comic_id));
  (void)comic_center::ViewComicUpdateFavourite(app.comic_center(), comic_id, SwitchedOn(action));
  (void)ComicInfoCleanCache(app, comic_id);
  return action;
}

// ---- comments ----

// A stale page left behind lives only until its expiry, so a failed removal is not worth
// failing a write the service has already accepted.
void RemoveStale(App& app, std::string_view pattern) {
  (void)network_cache::RemoveCaches(app.network_cache(), pattern);
}

// Drops every cached page of the user's own comments and of this comic's comments, since a write
// may change any of them. The patterns must keep matching the keys built in myComments and
// comments.
void RemoveCommentPages(App& app, std::string_view comic_id) {
  RemoveStale(app, "MY_COMMENTS$%");
  // The "$" before the "%" ends the id, so for comic abc the pages of a comic abcd stay cached.
  RemoveStale(app, fmt::format("COMMENTS${}$%", comic_id));
}

// For a change to one comment: drops its reply pages, and then the comment lists it may appear in.
void RemoveReplyPages(App& app, std::string_view comment_id, std::string_view comic_id) {
  RemoveStale(app, fmt::format("COMMENT_CHILDREN${}$%", comment_id));
  RemoveCommentPages(app, comic_id);
}

Result<std::string> comments(App& app, const ComicPageParams& p) {
  // Comic abc, page 2 gives "COMMENTS$abc$2", the form RemoveCommentPages looks for. Changing it
  // on one side only would leave old pages in place after a post.
  return cacheable(app.network_cache(), fmt::format("COMMENTS${}${}", p.comic_id, p.page),
                   kPageExpiry,
                   [&] { return qiro::ComicCommentsPage(app.qiro(), p.comic_id, p.page); });
}

Result<std::string> commentChildren(App& app, const CommentChildrenParams& p) {
  // RemoveReplyPages relies on this form, with the comment id before the page number.
  return cacheable(app.network_cache(), fmt::format("COMMENT_CHILDREN${}${}", p.comment_id, p.page),
                   kPageExpiry,
                   [&] { return qiro::CommentChildren(app.qiro(), p.comment_id, p.page); });
}

Result<void> postComment(App& app, const PostCommentParams& p) {
  // TRY leaves the function when the service refuses the comment, so the cached pages are removed
  // only after a post that went through.
  TRY(qiro::PostComment(app.qiro(), p.comic_id, p.content));
  RemoveCommentPages(app, p.comic_id);
  return {};
}

Result<void> postChildComment(App& app, const PostChildCommentParams& p) {
  // The service needs just the parent comment's id and the text; the comic's id is used in the
  // next step.
  TRY(qiro::PostChildComment(app.qiro(), p.comment_id, p.content));
  RemoveReplyPages(app, p.comment_id, p.comic_id);
  return {};
}

// A like changes a comment that may sit in cached pages, as a reply or in a list, so the same
// pages go as after a new reply. The action word is returned as the service gave it.
Result<std::string> switchLikeComment(App& app, const SwitchLikeCommentParams& p) {
  std::string action = TRY(qiro::SwitchLikeComment(app.qiro(), p.comment_id));
  RemoveReplyPages(app, p.comment_id, p.comic_id);
  return action;
}

Result<std::string> myComments(App& app, int64_t page) {
  // Gives "MY_COMMENTS$2" for page 2, which the "MY_COMMENTS$%" pattern in RemoveCommentPages has
  // to match.
  return cacheable(app.network_cache(), fmt::format("MY_COMMENTS${}", page), kPageExpiry,
                   [&] { return qiro::MyComments(app.qiro(), page); });
}

}  // namespace

// Flattens the service's record into the form the library database keeps: the thumb becomes three
// separate fields and the lists become text. HistoryView builds on it for the viewing history.
comic_center::ComicInfo LibraryComicInfo(const records::ComicInfo& comic) {
  comic_center::ComicInfo info;
  info.id = comic.id;
  info.created_at = comic.created_at;
  info.updated_at = comic.updated_at;
  info.title = comic.title;
  info.author = comic.author;
  // This and the other counts are narrowed to int32_t, so a value above 2147483647 would not
  // survive the conversion.
  info.pages_count = static_cast<int32_t>(comic.pages_count);
  info.eps_count = static_cast<int32_t>(comic.eps_count);
  info.finished = comic.finished;
  // Kept as the text of a JSON array, such as ["a","b"], because the field is a string; the tags
  // are stored the same way.
  info.categories = platform::ToJson(comic.categories);
  info.thumb_original_name = comic.thumb.original_name;
  info.thumb_file_server = comic.thumb.file_server;
  info.thumb_path = comic.thumb.path;
  info.likes_count = static_cast<int32_t>(comic.likes_count);
  info.description = comic.description;
  info.chinese_team = comic.chinese_team;
  info.tags = platform::ToJson(comic.tags);
  info.allow_download = comic.allow_download;
  info.views_count = static_cast<int32_t>(comic.views_count);
  info.is_favourite = comic.is_favourite;
  info.is_liked = comic.is_liked;
  info.comments_count = static_cast<int32_t>(comic.comments_count);
  return info;
}

// Does the cache lookup itself instead of calling cacheable, because its callers need the parsed
// record as well as the JSON text. Both ways out return the two together, matching each other.
Result<CachedComicInfo> comicInfoInner(App& app, std::string_view comic_id) {
  const std::string key = ComicInfoKey(comic_id);
  // An empty text means there is no usable entry, and the request goes on to the service.
  if (std::string cached = network_cache::LoadCache(app.network_cache(), key, kComicInfoExpiry);
      !cached.empty()) {
    auto comic = TRY(platform::ParseJson<records::ComicInfo>(cached, JsonMode::kService));
    return CachedComicInfo{std::move(comic), std::move(cached)};
  }
  auto comic = TRY(qiro::ComicInfo(app.qiro(), comic_id));
  // The text saved is the record written out again, not the service's raw answer, so a first call
  // and a later cached one return the same JSON. It is saved only once the request has succeeded,
  // so a failure leaves nothing in the cache.
  std::string text = platform::ToJson(comic);
  network_cache::SaveCache(app.network_cache(), key, text);
  return CachedComicInfo{std::move(comic), std::move(text)};
}

// Gives native callers the page as a record. The text from cacheable is parsed even when it has
// just been fetched, so cached and fresh pages take the same path.
Result<records::EpPage> epPageInner(App& app, std::string_view comic_id, int64_t page) {
  std::string text = TRY(cacheable(app.network_cache(), EpPageKey(comic_id, page), kPageExpiry,
                                   [&] { return qiro::ComicEpPage(app.qiro(), comic_id, page); }));
  return platform::ParseJson<records::EpPage>(text, JsonMode::kService);
}

// Returns the outcome and leaves its weight to the caller; the two switches ignore it because the
// service has already made the change.
Result<void> ComicInfoCleanCache(App& app, std::string_view comic_id) {
  return network_cache::RemoveCache(app.network_cache(), ComicInfoKey(comic_id));
}

// Ties each name the interface calls to its handler through a form that says how the parameter
// text is read: None takes nothing from it, Text passes it on as it is, Json fills the given
// struct through its Fields(), and Decimal yields a number. The form has to fit the handler's
// second argument.
std::vector<MethodRow> BrowsingMethods() {
  return {
      {"categories", forms::None(categories)},
      {"collections", forms::None(collections)},
      {"comics", forms::Json<ComicsParams>(comics)},
      {"searchComics", forms::Json<SearchComicsParams>(searchComics)},
      {"randomComics", forms::None(randomComics)},
      {"leaderboard", forms::Text(leaderboard)},
      {"leaderboardOfKnight", forms::None(leaderboardOfKnight)},
      {"comicInfo", forms::Text(comicInfo)},
      {"comicInfoA", forms::Text(comicInfoA)},
      {"comicEpPage", forms::Json<ComicPageParams>(comicEpPage)},
      {"comicPicturePageWithQuality", forms::Json<PicturePageParams>(comicPicturePageWithQuality)},
      {"switchLike", forms::Text(switchLike)},
      {"switchFavourite", forms::Text(switchFavourite)},
      {"favouriteComics", forms::Json<FavouriteComicsParams>(favouriteComics)},
      {"recommendation", forms::Text(recommendation)},
      {"comments", forms::Json<ComicPageParams>(comments)},
      {"commentChildren", forms::Json<CommentChildrenParams>(commentChildren)},
      {"postComment", forms::Json<PostCommentParams>(postComment)},
      {"postChildComment", forms::Json<PostChildCommentParams>(postChildComment)},
      {"switchLikeComment", forms::Json<SwitchLikeCommentParams>(switchLikeComment)},
      {"myComments", forms::Decimal(myComments)},
  };
}

}  // namespace tovaki
