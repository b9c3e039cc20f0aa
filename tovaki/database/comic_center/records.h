// The records of the library database, comic_center.db: each declares its JSON names, its columns
// and, for the stored ones, its table.
//
// Times of the service are kept as supplied; `created_at` and `updated_at` take the current time
// on insert when the record carries the unset time, and every update through the record layer
// stamps `updated_at` anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/base/time.h"
#include "platform/data/record.h"

namespace tovaki::comic_center {

// The common comic columns that open the download, history and subscription records. `id` is the
// service's comic id; `categories` is the text of a JSON array of strings.
struct ComicSimple {
  std::string id;
  platform::Time created_at;
  platform::Time updated_at;
  std::string title;
  std::string author;
  int32_t pages_count = 0;
  int32_t eps_count = 0;
  bool finished = false;
  std::string categories;
  std::string thumb_original_name;
  std::string thumb_file_server;
  std::string thumb_path;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"id", "id", &ComicSimple::id, platform::FieldRole::kPrimaryKey},
        Field{"createdAt", "created_at", &ComicSimple::created_at},
        Field{"updatedAt", "updated_at", &ComicSimple::updated_at},
        Field{"title", "title", &ComicSimple::title},
        Field{"author", "author", &ComicSimple::author},
        Field{"pagesCount", "pages_count", &ComicSimple::pages_count},
        Field{"epsCount", "eps_count", &ComicSimple::eps_count},
        Field{"finished", "finished", &ComicSimple::finished},
        Field{"categories", "categories", &ComicSimple::categories},
        Field{"thumbOriginalName", "thumb_original_name", &ComicSimple::thumb_original_name},
        Field{"thumbFileServer", "thumb_file_server", &ComicSimple::thumb_file_server},
        Field{"thumbPath", "thumb_path", &ComicSimple::thumb_path},
    };
  }
};

// A comic chosen for download, with its progress counters and its stored cover.
struct ComicDownload : ComicSimple {
  std::string description;
  std::string chinese_team;
  std::string tags;  // the text of a JSON array of strings
  int32_t selected_ep_count = 0;
  int32_t selected_picture_count = 0;
  int32_t download_ep_count = 0;
  int32_t download_picture_count = 0;
  bool download_finished = false;
  platform::Time download_finished_time;
  bool download_failed = false;
  bool deleting = false;
  int64_t thumb_file_size = 0;
  std::string thumb_format;
  int32_t thumb_width = 0;
  int32_t thumb_height = 0;
  std::string thumb_local_path;  // relative to the download folder: "<comic id>/logo"
  bool pause = false;
  std::string from_degenerator;
  std::string custom_folder;  // empty text: no folder

  static constexpr auto Fields() {
    using platform::Field;
    using D = ComicDownload;
    return std::tuple_cat(
        ComicSimple::Fields(),
        std::tuple{
            Field{"description", "description", &D::description},
            Field{"chineseTeam", "chinese_team", &D::chinese_team},
            Field{"tags", "tags", &D::tags},
            Field{"selectedEpCount", "selected_ep_count", &D::selected_ep_count},
            Field{"selectedPictureCount", "selected_picture_count", &D::selected_picture_count},
            Field{"downloadEpCount", "download_ep_count", &D::download_ep_count},
            Field{"downloadPictureCount", "download_picture_count", &D::download_picture_count},
            Field{"downloadFinished", "download_finished", &D::download_finished},
            Field{"downloadFinishedTime", "download_finished_time", &D::download_finished_time},
            Field{"downloadFailed", "download_failed", &D::download_failed},
            Field{"deleting", "deleting", &D::deleting},
            Field{"thumbFileSize", "thumb_file_size", &D::thumb_file_size},
            Field{"thumbFormat", "thumb_format", &D::thumb_format},
            Field{"thumbWidth", "thumb_width", &D::thumb_width},
            Field{"thumbHeight", "thumb_height", &D::thumb_height},
            Field{"thumbLocalPath", "thumb_local_path", &D::thumb_local_path},
            Field{"pause", "pause", &D::pause},
            Field{"fromDegenerator", "from_degenerator", &D::from_degenerator},
            Field{"customFolder", "custom_folder", &D::custom_folder},
        });
  }
  static constexpr platform::TableSpec kTable{
      .name = "comic_downloads",
      .indexes = {{{"download_cf", "custom_folder"}}},
  };
};

