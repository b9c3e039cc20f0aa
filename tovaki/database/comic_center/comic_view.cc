#include "tovaki/database/comic_center/comic_view.h"

#include "platform/data/json.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

Result<void> UpdateExisting(
    Store& store, std::initializer_list<std::pair<std::string_view, sql::Value>> assignments,
    std::string_view comic_id) {
  return Update<ComicView>(store, assignments, "WHERE id = ?", comic_id);
}

// Refuses an entry with a time the history would store but could not read back.
Result<void> CheckTimes(const ComicView& view) {
  for (const platform::Time* time : {&view.created_at, &view.updated_at, &view.last_view_time}) {
    if (!time->InTextRange()) {
      return platform::Failf(platform::ErrorKind::kInvalidInput,
                             "history entry {}: time {} is outside the years 1 to 9999", view.id,
                             time->UnixMillis());
    }
  }
  return {};
}

// Inserts the entry, or updates the details and the last visit of the existing one from it.
Result<void> UpsertDetails(const ComicView& view, sql::Connection& connection) {
  TRY(CheckTimes(view));
  // The reading position is left out so that reopening a comic keeps where the user stopped.
  return sql::Upsert(connection, view, "`id`",
                     {"created_at",          "updated_at",        "title",      "author",
                      "pages_count",         "eps_count",         "finished",   "categories",
                      "thumb_original_name", "thumb_file_server", "thumb_path", "likes_count",
                      "description",         "chinese_team",      "tags",       "allow_download",
                      "views_count",         "is_favourite",      "is_liked",   "comments_count",
                      "last_view_time"});
}

}  // namespace

Result<void> NoLockActionViewComicUpdateInfoDB(ComicView view, sql::Connection& connection) {
  view.last_view_time = platform::Time::Now();
  return UpsertDetails(view, connection);
}

Result<void> ViewComicUpdateInfo(Store& store, ComicView view) {
  return store.Get().Locked([&](sql::Connection& connection) {
    return NoLockActionViewComicUpdateInfoDB(std::move(view), connection);
  });
}

Result<void> ImportViewLog(Store& store, const ComicView& view) {
  return store.Get().Locked(
      [&](sql::Connection& connection) { return UpsertDetails(view, connection); });
}

Result<void> ViewComic(Store& store, std::string_view comic_id) {
  return UpdateExisting(store, {{"last_view_time", sql::ToValue(platform::Time::Now())}}, comic_id);
}

Result<void> ViewComicUpdateFavourite(Store& store, std::string_view comic_id, bool favourite) {
  return UpdateExisting(store, {{"is_favourite", sql::ToValue(favourite)}}, comic_id);
}

Result<void> ViewComicUpdateLike(Store& store, std::string_view comic_id, bool liked) {
  return UpdateExisting(store, {{"is_liked", sql::ToValue(liked)}}, comic_id);
}

Result<void> ViewEpAndPicture(Store& store, std::string_view comic_id, int32_t ep_order,
                              std::string_view ep_title, int32_t picture_rank) {
  return UpdateExisting(store,
                        {{"last_view_time", sql::ToValue(platform::Time::Now())},
                         {"last_view_ep_order", sql::ToValue(ep_order)},
                         {"last_view_ep_title", sql::ToValue(ep_title)},
                         {"last_view_picture_rank", sql::ToValue(picture_rank)}},
                        comic_id);
}

Result<std::optional<ComicView>> LoadViewLog(Store& store, std::string_view comic_id) {
  return FirstReading<ComicView>(store, "WHERE id = ? LIMIT 1", comic_id);
}

Result<std::optional<ComicView>> FindViewLog(Store& store, std::string_view comic_id) {
  return FirstReading<ComicView>(store, "WHERE id = ? LIMIT 1", comic_id);
}

