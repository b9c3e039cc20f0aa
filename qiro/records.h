// The records the comic service answers in, and the few the program sends to it.
//
// They are decoded leniently from the service's JSON and handed on unchanged to the interface, so
// each member's JSON name serves both directions. A list the service left out stays null when the
// record is written again. These are the service's own forms; the library keeps flattened copies
// of some of them under the same names in its own namespace.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/base/time.h"
#include "platform/data/json.h"
#include "platform/data/record.h"

namespace qiro::records {

using platform::Field;
using platform::List;

// A picture on an image server; file server and path together identify it everywhere.
struct Image {
  std::string original_name;
  std::string path;
  std::string file_server;

  static constexpr auto Fields() {
    return std::tuple{Field{"originalName", "", &Image::original_name},
                      Field{"path", "", &Image::path},
                      Field{"fileServer", "", &Image::file_server}};
  }
};

// Paging information carried by every page record.
struct PageData {
  int64_t total = 0;
  int64_t limit = 0;
  int64_t page = 0;
  int64_t pages = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"total", "", &PageData::total}, Field{"limit", "", &PageData::limit},
                      Field{"page", "", &PageData::page}, Field{"pages", "", &PageData::pages}};
  }
};

// One page of a paged list: the paging information and the page's items in `docs`.
template <typename Item>
struct Page : PageData {
  List<Item> docs;

  static constexpr auto Fields() {
    return std::tuple_cat(PageData::Fields(), std::tuple{Field{"docs", "", &Page::docs}});
  }
};

// A comic in lists.
struct ComicSimple {
  std::string id;
  std::string title;
  std::string author;
  int64_t pages_count = 0;
  int64_t eps_count = 0;
  bool finished = false;
  List<std::string> categories;
  Image thumb;
  int64_t likes_count = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &ComicSimple::id},
                      Field{"title", "", &ComicSimple::title},
                      Field{"author", "", &ComicSimple::author},
                      Field{"pagesCount", "", &ComicSimple::pages_count},
                      Field{"epsCount", "", &ComicSimple::eps_count},
                      Field{"finished", "", &ComicSimple::finished},
                      Field{"categories", "", &ComicSimple::categories},
                      Field{"thumb", "", &ComicSimple::thumb},
                      Field{"likesCount", "", &ComicSimple::likes_count}};
  }
};

// A user as shown beside comments, comics and leaderboards.
struct UserBasic {
  std::string id;
  std::string gender;
  std::string name;
  std::string title;
  bool verified = false;
  int64_t exp = 0;
  int64_t level = 0;
  List<std::string> characters;
  Image avatar;
  std::string slogan;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &UserBasic::id},
                      Field{"gender", "", &UserBasic::gender},
                      Field{"name", "", &UserBasic::name},
                      Field{"title", "", &UserBasic::title},
                      Field{"verified", "", &UserBasic::verified},
                      Field{"exp", "", &UserBasic::exp},
                      Field{"level", "", &UserBasic::level},
                      Field{"characters", "", &UserBasic::characters},
                      Field{"avatar", "", &UserBasic::avatar},
                      Field{"slogan", "", &UserBasic::slogan}};
  }
};

// The uploader of a comic.
struct Creator : UserBasic {
  std::string role;
  std::string character;

  static constexpr auto Fields() {
    return std::tuple_cat(
        UserBasic::Fields(),
        std::tuple{Field{"role", "", &Creator::role}, Field{"character", "", &Creator::character}});
  }
};

// A user of the knights' leaderboard.
struct Knight : UserBasic {
  std::string role;
  std::string character;
  int64_t comics_uploaded = 0;

  static constexpr auto Fields() {
    return std::tuple_cat(
        UserBasic::Fields(),
        std::tuple{Field{"role", "", &Knight::role}, Field{"character", "", &Knight::character},
                   Field{"comicsUploaded", "", &Knight::comics_uploaded}});
  }
};

// The author of a comment.
struct CommentUser : UserBasic {
  std::string role;

  static constexpr auto Fields() {
    return std::tuple_cat(UserBasic::Fields(), std::tuple{Field{"role", "", &CommentUser::role}});
  }
};

