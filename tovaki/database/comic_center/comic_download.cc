/*
 * Keeps the state of comic downloads in three SQLite tables, for comics, episodes and pictures,
 * tied together by comic_id and ep_id. CreateDownload or AddDownload writes a comic's episodes,
 * FetchPictures then adds an episode's picture list, the Load functions choose open work, and the
 * success and failure functions set the flags that those choices test. Counters on comic and
 * episode rows grow by increments and are not recounted, so the rows and the counters that
 * describe them change in one transaction. Deletion takes two steps, a flag first and the removal
 * later. Some reads run under the library lock, others on a reading connection through Read.
 */
#include "tovaki/database/comic_center/comic_download.h"

#include <map>

#include "platform/data/json.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

// A list of ids travels as one JSON array text, so that one statement serves any number of them.
std::string IdArray(const std::vector<std::string>& ids) { return platform::ToJson(ids); }

// Turns "no row" into a default-constructed record, so a caller sees success either way and has to
// look at a field such as the id to tell whether anything was found.
template <typename R, typename... Args>
Result<R> FirstOrEmpty(Store& store, std::string_view tail, const Args&... args) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<R> {
    auto found = TRY(sql::SelectFirst<R>(connection, tail, args...));
    return found ? std::move(*found) : R{};
  });
}

template <typename... Args>
Result<int64_t> Count(Store& store, std::string_view sql_text, const Args&... args) {
  // Suits a statement that yields a single row with the number in its first column: the callback
  // overwrites the count on each row, and without a row the result stays 0.
  return store.Get().Locked([&](sql::Connection& connection) -> Result<int64_t> {
    // C++ has no arrays of length zero, so an unused first element keeps the array valid even for
    // an empty argument pack. The span starts one past it: for one argument the array has two
    // elements and the span covers only the second.
    const sql::Value values[] = {sql::Value{}, sql::ToValue(args)...};
    int64_t count = 0;
    TRY(connection.Query(sql_text, std::span<const sql::Value>(values + 1, sizeof...(Args)),
                         [&](const sql::Row& row) -> Result<void> {
                           count = row.Integer(0);
                           return {};
                         }));
    return count;
  });
}

// Opens no transaction of its own. Both callers run it inside theirs, so an episode that fails to
// insert ends the loop with an error and also undoes what the caller wrote before it.
Result<void> InsertEpisodes(sql::Connection& connection,
                            const std::vector<ComicDownloadEp>& episodes) {
  for (const auto& episode : episodes) TRY(sql::Insert(connection, episode));
  return {};
}

}  // namespace

Result<void> CreateDownload(Store& store, ComicDownload comic,
                            const std::vector<ComicDownloadEp>& episodes) {
  // Replaces whatever count the caller filled in. The comic is taken by value, so the change stays
  // in this copy.
  comic.selected_ep_count = static_cast<int32_t>(episodes.size());
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Insert(connection, comic));
    return InsertEpisodes(connection, episodes);
  });
}

Result<void> AddDownload(Store& store, const ComicDownload& comic,
                         const std::vector<ComicDownloadEp>& episodes) {
  using sql::ToValue;
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    // Only the listed columns are replaced. The folder, the pause, failed and deleting flags, the
    // stored cover's details and the download counters keep their values. Clearing
    // download_finished lets LoadFirstNeedDownload choose the comic again, provided its other
    // flags are clear too.
    TRY(sql::UpdateColumns<ComicDownload>(
        connection,
        {{"created_at", ToValue(comic.created_at)},
         {"updated_at", ToValue(comic.updated_at)},
         {"title", ToValue(comic.title)},
         {"author", ToValue(comic.author)},
         {"pages_count", ToValue(comic.pages_count)},
         {"eps_count", ToValue(comic.eps_count)},
         {"finished", ToValue(comic.finished)},
         {"categories", ToValue(comic.categories)},
         {"thumb_original_name", ToValue(comic.thumb_original_name)},
         {"thumb_file_server", ToValue(comic.thumb_file_server)},
         {"thumb_path", ToValue(comic.thumb_path)},
         {"description", ToValue(comic.description)},
         {"chinese_team", ToValue(comic.chinese_team)},
         {"tags", ToValue(comic.tags)},
         {"download_finished", ToValue(false)}},
        "WHERE id = ?", comic.id));
    // Adds to the stored value and ignores comic.selected_ep_count: a row at 3 that gets 2 more
    // episodes ends at 5. With no such comic the statement matches no row, which is not an error,
    // and the episodes are still inserted below.
    TRY(sql::Exec(
        connection,
        "UPDATE comic_downloads SET selected_ep_count = selected_ep_count + ? WHERE id = ?",
        static_cast<int64_t>(episodes.size()), comic.id));
    return InsertEpisodes(connection, episodes);
  });
}

