// Reading positions inside TVZ archives, in tvz_center.db: which archives were opened and where
// the user stopped in each comic of each. Archives are known by their file name alone, so one
// that is moved or copied keeps its positions.
//
// Every operation takes its store first and holds the store's one lock (which guards this file
// alone) for its whole run; any thread may call. Rows are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/record.h"
#include "tovaki/database/store_database.h"

namespace tovaki::tvz_center {

// One opened archive, by file name.
struct TvzViewLog {
  std::string file_name;
  std::string file_path;
  std::string last_view_comic_id;  // empty until a comic of it is opened
  std::string last_view_comic_title;
  platform::Time last_view_time;

  static constexpr auto Fields() {
    using platform::Field;
    using platform::FieldRole;
    return std::tuple{
        Field{"fileName", "file_name", &TvzViewLog::file_name, FieldRole::kPrimaryKey},
        Field{"filePath", "file_path", &TvzViewLog::file_path},
        Field{"lastViewComicId", "last_view_comic_id", &TvzViewLog::last_view_comic_id},
        Field{"lastViewComicTitle", "last_view_comic_title", &TvzViewLog::last_view_comic_title},
        Field{"lastViewTime", "last_view_time", &TvzViewLog::last_view_time},
    };
  }
  static constexpr platform::TableSpec kTable{.name = "tvz_view_logs"};
};

// Where the user stopped in one comic of one archive; the key is (file name, comic id).
struct TvzComicViewLog {
  std::string file_name;
  std::string last_view_comic_id;
  std::string file_path;
  std::string last_view_comic_title;
  std::string last_view_ep_id;
  std::string last_view_ep_name;
  int32_t last_view_picture_rank = 0;  // within the chapter
  platform::Time last_view_time;

  static constexpr auto Fields() {
    using platform::Field;
    using platform::FieldRole;
    return std::tuple{
        Field{"fileName", "file_name", &TvzComicViewLog::file_name, FieldRole::kPrimaryKey},
        Field{"lastViewComicId", "last_view_comic_id", &TvzComicViewLog::last_view_comic_id,
              FieldRole::kPrimaryKey},
        Field{"filePath", "file_path", &TvzComicViewLog::file_path},
        Field{"lastViewComicTitle", "last_view_comic_title",
              &TvzComicViewLog::last_view_comic_title},
        Field{"lastViewEpId", "last_view_ep_id", &TvzComicViewLog::last_view_ep_id},
        Field{"lastViewEpName", "last_view_ep_name", &TvzComicViewLog::last_view_ep_name},
        Field{"lastViewPictureRank", "last_view_picture_rank",
              &TvzComicViewLog::last_view_picture_rank},
        Field{"lastViewTime", "last_view_time", &TvzComicViewLog::last_view_time},
    };
  }
  static constexpr platform::TableSpec kTable{.name = "tvz_comic_view_logs"};
};

// The open tvz_center.db.
class Store : public database::StoreDatabase {
 public:
  using StoreDatabase::StoreDatabase;
};

// Opens `<databases_folder>/tvz_center.db` and brings its two tables up to date (missing tables
// created, missing columns added). Throws FatalError("failed to connect database") when the file
// cannot be opened as a database. Start-up opens it after the library.
Store InitDBConnect(const std::string& databases_folder);

// Records that the archive `file_name` was opened from `file_path` now, keeping the comic last
// opened in it. Returns the database error.
platform::Result<void> ViewTvz(Store& store, std::string_view file_name,
                               std::string_view file_path);

// Records that `comic_id` (titled `comic_title`) of the archive was opened now. Returns the
// database error.
platform::Result<void> ViewTvzComic(Store& store, std::string_view file_name,
                                    std::string_view file_path, std::string_view comic_id,
                                    std::string_view comic_title);

// In one transaction, ViewTvzComic's write and the comic's position (chapter, picture rank, now),
// which replaces an earlier one of the same comic. Returns the first database error, having
// rolled back.
platform::Result<void> ViewEpAndPicture(Store& store, std::string_view file_name,
                                        std::string_view file_path, std::string_view comic_id,
                                        std::string_view comic_title, int32_t picture_rank,
                                        std::string_view chapter_id,
                                        std::string_view chapter_title);

// Every comic position of the archive `file_name`, in no promised order. Returns the database
// error.
platform::Result<std::vector<TvzComicViewLog>> ComicViewLogs(Store& store,
                                                             std::string_view file_name);

// The position of `comic_id` in the archive `file_name`, or none. Returns the database error.
platform::Result<std::optional<TvzComicViewLog>> ComicViewLogByTvzNameAndId(
    Store& store, std::string_view file_name, std::string_view comic_id);

}  // namespace tovaki::tvz_center
