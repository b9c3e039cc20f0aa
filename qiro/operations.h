// One function per endpoint of the comic service the program uses.
//
// Each builds its relative path (and body), sends it signed through `session` (its HTTP client,
// carrying its token) and returns the member of the answer's `data` it needs. Errors, in the order
// they can arise: the request cannot be built, the transport's error, the service's own `message`
// when its `code` is not 200, the decode error of the answer. Nothing is retried. All are safe to
// call concurrently. Every id goes into its path as exactly one escaped segment (PathSegment),
// whatever it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/data/json.h"
#include "qiro/client.h"
#include "qiro/records.h"

namespace qiro {

// ---- Account ----

// Opens an account (POST "auth/register").
platform::Result<void> Register(Session& session, const records::RegisterDto& record);
// Signs in (POST "auth/sign-in") and returns the new token, which the client carries from the
// next request on.
platform::Result<std::string> Login(Session& session, std::string_view email,
                                    std::string_view password);
// The signed-in user (GET "users/profile").
platform::Result<records::UserProfile> UserProfile(Session& session);
// The daily punch-in (POST "users/punch-in").
platform::Result<records::PunchStatus> PunchIn(Session& session);
// Changes the password (PUT "users/password").
platform::Result<void> UpdatePassword(Session& session, std::string_view old_password,
                                      std::string_view new_password);
// Changes the slogan (PUT "users/profile").
platform::Result<void> UpdateSlogan(Session& session, std::string_view slogan);
// Replaces the avatar with the JPEG `bytes` (PUT "users/avatar").
platform::Result<void> UpdateAvatar(Session& session, std::span<const uint8_t> bytes);
// The account's security questions (POST "auth/forgot-password").
platform::Result<records::ForgotPasswordResult> ForgotPassword(Session& session,
                                                               std::string_view email);
// Answers security question `question_no`; the result holds the password the service set
// (POST "auth/reset-password").
platform::Result<records::ResetPasswordResult> ResetPassword(Session& session,
                                                             std::string_view email,
                                                             int64_t question_no,
                                                             std::string_view answer);

// ---- Browsing ----

// GET "categories".
platform::Result<platform::List<records::Category>> Categories(Session& session);
// GET "collections".
platform::Result<platform::List<records::Collection>> Collections(Session& session);
// One page of comics filtered by every non-empty argument (GET "comics?..."). `sort` and
// `creator_id` are sent unescaped, the other filters escaped for a query.
platform::Result<records::ComicsPage> Comics(Session& session, std::string_view category,
                                             std::string_view tag, std::string_view author,
                                             std::string_view creator_id,
                                             std::string_view chinese_team, std::string_view sort,
                                             int64_t page);
// One page of a keyword search, limited to `categories` when there are any
// (POST "comics/advanced-search?page=N").
platform::Result<records::ComicsPage> SearchComics(Session& session,
                                                   const std::vector<std::string>& categories,
                                                   std::string_view keyword, std::string_view sort,
                                                   int64_t page);
// GET "comics/random".
platform::Result<platform::List<records::ComicSimple>> RandomComics(Session& session);
// The leaderboard of kind `type`, e.g. "H24" (GET "comics/leaderboard?tt=TYPE&ct=VC").
platform::Result<platform::List<records::ComicSimple>> Leaderboard(Session& session,
                                                                   std::string_view type);
// GET "comics/knight-leaderboard".
platform::Result<platform::List<records::Knight>> LeaderboardOfKnight(Session& session);
// A comic's details (GET "comics/ID").
platform::Result<records::ComicInfo> ComicInfo(Session& session, std::string_view id);
// One page of a comic's episodes (GET "comics/ID/eps?page=N").
platform::Result<records::EpPage> ComicEpPage(Session& session, std::string_view id, int64_t page);
// One page of an episode's pictures (GET "comics/ID/order/ORDER/pages?page=N").
platform::Result<records::ComicPicturePage> ComicPicturePage(Session& session, std::string_view id,
                                                             int64_t ep_order, int64_t page);
// As ComicPicturePage, asking the service for pictures of `quality` ("original", "low", ...).
platform::Result<records::ComicPicturePage> ComicPicturePageWithQuality(Session& session,
                                                                        std::string_view id,
                                                                        int64_t ep_order,
                                                                        int64_t page,
                                                                        std::string_view quality);
// GET "comics/ID/recommendation".
platform::Result<platform::List<records::ComicSimple>> ComicRecommendation(Session& session,
                                                                           std::string_view id);
// Toggles the like of a comic and returns the service's action word
// (POST "comics/ID/like").
platform::Result<std::string> SwitchLike(Session& session, std::string_view id);
// Toggles a comic in the favourites and returns the service's action word
// (POST "comics/ID/favourite").
platform::Result<std::string> SwitchFavourite(Session& session, std::string_view id);
// One page of the user's favourites (GET "users/favourite?s=SORT&page=N").
platform::Result<records::ComicsPage> FavouriteComics(Session& session, std::string_view sort,
                                                      int64_t page);

// ---- Comments ----

// One page of a comic's comments and its pinned comments (GET "comics/ID/comments?page=N").
platform::Result<records::ComicComments> ComicCommentsPage(Session& session, std::string_view id,
                                                           int64_t page);
// One page of replies to a comment (GET "comments/ID/childrens?page=N").
platform::Result<records::CommentChildrenPage> CommentChildren(Session& session,
                                                               std::string_view comment_id,
                                                               int64_t page);
// POST "comics/ID/comments".
platform::Result<void> PostComment(Session& session, std::string_view comic_id,
                                   std::string_view content);
// Replies to a comment of a comic or a game (POST "comments/ID").
platform::Result<void> PostChildComment(Session& session, std::string_view comment_id,
                                        std::string_view content);
// Toggles the like of a comment and returns the service's action word
// (POST "comments/ID/like").
platform::Result<std::string> SwitchLikeComment(Session& session, std::string_view comment_id);
// One page of the user's own comments (GET "users/my-comments?page=N").
platform::Result<records::MyCommentsPage> MyComments(Session& session, int64_t page);

// ---- Games ----

// GET "games?page=N".
platform::Result<records::GamePage> GamePage(Session& session, int64_t page);
// GET "games/ID".
platform::Result<records::GameInfo> GameInfo(Session& session, std::string_view id);
// One page of a game's comments and its pinned comments (GET "games/ID/comments?page=N").
platform::Result<records::GameComments> GameCommentsPage(Session& session, std::string_view id,
                                                         int64_t page);
// POST "games/ID/comments".
platform::Result<void> PostGameComment(Session& session, std::string_view game_id,
                                       std::string_view content);
// One page of replies to a game comment (GET "comments/ID/childrens?page=N").
platform::Result<records::GameCommentChildrenPage> GameCommentChildren(Session& session,
                                                                       std::string_view comment_id,
                                                                       int64_t page);

// ---- Bootstrap ----

// The bootstrap information: a signed plain-HTTP GET of the bootstrap address's "/init" through
// the service client, with an empty `authorization` (the token never travels unencrypted). The
// answer has no envelope and its HTTP status is not looked at; errors are
// the transport's and the decode error.
platform::Result<records::InitInfo> InitInfo(Session& session);

}  // namespace qiro