Result<void> UpdateDownloadLogo(Store& store, std::string_view comic_id, int64_t file_size,
                                std::string_view format, int32_t width, int32_t height,
                                std::string_view local_path) {
  using sql::ToValue;
  // Writes just the columns that describe the stored cover file. The cover's service details
  // (original name, server and path) are other columns, which AddDownload refreshes.
  return Update<ComicDownload>(store,
                               {{"thumb_file_size", ToValue(file_size)},
                                {"thumb_format", ToValue(format)},
                                {"thumb_width", ToValue(width)},
                                {"thumb_height", ToValue(height)},
                                {"thumb_local_path", ToValue(local_path)}},
                               "WHERE id = ?", comic_id);
}

Result<std::optional<ComicDownload>> FindComicDownloadById(Store& store,
                                                           std::string_view comic_id) {
  return First<ComicDownload>(store, "WHERE id = ? ORDER BY id LIMIT 1", comic_id);
}

Result<std::vector<ComicDownload>> FindComicDownloadByIdArray(
    Store& store, const std::vector<std::string>& comic_ids) {
  // json_each unfolds the bound array text into one row per id. IN tests membership, so an id
  // listed twice still yields its download once, ids without a row are passed over, and an empty
  // array selects nothing.
  return All<ComicDownload>(store, "WHERE id IN (SELECT value FROM json_each(?))",
                            IdArray(comic_ids));
}

Result<ComicDownloadEp> DownloadEpByEpId(Store& store, std::string_view ep_id) {
  return FirstOrEmpty<ComicDownloadEp>(store, "WHERE id = ? LIMIT 1", ep_id);
}

// The comparison is strict and needs no unbroken numbering: with episode orders 1, 2 and 5, asking
// from 2 gives 5, and asking from 5 gives the empty record.
Result<ComicDownloadEp> NextDownloadEp(Store& store, std::string_view comic_id, int32_t ep_order) {
  return FirstOrEmpty<ComicDownloadEp>(
      store, "WHERE comic_id = ? AND ep_order > ? ORDER BY ep_order ASC LIMIT 1", comic_id,
      ep_order);
}

Result<std::vector<ComicDownloadEp>> ListDownloadEpByComicId(Store& store,
                                                             std::string_view comic_id) {
  return All<ComicDownloadEp>(store, "WHERE comic_id = ? ORDER BY ep_order ASC", comic_id);
}

Result<int64_t> DownloadEpCountByComicId(Store& store, std::string_view comic_id) {
  return Count(store, "SELECT count(*) FROM comic_download_eps WHERE comic_id = ?", comic_id);
}

// Returns an episode, not a number. Unlike DownloadPictureByEpIdOffset, it reports a position past
// the end as an error: with three episodes, offsets 0 to 2 succeed and 3 gives kNotFound.
Result<ComicDownloadEp> DownloadEpCountByComicIdOffset(Store& store, std::string_view comic_id,
                                                       int64_t offset) {
  auto found = TRY(First<ComicDownloadEp>(
      store, "WHERE comic_id = ? ORDER BY ep_order ASC LIMIT 1 OFFSET ?", comic_id, offset));
  if (!found) return platform::Fail(platform::ErrorKind::kNotFound, "record not found");
  return std::move(*found);
}

Result<std::vector<ComicDownloadPicture>> ListDownloadPictureByEpId(Store& store,
                                                                    std::string_view ep_id) {
  return All<ComicDownloadPicture>(store, "WHERE ep_id = ? ORDER BY rank_in_ep ASC", ep_id);
}

Result<int64_t> DownloadPictureCountByEpId(Store& store, std::string_view ep_id) {
  return Count(store, "SELECT count(*) FROM comic_download_pictures WHERE ep_id = ?", ep_id);
}