// One chosen episode of a download. Its JSON names `updated_at`, `downloadFinish` and
// `downloadFinishTime` are the forms the interface has always used for episodes.
struct ComicDownloadEp {
  std::string comic_id;
  std::string id;
  platform::Time updated_at;
  int32_t ep_order = 0;
  std::string title;
  bool fetched_pictures = false;
  int32_t selected_picture_count = 0;
  int32_t download_picture_count = 0;
  bool download_finished = false;
  platform::Time download_finished_time;
  bool download_failed = false;

  static constexpr auto Fields() {
    using platform::Field;
    using E = ComicDownloadEp;
    return std::tuple{
        Field{"comicId", "comic_id", &E::comic_id},
        Field{"id", "id", &E::id, platform::FieldRole::kPrimaryKey},
        Field{"updated_at", "updated_at", &E::updated_at},
        Field{"epOrder", "ep_order", &E::ep_order},
        Field{"title", "title", &E::title},
        Field{"fetchedPictures", "fetched_pictures", &E::fetched_pictures},
        Field{"selectedPictureCount", "selected_picture_count", &E::selected_picture_count},
        Field{"downloadPictureCount", "download_picture_count", &E::download_picture_count},
        Field{"downloadFinish", "download_finished", &E::download_finished},
        Field{"downloadFinishTime", "download_finished_time", &E::download_finished_time},
        Field{"downloadFailed", "download_failed", &E::download_failed},
    };
  }
  static constexpr platform::TableSpec kTable{
      .name = "comic_download_eps",
      .indexes = {{{"idx_comic_id", "comic_id"}}},
  };
};

// One picture of a fetched episode. The JSON name `OriginalName` is capitalised.
struct ComicDownloadPicture {
  std::string id;
  std::string comic_id;
  std::string ep_id;
  int32_t ep_order = 0;
  int32_t rank_in_ep = 0;  // from 1
  bool download_finished = false;
  platform::Time download_finished_time;
  bool download_failed = false;
  std::string original_name;
  std::string file_server;
  std::string path;
  int64_t file_size = 0;
  std::string format;
  int32_t width = 0;
  int32_t height = 0;
  std::string local_path;  // relative to the download folder: "<comic id>/<ep order>/<rank>"

  static constexpr auto Fields() {
    using platform::Field;
    using P = ComicDownloadPicture;
    return std::tuple{
        Field{"id", "id", &P::id, platform::FieldRole::kPrimaryKey},
        Field{"comicId", "comic_id", &P::comic_id},
        Field{"epId", "ep_id", &P::ep_id},
        Field{"epOrder", "ep_order", &P::ep_order},
        Field{"rankInEp", "rank_in_ep", &P::rank_in_ep},
        Field{"downloadFinish", "download_finished", &P::download_finished},
        Field{"downloadFinishTime", "download_finished_time", &P::download_finished_time},
        Field{"downloadFailed", "download_failed", &P::download_failed},
        Field{"OriginalName", "original_name", &P::original_name},
        Field{"fileServer", "file_server", &P::file_server},
        Field{"path", "path", &P::path},
        Field{"fileSize", "file_size", &P::file_size},
        Field{"format", "format", &P::format},
        Field{"width", "width", &P::width},
        Field{"height", "height", &P::height},
        Field{"localPath", "local_path", &P::local_path},
    };
  }
  // Index names are unique across the file and `idx_comic_id` belongs to the episodes.
  static constexpr platform::TableSpec kTable{
      .name = "comic_download_pictures",
      .indexes = {{{"idx_ep_id", "ep_id"},
                   {"idx_ep_order", "ep_order"},
                   {"idx_fp", "file_server,path"},
                   {"idx_pictures_comic_id", "comic_id"}}},
  };
};

// The index entry of one cached remote image; not written as JSON. `deleted_at` stays NULL: rows
// are only ever deleted outright.
struct RemoteImage {
  uint64_t id = 0;
  platform::Time created_at;
  platform::Time updated_at;  // last store or cache hit: eviction goes by it
  std::optional<platform::Time> deleted_at;
  std::string file_server;
  std::string path;
  int64_t file_size = 0;
  std::string format;
  int32_t width = 0;
  int32_t height = 0;
  std::string local_path;  // file name inside the remote image folder

  static constexpr auto Fields() {
    using platform::Field;
    using I = RemoteImage;
    return std::tuple{
        Field{"", "id", &I::id, platform::FieldRole::kAutoKey},
        Field{"", "created_at", &I::created_at},
        Field{"", "updated_at", &I::updated_at},
        Field{"", "deleted_at", &I::deleted_at},
        Field{"", "file_server", &I::file_server},
        Field{"", "path", &I::path},
        Field{"", "file_size", &I::file_size},
        Field{"", "format", &I::format},
        Field{"", "width", &I::width},
        Field{"", "height", &I::height},
        Field{"", "local_path", &I::local_path},
    };
  }
  static constexpr platform::TableSpec kTable{
      .name = "remote_images",
      // The trim by age walks the live rows oldest first.
      .indexes = {{{"uk_fp", "file_server,path", platform::IndexKind::kUnique},
                   {"idx_remote_images_deleted_at", "deleted_at"},
                   {"idx_remote_images_last_use", "deleted_at,updated_at"}}},
  };
};