Result<bool> ViewEpAndPictureAt(Store& store, std::string_view comic_id, int32_t ep_order,
                                std::string_view ep_title, int32_t picture_rank,
                                const platform::Time& at) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<bool> {
    auto view = TRY(sql::SelectFirst<ComicView>(connection, "WHERE id = ? LIMIT 1", comic_id));
    if (view && view->last_view_time.CompareInstant(at) >= 0) return false;
    if (!view) {
      auto comic =
          TRY(sql::SelectFirst<ComicDownload>(connection, "WHERE id = ? LIMIT 1", comic_id));
      if (!comic) return false;
      ComicView& made = view.emplace();
      static_cast<ComicSimple&>(made) = *comic;
      made.description = comic->description;
      made.chinese_team = comic->chinese_team;
      made.tags = comic->tags;
      made.last_view_time = at;
      made.last_view_ep_order = ep_order;
      made.last_view_ep_title = std::string(ep_title);
      made.last_view_picture_rank = picture_rank;
      TRY(sql::Insert(connection, made));
      return true;
    }
    TRY(sql::UpdateColumns<ComicView>(connection,
                                      {{"last_view_time", sql::ToValue(at)},
                                       {"last_view_ep_order", sql::ToValue(ep_order)},
                                       {"last_view_ep_title", sql::ToValue(ep_title)},
                                       {"last_view_picture_rank", sql::ToValue(picture_rank)}},
                                      "WHERE id = ?", comic_id));
    return true;
  });
}

Result<std::vector<ComicView>> ViewLogPage(Store& store, int64_t offset, int64_t limit) {
  // SQLite takes a negative LIMIT as no bound and a negative OFFSET as none.
  // By the instant, whatever offset each visit was stored with (another device's history, a
  // change to summer time); the text breaks ties below julianday()'s millisecond.
  return All<ComicView>(
      store, "ORDER BY julianday(last_view_time) DESC, last_view_time DESC LIMIT ? OFFSET ?", limit,
      offset);
}

Result<std::vector<std::string>> ViewedComicIds(Store& store,
                                                const std::vector<std::string>& comic_ids) {
  // One statement for any number of ids: the list travels as one JSON array text.
  const sql::Value args[] = {platform::ToJson(comic_ids)};
  return store.Get().Locked([&](sql::Connection& connection) -> Result<std::vector<std::string>> {
    std::vector<std::string> found;
    TRY(connection.Query(
        "SELECT `id` FROM `comic_views` WHERE id IN (SELECT value FROM json_each(?))", args,
        [&](const sql::Row& row) -> Result<void> {
          found.emplace_back(row.Text(0));
          return {};
        }));
    return found;
  });
}

Result<std::vector<ComicView>> ViewLogsOf(Store& store, const std::vector<std::string>& comic_ids) {
  return All<ComicView>(store, "WHERE id IN (SELECT value FROM json_each(?))",
                        platform::ToJson(comic_ids));
}

Result<void> ClearAllViewLog(Store& store) {
  return store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `comic_views` WHERE 1 = 1"));
    return {};
  });
}

Result<void> DeleteViewLog(Store& store, std::string_view comic_id) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `comic_views` WHERE id = ?", comic_id));
    return {};
  });
}

Result<std::vector<ComicView>> LoadLast1000Log(Store& store) {
  return All<ComicView>(store,
                        "ORDER BY julianday(last_view_time) DESC, last_view_time DESC LIMIT 1000");
}

namespace {

// Writes one entry of a merge on `connection`, inside the merge's transaction.
Result<void> MergeView(sql::Connection& connection, const ComicView& view) {
  TRY(CheckTimes(view));
  std::optional<platform::Time> local;
  const sql::Value id[] = {view.id};
  TRY(connection.Query("SELECT `last_view_time` FROM `comic_views` WHERE id = ?", id,
                       [&](const sql::Row& row) -> Result<void> {
                         local.emplace();
                         return sql::SqlCodec<platform::Time>::Read(row, 0, *local);
                       }));
  if (local && local->UnixMillis() >= view.last_view_time.UnixMillis()) return {};
  if (!local) return sql::Insert(connection, view);
  ComicView replacing = view;
  replacing.updated_at = platform::Time::Now();
  return sql::UpsertEveryColumn(connection, replacing);
}

}  // namespace

Result<void> MergeViews(Store& store, const std::vector<ComicView>& views) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    // One transaction rather than one commit per entry; a failing entry still keeps those merged
    // before it, so its statement alone is undone and the rest committed.
    TRY(connection.Exec("BEGIN"));
    Result<void> merged;
    for (const auto& view : views) {
      merged = MergeView(connection, view);
      if (!merged) break;
    }
    if (auto commit = connection.Exec("COMMIT"); !commit) {
      // The database itself failed (a full disk rolls the whole transaction back): the entry's
      // error, when there was one, tells why.
      (void)connection.Exec("ROLLBACK");
      if (merged) return platform::Fail(commit.error());
    }
    return merged;
  });
}

}  // namespace tovaki::comic_center