// When the offset lies past the last picture the subquery yields NULL. No rowid equals NULL, so
// the outer query finds nothing and FirstOrEmpty returns the empty record.
Result<ComicDownloadPicture> DownloadPictureByEpIdOffset(Store& store, std::string_view ep_id,
                                                         int64_t offset) {
  // The subquery orders rowids alone: sorting the episode's whole rows to keep one costs twice as
  // much.
  return FirstOrEmpty<ComicDownloadPicture>(
      store,
      "WHERE rowid = (SELECT rowid FROM comic_download_pictures WHERE ep_id = ? "
      "ORDER BY rank_in_ep ASC LIMIT 1 OFFSET ?)",
      ep_id, offset);
}

Result<std::vector<ComicDownloadPicture>> ListDownloadPictureByComicId(Store& store,
                                                                       std::string_view comic_id) {
  return store.Get().Read([&](sql::Connection& connection) {
    // The rank starts again at 1 in each episode, so ep_order has to be the first sort key.
    // Sorting by rank alone would mix the first pages of all the episodes.
    return sql::Select<ComicDownloadPicture>(
        connection, "WHERE comic_id = ? ORDER BY ep_order ASC, rank_in_ep ASC", comic_id);
  });
}

Result<std::vector<EpPictureCount>> DownloadPictureCountByEpOrder(Store& store,
                                                                  std::string_view comic_id) {
  return store.Get().Read([&](sql::Connection& connection) -> Result<std::vector<EpPictureCount>> {
    std::vector<EpPictureCount> counts;
    const sql::Value values[] = {sql::ToValue(comic_id)};
    // In SQLite a comparison is 1 or 0, so the sum counts the rows for which it holds: formats
    // jpeg, png, jpeg give a count of 3 and a sum of 2. count(*) takes in each picture row,
    // downloaded or not.
    TRY(connection.Query(
        "SELECT ep_order, count(*), sum(format = 'jpeg') FROM comic_download_pictures "
        "WHERE comic_id = ? GROUP BY ep_order ORDER BY ep_order ASC",
        values, [&](const sql::Row& row) -> Result<void> {
          counts.push_back({static_cast<int32_t>(row.Integer(0)), row.Integer(1), row.Integer(2)});
          return {};
        }));
    return counts;
  });
}

Result<void> MoveDownloadComic(Store& store, const std::vector<std::string>& comic_ids,
                               std::string_view folder) {
  // One UPDATE covers the whole list, so the downloads move together or not at all. The ids are
  // bound as in FindComicDownloadByIdArray.
  return Update<ComicDownload>(store, {{"custom_folder", sql::ToValue(folder)}},
                               "WHERE id IN (SELECT value FROM json_each(?))", IdArray(comic_ids));
}

Result<std::vector<std::string>> AllCustomFolders(Store& store) {
  return store.Get().Locked([](sql::Connection& connection) -> Result<std::vector<std::string>> {
    std::vector<std::string> folders;
    // GROUP BY returns each folder once. There is no ORDER BY, so callers must not rely on the
    // order.
    TRY(connection.Query("SELECT custom_folder FROM comic_downloads GROUP BY custom_folder", {},
                         [&](const sql::Row& row) -> Result<void> {
                           folders.emplace_back(row.Text(0));
                           return {};
                         }));
    return folders;
  });
}

uint64_t LibraryGeneration(Store& store) { return store.Get().Generation(); }

namespace {

// The stamps of the finished downloads that `condition` (with `args`) selects.
template <typename... Args>
Result<std::vector<DownloadStamp>> StampsWhere(Store& store, std::string_view condition,
                                               const Args&... args) {
  // The condition is pasted directly after "= 1", so it must be empty or begin with a space and
  // AND. It should carry only fixed text with "?" marks, while values go in through args. The
  // order of the selected columns fixes the indexes 0 to 3 read below.
  const std::string sql = fmt::format(
      "SELECT id, updated_at, download_finished_time, download_picture_count "
      "FROM comic_downloads WHERE download_finished = 1{}",
      condition);
  // The same unused first element as in Count. Here it is really needed: FinishedDownloadStamps
  // passes no args, so the array holds only that element and the span is empty.
  const sql::Value values[] = {sql::Value{}, sql::ToValue(args)...};
  return store.Get().Read([&](sql::Connection& connection) -> Result<std::vector<DownloadStamp>> {
    std::vector<DownloadStamp> stamps;
    TRY(connection.Query(sql, std::span<const sql::Value>(values + 1, sizeof...(Args)),
                         [&](const sql::Row& row) -> Result<void> {
                           // The stamp is added first and filled in place. If a time cannot be
                           // read, the callback ends with an error, and the half-filled stamp
                           // never reaches the caller because the vector is local.
                           DownloadStamp& stamp = stamps.emplace_back();
                           stamp.id.assign(row.Text(0));
                           TRY(sql::SqlCodec<platform::Time>::Read(row, 1, stamp.updated_at));
                           TRY(sql::SqlCodec<platform::Time>::Read(row, 2,
                                                                   stamp.download_finished_time));
                           stamp.download_picture_count = static_cast<int32_t>(row.Integer(3));
                           return {};
                         }));
    return stamps;
  });
}

}  // namespace