// The signed-in user.
struct UserProfile : UserBasic {
  std::string birthday;
  std::string email;
  platform::Time created_at;
  bool is_punched = false;

  static constexpr auto Fields() {
    return std::tuple_cat(UserBasic::Fields(),
                          std::tuple{Field{"birthday", "", &UserProfile::birthday},
                                     Field{"email", "", &UserProfile::email},
                                     Field{"created_at", "", &UserProfile::created_at},
                                     Field{"isPunched", "", &UserProfile::is_punched}});
  }
};

// The answer to the daily punch-in.
struct PunchStatus {
  std::string status;
  std::string punch_in_last_day;

  static constexpr auto Fields() {
    return std::tuple{Field{"status", "", &PunchStatus::status},
                      Field{"punchInLastDay", "", &PunchStatus::punch_in_last_day}};
  }
};

// A comic's details.
struct ComicInfo : ComicSimple {
  Creator creator;
  std::string description;
  std::string chinese_team;
  List<std::string> tags;
  platform::Time updated_at;
  platform::Time created_at;
  bool allow_download = false;
  int64_t views_count = 0;
  bool is_favourite = false;
  bool is_liked = false;
  int64_t comments_count = 0;

  static constexpr auto Fields() {
    return std::tuple_cat(ComicSimple::Fields(),
                          std::tuple{Field{"_creator", "", &ComicInfo::creator},
                                     Field{"description", "", &ComicInfo::description},
                                     Field{"chineseTeam", "", &ComicInfo::chinese_team},
                                     Field{"tags", "", &ComicInfo::tags},
                                     Field{"updated_at", "", &ComicInfo::updated_at},
                                     Field{"created_at", "", &ComicInfo::created_at},
                                     Field{"allowDownload", "", &ComicInfo::allow_download},
                                     Field{"viewsCount", "", &ComicInfo::views_count},
                                     Field{"isFavourite", "", &ComicInfo::is_favourite},
                                     Field{"isLiked", "", &ComicInfo::is_liked},
                                     Field{"commentsCount", "", &ComicInfo::comments_count}});
  }
};

struct Category {
  std::string id;
  std::string title;
  std::string description;
  Image thumb;
  bool is_web = false;
  bool active = false;
  std::string link;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &Category::id},
                      Field{"title", "", &Category::title},
                      Field{"description", "", &Category::description},
                      Field{"thumb", "", &Category::thumb},
                      Field{"isWeb", "", &Category::is_web},
                      Field{"active", "", &Category::active},
                      Field{"link", "", &Category::link}};
  }
};

// A titled selection of comics.
struct Collection {
  std::string title;
  List<ComicSimple> comics;

  static constexpr auto Fields() {
    return std::tuple{Field{"title", "", &Collection::title},
                      Field{"comics", "", &Collection::comics}};
  }
};

// An episode; `order` is its position in the comic.
struct Ep {
  std::string id;
  std::string title;
  int64_t order = 0;
  platform::Time updated_at;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &Ep::id}, Field{"title", "", &Ep::title},
                      Field{"order", "", &Ep::order}, Field{"updated_at", "", &Ep::updated_at}};
  }
};

// A picture of an episode.
struct ComicPicture {
  Image media;
  std::string id;

  static constexpr auto Fields() {
    return std::tuple{Field{"media", "", &ComicPicture::media},
                      Field{"_id", "", &ComicPicture::id}};
  }
};

// The members every comment carries.
struct CommentBase {
  std::string id;
  std::string content;
  CommentUser user;
  bool is_top = false;
  bool hide = false;
  platform::Time created_at;
  int64_t likes_count = 0;
  int64_t comments_count = 0;
  bool is_liked = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &CommentBase::id},
                      Field{"content", "", &CommentBase::content},
                      Field{"_user", "", &CommentBase::user},
                      Field{"isTop", "", &CommentBase::is_top},
                      Field{"hide", "", &CommentBase::hide},
                      Field{"created_at", "", &CommentBase::created_at},
                      Field{"likesCount", "", &CommentBase::likes_count},
                      Field{"commentsCount", "", &CommentBase::comments_count},
                      Field{"isLiked", "", &CommentBase::is_liked}};
  }
};

