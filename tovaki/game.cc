// The game methods of the interface: the game list and details, game comments, and the links of
// a game's download page on the game site.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "platform/net/html.h"
#include "qiro/game_page.h"
#include "qiro/operations.h"
#include "qiro/settings.h"
#include "tovaki/app.h"
#include "tovaki/cache.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using namespace std::chrono_literals;
using platform::Field;

// Passed to cacheable by the list, detail and comment reads. The comment writes below do not wait
// for it: they remove the pages they make out of date.
constexpr auto kPageExpiry = 2h;
// Download pages hardly ever change, and reading one means parsing a whole web page.
constexpr auto kGamePageExpiry = 1000h;

// The argument of gameComments. Fields ties each JSON name the interface sends to a member,
// "gameId" to game_id, so a name changed here must change in the interface too.
struct GameCommentsParams {
  std::string game_id;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"gameId", "", &GameCommentsParams::game_id},
                      Field{"page", "", &GameCommentsParams::page}};
  }
};

struct GameCommentChildrenParams {
  std::string comment_id;
  int64_t page = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"commentId", "", &GameCommentChildrenParams::comment_id},
                      Field{"page", "", &GameCommentChildrenParams::page}};
  }
};

struct PostGameCommentParams {
  std::string game_id;
  std::string content;

  static constexpr auto Fields() {
    return std::tuple{Field{"gameId", "", &PostGameCommentParams::game_id},
                      Field{"content", "", &PostGameCommentParams::content}};
  }
};

struct PostGameChildCommentParams {
  // Not sent to the service, which needs just the comment; it selects the cached comment pages to
  // remove afterwards.
  std::string game_id;
  std::string comment_id;
  std::string content;

  static constexpr auto Fields() {
    return std::tuple{Field{"gameId", "", &PostGameChildCommentParams::game_id},
                      Field{"commentId", "", &PostGameChildCommentParams::comment_id},
                      Field{"content", "", &PostGameChildCommentParams::content}};
  }
};

struct SwitchLikeGameCommentParams {
  std::string comment_id;
  // Used for the cache alone, as in PostGameChildCommentParams.
  std::string game_id;

  static constexpr auto Fields() {
    return std::tuple{Field{"commentId", "", &SwitchLikeGameCommentParams::comment_id},
                      Field{"gameId", "", &SwitchLikeGameCommentParams::game_id}};
  }
};

Result<std::string> games(App& app, int64_t page) {
  // The page is part of the key, so page 2 is kept as "GAMES$2", apart from the other pages. The
  // request itself is a callback that cacheable runs.
  return cacheable(app.network_cache(), fmt::format("GAMES${}", page), kPageExpiry,
                   [&] { return qiro::GamePage(app.qiro(), page); });
}

Result<std::string> game(App& app, std::string_view game_id) {
  // The "$" right after "GAME" keeps these keys apart from the "GAMES$" keys of the list.
  return cacheable(app.network_cache(), fmt::format("GAME${}", game_id), kPageExpiry,
                   [&] { return qiro::GameInfo(app.qiro(), game_id); });
}

Result<std::string> gameComments(App& app, const GameCommentsParams& p) {
  // Page 3 of game "g1" has the key "GAME_COMMENTS$g1$3". RemoveGameCommentPages builds its
  // pattern from the same beginning, so the two must change together.
  return cacheable(app.network_cache(), fmt::format("GAME_COMMENTS${}${}", p.game_id, p.page),
                   kPageExpiry,
                   [&] { return qiro::GameCommentsPage(app.qiro(), p.game_id, p.page); });
}

Result<std::string> gameCommentChildren(App& app, const GameCommentChildrenParams& p) {
  // Keyed by the parent comment without its game; RemoveGameReplyPages relies on this form.
  return cacheable(app.network_cache(),
                   fmt::format("GAME_COMMENT_CHILDREN${}${}", p.comment_id, p.page), kPageExpiry,
                   [&] { return qiro::GameCommentChildren(app.qiro(), p.comment_id, p.page); });
}

// A stale page left behind lives only until its expiry, so a failed removal is not worth
// failing a write the service has already accepted.
void RemoveStale(App& app, std::string_view pattern) {
  (void)network_cache::RemoveCaches(app.network_cache(), pattern);
}