Result<std::vector<DownloadStamp>> FinishedDownloadStamps(Store& store) {
  return StampsWhere(store, "");
}

Result<std::optional<DownloadStamp>> FinishedDownloadStamp(Store& store,
                                                           std::string_view comic_id) {
  auto stamps = TRY(StampsWhere(store, " AND id = ?", comic_id));
  // Empty both for an unknown id and for a download that is not finished, since the statement
  // tests both conditions at once.
  if (stamps.empty()) return std::optional<DownloadStamp>();
  return std::optional<DownloadStamp>(std::move(stamps.front()));
}

// The LEFT JOIN keeps downloads without a history row, which an inner join would drop. Selecting
// comic_downloads.* leaves the history columns out of the rows, so they serve for sorting only.
// Both tables have an id, so columns are named with their table.
Result<std::vector<ComicDownload>> AllDownloads(Store& store, std::string_view search,
                                                std::string_view folder) {
  // Four fixed statements rather than one built per call, so each stays a cached prepared one.
  static constexpr std::string_view kHead =
      "SELECT comic_downloads.* FROM comic_downloads "
      "LEFT JOIN comic_views ON comic_views.id = comic_downloads.id ";
  // The last visit by its instant, as the history orders it; never read (NULL) comes last.
  static constexpr std::string_view kOrder =
      " ORDER BY julianday(comic_views.last_view_time) DESC, comic_views.last_view_time DESC";
  // Wrapped in wildcards so that the text matches anywhere in the title: "ab" becomes "%ab%". It
  // is bound as a value, so quotes in the search stay plain text. With an empty search the pattern
  // is not used.
  const std::string pattern = "%" + std::string(search) + "%";
  // On a reading connection: the web server asks for the whole shelf while downloads are written.
  return store.Get().Read([&](sql::Connection& connection) -> Result<std::vector<ComicDownload>> {
    std::string statement(kHead);
    if (!search.empty() && !folder.empty()) {
      // The marks are filled by position, so the pattern must be passed before the folder, in the
      // order the two conditions stand here.
      statement += "WHERE comic_downloads.title LIKE ? AND comic_downloads.custom_folder = ?";
      statement += kOrder;
      return sql::QueryRecords<ComicDownload>(connection, statement, pattern, folder);
    }
    if (!search.empty()) {
      statement += "WHERE comic_downloads.title LIKE ?";
      statement += kOrder;
      return sql::QueryRecords<ComicDownload>(connection, statement, pattern);
    }
    if (!folder.empty()) {
      statement += "WHERE comic_downloads.custom_folder = ?";
      statement += kOrder;
      return sql::QueryRecords<ComicDownload>(connection, statement, folder);
    }
    // Neither filter is set, so the whole shelf is returned and only the order is added.
    statement += kOrder;
    return sql::QueryRecords<ComicDownload>(connection, statement);
  });
}

Result<void> Deleting(Store& store, std::string_view comic_id) {
  // Sets a flag and removes nothing. From then on LoadFirstNeedDownload passes the comic over, and
  // DeletingComic can return it until TrueDelete removes the row.
  return Update<ComicDownload>(store, {{"deleting", sql::ToValue(true)}}, "WHERE id = ?", comic_id);
}

Result<std::optional<ComicDownload>> DeletingComic(Store& store) {
  return First<ComicDownload>(store, "WHERE deleting = 1 ORDER BY id LIMIT 1");
}

Result<void> TrueDelete(Store& store, std::string_view comic_id) {
  // Episodes and pictures are both found by their own comic_id, so none of the three deletes
  // depends on rows that another has already removed.
  TRY(store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM comic_downloads WHERE id = ?", comic_id));
    TRY(sql::Exec(connection, "DELETE FROM comic_download_eps WHERE comic_id = ?", comic_id));
    TRY(sql::Exec(connection, "DELETE FROM comic_download_pictures WHERE comic_id = ?", comic_id));
    return {};
  }));
  // SQLite refuses VACUUM inside a transaction, so it has to follow the commit. An error from here
  // therefore does not mean that the download still exists: its rows are already gone.
  return VACUUM(store);
}