// A comment on a comic; also the form of the pinned comments of comic and game pages.
struct Comment : CommentBase {
  std::string comic;

  static constexpr auto Fields() {
    return std::tuple_cat(CommentBase::Fields(), std::tuple{Field{"_comic", "", &Comment::comic}});
  }
};

// A reply to a comic comment.
struct CommentChild : Comment {
  std::string parent;

  static constexpr auto Fields() {
    return std::tuple_cat(Comment::Fields(),
                          std::tuple{Field{"_parent", "", &CommentChild::parent}});
  }
};

// A comment on a game.
struct GameComment : CommentBase {
  std::string game;

  static constexpr auto Fields() {
    return std::tuple_cat(CommentBase::Fields(),
                          std::tuple{Field{"_game", "", &GameComment::game}});
  }
};

// A reply to a game comment.
struct GameCommentChild : GameComment {
  std::string parent;

  static constexpr auto Fields() {
    return std::tuple_cat(GameComment::Fields(),
                          std::tuple{Field{"_parent", "", &GameCommentChild::parent}});
  }
};

// The comic a comment of the user's own list was written on.
struct CommentedComic {
  std::string id;
  std::string title;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &CommentedComic::id},
                      Field{"title", "", &CommentedComic::title}};
  }
};

// A comment in the user's own list.
struct MyComment {
  std::string id;
  std::string content;
  CommentedComic comic;
  bool hide = false;
  platform::Time created_at;
  int64_t likes_count = 0;
  int64_t comments_count = 0;
  bool is_liked = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &MyComment::id},
                      Field{"content", "", &MyComment::content},
                      Field{"_comic", "", &MyComment::comic},
                      Field{"hide", "", &MyComment::hide},
                      Field{"created_at", "", &MyComment::created_at},
                      Field{"likesCount", "", &MyComment::likes_count},
                      Field{"commentsCount", "", &MyComment::comments_count},
                      Field{"isLiked", "", &MyComment::is_liked}};
  }
};

// A game in lists.
struct GameSimple {
  std::string id;
  std::string title;
  std::string version;
  Image icon;
  std::string publisher;
  bool adult = false;
  bool suggest = false;
  int64_t likes_count = 0;
  bool android = false;
  bool ios = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"_id", "", &GameSimple::id},
                      Field{"title", "", &GameSimple::title},
                      Field{"version", "", &GameSimple::version},
                      Field{"icon", "", &GameSimple::icon},
                      Field{"publisher", "", &GameSimple::publisher},
                      Field{"adult", "", &GameSimple::adult},
                      Field{"suggest", "", &GameSimple::suggest},
                      Field{"likesCount", "", &GameSimple::likes_count},
                      Field{"android", "", &GameSimple::android},
                      Field{"ios", "", &GameSimple::ios}};
  }
};

// A game's details.
struct GameInfo : GameSimple {
  std::string description;
  std::string update_content;
  std::string video_link;
  List<Image> screenshots;
  int64_t comments_count = 0;
  int64_t downloads_count = 0;
  bool is_liked = false;
  List<std::string> android_links;
  float android_size = 0;
  List<std::string> ios_links;
  float ios_size = 0;
  platform::Time updated_at;
  platform::Time created_at;

  static constexpr auto Fields() {
    return std::tuple_cat(GameSimple::Fields(),
                          std::tuple{Field{"description", "", &GameInfo::description},
                                     Field{"updateContent", "", &GameInfo::update_content},
                                     Field{"videoLink", "", &GameInfo::video_link},
                                     Field{"screenshots", "", &GameInfo::screenshots},
                                     Field{"commentsCount", "", &GameInfo::comments_count},
                                     Field{"downloadsCount", "", &GameInfo::downloads_count},
                                     Field{"isLiked", "", &GameInfo::is_liked},
                                     Field{"androidLinks", "", &GameInfo::android_links},
                                     Field{"androidSize", "", &GameInfo::android_size},
                                     Field{"iosLinks", "", &GameInfo::ios_links},
                                     Field{"iosSize", "", &GameInfo::ios_size},
                                     Field{"updated_at", "", &GameInfo::updated_at},
                                     Field{"created_at", "", &GameInfo::created_at}});
  }
};