// Call this after the service has accepted a write. Done earlier, a read in between could put the
// old page back into the cache.
void RemoveGameCommentPages(App& app, std::string_view game_id) {
  // This pattern names no game, so it covers the whole list, whichever game was commented on.
  RemoveStale(app, "MY_COMMENTS$%");
  // The "$" before "%" closes the id: the pattern for "g1" does not reach the pages of "g12".
  RemoveStale(app, fmt::format("GAME_COMMENTS${}$%", game_id));
}

// A reply or a like concerns two levels: the reply pages under the comment and the game's comment
// pages, which RemoveGameCommentPages handles.
void RemoveGameReplyPages(App& app, std::string_view comment_id, std::string_view game_id) {
  RemoveStale(app, fmt::format("GAME_COMMENT_CHILDREN${}$%", comment_id));
  RemoveGameCommentPages(app, game_id);
}

Result<void> postGameComment(App& app, const PostGameCommentParams& p) {
  // TRY returns a refusal at once, so a comment the service did not take leaves the cached pages
  // alone.
  TRY(qiro::PostGameComment(app.qiro(), p.game_id, p.content));
  RemoveGameCommentPages(app, p.game_id);
  return {};
}

Result<void> postGameChildComment(App& app, const PostGameChildCommentParams& p) {
  TRY(qiro::PostChildComment(app.qiro(), p.comment_id, p.content));
  RemoveGameReplyPages(app, p.comment_id, p.game_id);
  return {};
}

Result<std::string> switchLikeGameComment(App& app, const SwitchLikeGameCommentParams& p) {
  // The answer is held until the stale pages are removed, then returned unchanged.
  std::string action = TRY(qiro::SwitchLikeComment(app.qiro(), p.comment_id));
  RemoveGameReplyPages(app, p.comment_id, p.game_id);
  return action;
}

// Whether `address` is exactly "https://<game host>/hhh.php?id=" followed by one or more ASCII
// digits.
bool IsGamePageAddress(std::string_view address) {
  const std::string prefix = fmt::format("https://{}/hhh.php?id=", qiro::settings::GameHost());
  if (!address.starts_with(prefix)) return false;
  std::string_view id = address.substr(prefix.size());
  // Without this test an address that ends at "id=" would pass, since the loop below would find no
  // character to refuse.
  if (id.empty()) return false;
  for (char c : id) {
    // An id of "12" passes; "12&x=1" stops at the "&", so no further query text can follow the
    // number.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The `href` of every "a.layui-btn" of the page, in document order; empty text for a link
// without one.
Result<std::vector<std::string>> GamePageLinks(App& app, std::string_view address) {
  std::string body = TRY(qiro::GamePageBody(app.qiro(), address));
  auto page = TRY(platform::html::Document::Parse(body));
  std::vector<std::string> links;
  for (const auto& link : page.ElementsByTagAndClass("a", "layui-btn")) {
    // A link without an address still gets an entry, so positions in the list match the buttons on
    // the page.
    links.emplace_back(link.Attribute("href").value_or(""));
  }
  return links;
}

Result<std::string> downloadGame(App& app, std::string_view address) {
  // The check comes before the cache and the network, so this method requests no address of
  // another form and stores nothing for one.
  if (!IsGamePageAddress(address))
    return platform::Fail(platform::ErrorKind::kInvalidInput, "not support url");
  // The callback gives a list while the method answers with text; cacheable does the conversion.
  return cacheable(app.network_cache(), fmt::format("GAME_PAGE${}", address), kGamePageExpiry,
                   [&] { return GamePageLinks(app, address); });
}

}  // namespace

// The form in each row must fit the handler's argument: Decimal for the page number, Text for
// plain text, Json for a struct with Fields.
std::vector<MethodRow> GameMethods() {
  return {
      {"games", forms::Decimal(games)},
      {"game", forms::Text(game)},
      {"gameComments", forms::Json<GameCommentsParams>(gameComments)},
      {"gameCommentChildren", forms::Json<GameCommentChildrenParams>(gameCommentChildren)},
      {"postGameComment", forms::Json<PostGameCommentParams>(postGameComment)},
      {"postGameChildComment", forms::Json<PostGameChildCommentParams>(postGameChildComment)},
      {"switchLikeGameComment", forms::Json<SwitchLikeGameCommentParams>(switchLikeGameComment)},
      {"downloadGame", forms::Text(downloadGame)},
  };
}

}  // namespace tovaki