Result<std::optional<ComicDownload>> LoadFirstNeedDownload(Store& store) {
  // Keeps returning the same comic until one of its four flags is set, so the caller has to record
  // an outcome before it can move on to the next one.
  return First<ComicDownload>(
      store,
      "WHERE download_failed = 0 AND pause = 0 AND deleting = 0 AND download_finished = 0 "
      "ORDER BY id LIMIT 1");
}

Result<std::optional<ComicDownloadEp>> LoadFirstNeedDownloadEp(Store& store,
                                                               std::string_view comic_id) {
  // FetchPictures sets fetched_pictures, so an episode still waiting for its picture list is
  // skipped. An empty result can therefore mean that episodes are waiting for their lists, not
  // only that all are finished or failed.
  return First<ComicDownloadEp>(
      store,
      "WHERE comic_id = ? AND download_failed = 0 AND download_finished = 0 AND "
      "fetched_pictures = 1 ORDER BY id LIMIT 1",
      comic_id);
}

Result<std::optional<ComicDownloadEp>> LoadFirstNeedDownloadEpBesides(Store& store,
                                                                      std::string_view comic_id,
                                                                      std::string_view ep_id) {
  // Leaving out ep_id by its id lets a caller look ahead before that episode's outcome is stored.
  // With a, b and c all open, leaving out a gives b, and leaving out b gives a.
  return First<ComicDownloadEp>(
      store,
      "WHERE comic_id = ? AND id <> ? AND download_failed = 0 AND download_finished = 0 AND "
      "fetched_pictures = 1 ORDER BY id LIMIT 1",
      comic_id, ep_id);
}

Result<std::vector<ComicDownloadPicture>> LoadNeedDownloadPictures(Store& store,
                                                                   std::string_view ep_id,
                                                                   int64_t limit) {
  // There is no offset: pictures drop out of the selection once they are marked finished or
  // failed, so the next call moves on by itself. Calling again before the outcomes are stored
  // returns the same pictures. SQLite takes a negative limit as no limit.
  return All<ComicDownloadPicture>(
      store,
      "WHERE ep_id = ? AND download_failed = 0 AND download_finished = 0 "
      "ORDER BY rank_in_ep LIMIT ?",
      ep_id, limit);
}

Result<void> FetchPictures(Store& store, std::string_view comic_id, std::string_view ep_id,
                           std::vector<ComicDownloadPicture> pictures) {
  const auto count = static_cast<int32_t>(pictures.size());
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    int32_t rank = 0;
    for (auto& picture : pictures) {
      // The rank comes from the list order and replaces any value in the record, so the list must
      // arrive in reading order. Three pictures get 1, 2 and 3.
      picture.rank_in_ep = ++rank;
      TRY(sql::Insert(connection, picture));
    }
    // Set in the same transaction as the inserts, so an episode never counts as fetched with only
    // part of its pictures stored. An empty list also marks it fetched, with a count of 0.
    TRY(sql::UpdateColumns<ComicDownloadEp>(
        connection,
        {{"fetched_pictures", sql::ToValue(true)}, {"selected_picture_count", sql::ToValue(count)}},
        "WHERE id = ?", ep_id));
    // This adds to the comic's total, while the episode's count above is set outright. Repeating
    // the call with the same pictures fails at the inserts, so it does not add them twice.
    TRY(sql::Exec(connection,
                  "UPDATE comic_downloads SET selected_picture_count = selected_picture_count + ? "
                  "WHERE id = ?",
                  count, comic_id));
    return {};
  });
}

Result<void> PictureSuccess(Store& store, std::string_view comic_id, std::string_view ep_id,
                            std::string_view picture_id, int64_t file_size, std::string_view format,
                            int32_t width, int32_t height, std::string_view local_path) {
  // Copies the arguments into a record and passes it on as a group of one, so that single and
  // grouped pictures share the same updates and counting.
  const FinishedPicture picture{.comic_id = std::string(comic_id),
                                .ep_id = std::string(ep_id),
                                .picture_id = std::string(picture_id),
                                .file_size = file_size,
                                .format = std::string(format),
                                .width = width,
                                .height = height,
                                .local_path = std::string(local_path)};
  return PicturesSuccess(store, std::span(&picture, 1));
}