using ComicsPage = Page<ComicSimple>;
using EpPage = Page<Ep>;
using ComicPicturePage = Page<ComicPicture>;
using CommentsPage = Page<Comment>;
using CommentChildrenPage = Page<CommentChild>;
using MyCommentsPage = Page<MyComment>;
using GamePage = Page<GameSimple>;
using GameCommentsPage = Page<GameComment>;
using GameCommentChildrenPage = Page<GameCommentChild>;

// The comments of a comic: one page of them and the pinned ones.
struct ComicComments {
  CommentsPage comments;
  List<Comment> top_comments;

  static constexpr auto Fields() {
    return std::tuple{Field{"comments", "", &ComicComments::comments},
                      Field{"topComments", "", &ComicComments::top_comments}};
  }
};

// The comments of a game: one page of them and the pinned ones.
struct GameComments {
  GameCommentsPage comments;
  List<Comment> top_comments;

  static constexpr auto Fields() {
    return std::tuple{Field{"comments", "", &GameComments::comments},
                      Field{"topComments", "", &GameComments::top_comments}};
  }
};

// The envelope of every service answer but the bootstrap information; `code` 200 is success.
struct Response {
  int64_t code = 0;
  std::string error;
  std::string message;
  std::string detail;

  static constexpr auto Fields() {
    return std::tuple{Field{"code", "", &Response::code}, Field{"error", "", &Response::error},
                      Field{"message", "", &Response::message},
                      Field{"detail", "", &Response::detail}};
  }
};

// Sent to sign in; the service expects the members in this order.
struct LoginRequest {
  std::string email;
  std::string password;

  static constexpr auto Fields() {
    return std::tuple{Field{"email", "", &LoginRequest::email},
                      Field{"password", "", &LoginRequest::password}};
  }
};

// Sent to open an account; the service expects the members in this order.
struct RegisterDto {
  std::string email;
  std::string password;
  std::string name;
  std::string birthday;
  std::string gender;
  std::string answer1;
  std::string answer2;
  std::string answer3;
  std::string question1;
  std::string question2;
  std::string question3;

  static constexpr auto Fields() {
    return std::tuple{Field{"email", "", &RegisterDto::email},
                      Field{"password", "", &RegisterDto::password},
                      Field{"name", "", &RegisterDto::name},
                      Field{"birthday", "", &RegisterDto::birthday},
                      Field{"gender", "", &RegisterDto::gender},
                      Field{"answer1", "", &RegisterDto::answer1},
                      Field{"answer2", "", &RegisterDto::answer2},
                      Field{"answer3", "", &RegisterDto::answer3},
                      Field{"question1", "", &RegisterDto::question1},
                      Field{"question2", "", &RegisterDto::question2},
                      Field{"question3", "", &RegisterDto::question3}};
  }
};

// The account's security questions, for password recovery.
struct ForgotPasswordResult {
  std::string question1;
  std::string question2;
  std::string question3;

  static constexpr auto Fields() {
    return std::tuple{Field{"question1", "", &ForgotPasswordResult::question1},
                      Field{"question2", "", &ForgotPasswordResult::question2},
                      Field{"question3", "", &ForgotPasswordResult::question3}};
  }
};

// The password the service set after a successful recovery.
struct ResetPasswordResult {
  std::string password;

  static constexpr auto Fields() {
    return std::tuple{Field{"password", "", &ResetPasswordResult::password}};
  }
};

// The bootstrap information; `addresses` are front-end addresses without port.
struct InitInfo {
  std::string status;
  List<std::string> addresses;
  std::string waka;
  std::string ad_keyword;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"status", "", &InitInfo::status}, Field{"addresses", "", &InitInfo::addresses},
        Field{"waka", "", &InitInfo::waka}, Field{"adKeyword", "", &InitInfo::ad_keyword}};
  }
};

}  // namespace qiro::records