// A comic with its details, as the history and the subscriptions keep it. `tags` is the text of a
// JSON array of strings.
struct ComicInfo : ComicSimple {
  int32_t likes_count = 0;
  std::string description;
  std::string chinese_team;
  std::string tags;
  bool allow_download = false;
  int32_t views_count = 0;
  bool is_favourite = false;
  bool is_liked = false;
  int32_t comments_count = 0;

  static constexpr auto Fields() {
    using platform::Field;
    using C = ComicInfo;
    return std::tuple_cat(ComicSimple::Fields(),
                          std::tuple{
                              Field{"likesCount", "likes_count", &C::likes_count},
                              Field{"description", "description", &C::description},
                              Field{"chineseTeam", "chinese_team", &C::chinese_team},
                              Field{"tags", "tags", &C::tags},
                              Field{"allowDownload", "allow_download", &C::allow_download},
                              Field{"viewsCount", "views_count", &C::views_count},
                              Field{"isFavourite", "is_favourite", &C::is_favourite},
                              Field{"isLiked", "is_liked", &C::is_liked},
                              Field{"commentsCount", "comments_count", &C::comments_count},
                          });
  }
};

// One entry of the reading history: the comic's details, the last visit and the last reading
// position (episode order 0 when none).
struct ComicView : ComicInfo {
  platform::Time last_view_time;
  int32_t last_view_ep_order = 0;
  std::string last_view_ep_title;
  int32_t last_view_picture_rank = 0;

  static constexpr auto Fields() {
    using platform::Field;
    using V = ComicView;
    return std::tuple_cat(
        ComicInfo::Fields(),
        std::tuple{
            Field{"lastViewTime", "last_view_time", &V::last_view_time},
            Field{"lastViewEpOrder", "last_view_ep_order", &V::last_view_ep_order},
            Field{"lastViewEpTitle", "last_view_ep_title", &V::last_view_ep_title},
            Field{"lastViewPictureRank", "last_view_picture_rank", &V::last_view_picture_rank},
        });
  }
  static constexpr platform::TableSpec kTable{.name = "comic_views"};
};

// A subscribed comic: its details and the count of episodes added since the user last caught up.
struct ComicSubscribe : ComicInfo {
  platform::Time subscribe_time;
  platform::Time update_subscribe_time;
  int32_t new_ep_count = 0;

  static constexpr auto Fields() {
    using platform::Field;
    using S = ComicSubscribe;
    return std::tuple_cat(
        ComicInfo::Fields(),
        std::tuple{
            Field{"subscribeTime", "subscribe_time", &S::subscribe_time},
            Field{"updateSubscribeTime", "update_subscribe_time", &S::update_subscribe_time},
            Field{"newEpCount", "new_ep_count", &S::new_ep_count},
        });
  }
  static constexpr platform::TableSpec kTable{
      .name = "comic_subscribes",
      .indexes = {{{"idx_subscribe_time", "subscribe_time"},
                   {"idx_update_subscribe_time", "update_subscribe_time"}}},
  };
};

// The last reading position an e-reader app reported for one document through the progress
// sync protocol, one row per user and document. `document` is the app's name for its file (for
// our comics, the partial MD5 of their CBZ); `progress` is the app's text for the position, kept
// as sent. `synced_at` is when the position reached us; the newest one wins. Not written as JSON.
struct ReaderPosition {
  std::string user;
  std::string document;
  std::string progress;
  double percentage = 0;
  std::string device;
  std::string device_id;
  platform::Time synced_at;

  static constexpr auto Fields() {
    using platform::Field;
    using P = ReaderPosition;
    return std::tuple{
        Field{"", "user", &P::user, platform::FieldRole::kPrimaryKey},
        Field{"", "document", &P::document, platform::FieldRole::kPrimaryKey},
        Field{"", "progress", &P::progress},
        Field{"", "percentage", &P::percentage},
        Field{"", "device", &P::device},
        Field{"", "device_id", &P::device_id},
        Field{"", "synced_at", &P::synced_at},
    };
  }
  static constexpr platform::TableSpec kTable{.name = "reader_positions"};
};

}  // namespace tovaki::comic_center