Result<void> PicturesSuccess(Store& store, std::span<const FinishedPicture> pictures) {
  using sql::ToValue;
  if (pictures.empty()) return {};
  // Counter increments per episode and comic, so that each row is written once per group.
  std::map<std::string_view, int64_t> episodes;
  // The keys are views into the strings of the caller's pictures, so those must stay unchanged
  // until the call returns.
  std::map<std::string_view, int64_t> comics;
  for (const auto& picture : pictures) {
    // Three pictures of episode a and two of b, all from one comic, give a=3, b=2 and comic=5.
    // That makes five picture updates but only two episode updates and one comic update.
    ++episodes[picture.ep_id];
    // The increments come from the list, not from the rows changed, so each picture must be handed
    // over only once or it is counted again.
    ++comics[picture.comic_id];
  }
  // Read once before the transaction, so the whole group carries the same finish time.
  const platform::Time now = platform::Time::Now();
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    for (const auto& picture : pictures) {
      TRY(sql::UpdateColumns<ComicDownloadPicture>(connection,
                                                   {{"file_size", ToValue(picture.file_size)},
                                                    {"format", ToValue(picture.format)},
                                                    {"width", ToValue(picture.width)},
                                                    {"height", ToValue(picture.height)},
                                                    {"local_path", ToValue(picture.local_path)},
                                                    {"download_finished", ToValue(true)},
                                                    {"download_finished_time", ToValue(now)}},
                                                   "WHERE id = ?", picture.picture_id));
    }
    for (const auto& [ep_id, count] : episodes) {
      TRY(sql::Exec(
          connection,
          "UPDATE comic_download_eps SET download_picture_count = download_picture_count + ? "
          "WHERE id = ?",
          count, ep_id));
    }
    for (const auto& [comic_id, count] : comics) {
      TRY(sql::Exec(connection,
                    "UPDATE comic_downloads SET download_picture_count = download_picture_count "
                    "+ ? WHERE id = ?",
                    count, comic_id));
    }
    return {};
  });
}

Result<void> PictureFailed(Store& store, std::string_view picture_id) {
  // Takes the picture out of LoadNeedDownloadPictures. No counter changes, so the downloaded
  // counts cover successes only.
  return Update<ComicDownloadPicture>(store, {{"download_failed", sql::ToValue(true)}},
                                      "WHERE id = ?", picture_id);
}

Result<void> EpSuccess(Store& store, std::string_view comic_id, std::string_view ep_id) {
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::UpdateColumns<ComicDownloadEp>(
        connection,
        {{"download_finished", sql::ToValue(true)},
         {"download_finished_time", sql::ToValue(platform::Time::Now())}},
        "WHERE id = ?", ep_id));
    // Adds one on each call without looking at the episode's earlier state, so call it once per
    // finished episode. Whether all of its pictures were stored is not checked here.
    TRY(sql::Exec(connection,
                  "UPDATE comic_downloads SET download_ep_count = download_ep_count + 1 "
                  "WHERE id = ?",
                  comic_id));
    return {};
  });
}

Result<void> EpFailed(Store& store, std::string_view ep_id) {
  // Takes the episode out of both episode choices above, and leaves the comic's own flags and its
  // downloaded episode count as they are.
  return Update<ComicDownloadEp>(store, {{"download_failed", sql::ToValue(true)}}, "WHERE id = ?",
                                 ep_id);
}

Result<void> DownloadSuccess(Store& store, std::string_view comic_id) {
  // Makes the comic visible to the stamp queries and ends its selection for work, until
  // AddDownload clears the flag. The new finish time changes its DownloadStamp even when the
  // picture count stays the same.
  return Update<ComicDownload>(store,
                               {{"download_finished", sql::ToValue(true)},
                                {"download_finished_time", sql::ToValue(platform::Time::Now())}},
                               "WHERE id = ?", comic_id);
}

Result<void> DownloadFailed(Store& store, std::string_view comic_id) {
  // Only the failed flag is set, which is enough to stop LoadFirstNeedDownload from choosing the
  // comic. AddDownload does not clear it.
  return Update<ComicDownload>(store, {{"download_failed", sql::ToValue(true)}}, "WHERE id = ?",
                               comic_id);
}

}  // namespace tovaki::comic_center
