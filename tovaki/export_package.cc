/*
 * Streams a finished comic, entry by entry, into a sink the caller supplies, and holds the helpers
 * that name an export and put it in place. The pictures go out first, episode by episode, while a
 * manifest grows alongside them; the cover, the manifest and the viewer page follow. A
 * PendingOutput gathers an export under a temporary name beside its final path, and a commit
 * renames it there. One dropped without a commit leaves nothing under the final name. Creating one
 * also sweeps the target folder for leftovers of exports that died.
 */
#include "tovaki/export_package.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/base/utf8.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/export_viewer.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;
using platform::SystemFailure;

// Whether the code point has the Unicode White_Space property.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white space character at the start of `text`, 0 when there is none.
size_t LeadingWhiteSpace(std::string_view text) {
  uint32_t c = 0;
  const size_t length = platform::Utf8SequenceLength(text, &c);
  // A length of 0 means no character could be read, so empty text ends the trimming just as a
  // visible character does.
  return length != 0 && IsWhiteSpace(c) ? length : 0;
}

// `text` without the Unicode white space around it (U+3000 and U+00A0 as well as the ASCII
// blanks).
std::string_view Trim(std::string_view text) {
  while (size_t length = LeadingWhiteSpace(text)) text.remove_prefix(length);
  while (!text.empty()) {
    // A UTF-8 sequence is at most four bytes long; its first byte is not a continuation byte.
    size_t start = text.size() - 1;
    // Steps back to the first byte of the last character. For U+3000, stored as E3 80 80, start
    // moves from the last 80 over the other to E3, and the three bytes are then removed together.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t length = LeadingWhiteSpace(text.substr(start));
    // The character found must reach exactly to the end. With a blank followed by a stray byte 80,
    // the length is 1 but two bytes remain, so the malformed tail is kept.
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// The span borrows the text; a temporary string passed in is gone once the calling expression
// ends.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The sink learns the entry's name and full size before it receives any bytes.
Result<void> WriteEntry(const EntrySink& sink, const std::string& name,
                        std::span<const uint8_t> bytes) {
  platform::ByteSink* stream = TRY(sink(name, static_cast<int64_t>(bytes.size())));
  return stream->Write(bytes);
}

// Each draw is padded to eight digits, so the suffix always has the 16 lower-case digits that
// IsOutputTemporaryName insists on. A change here must be made there too, or the sweep passes the
// leftovers by.
std::string RandomSuffix() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

// Whether `name` is one of the temporary names PendingFile and PendingOutput give:
// ".tovaki-" and 16 hexadecimal digits and ".part".
bool IsOutputTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tovaki-";
  constexpr std::string_view kSuffix = ".part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // Prefix and suffix cannot overlap in a name that has both, so the subtraction cannot wrap below
  // zero.
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return digits.size() == 16 && std::ranges::all_of(digits, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Removes what the outputs of an export that ended midway (a kill, a power cut) left in
// `folder`: temporary files and folders whose writer is gone, as it holds no lock on them any
// more, and, where the file system keeps no locks, those older than a day. Each is left alone
// for a minute after its last change, for its writer locks it only once it has made it.
void SweepStaleOutputs(const std::string& folder) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto now = std::chrono::system_clock::now();
  const auto older_than = [&](const struct stat& info, auto age) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    return now - modified > age;
  };
  DIR* listing = ::opendir(folder.c_str());
  // A folder that cannot be listed is simply not swept; creating the output then reports what is
  // wrong with it.
  if (listing == nullptr) return;
  // The names are gathered before anything is removed, so the folder does not change while it is
  // being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (IsOutputTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link counts as neither file nor folder and is
    // left alone.
    if (::lstat(path.c_str(), &info) != 0) continue;
    const bool is_folder = S_ISDIR(info.st_mode);
    if ((!is_folder && !S_ISREG(info.st_mode)) || !older_than(info, minutes(1))) continue;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    // Getting the lock shows that no live writer holds it, and fd keeps it until the removal is
    // over. EWOULDBLOCK means a writer is at work. Any other error is taken as a file system
    // without locks, where age decides: a leftover of 2 hours stays, one of 25 hours goes.
    const bool unlocked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    const bool no_locks = !unlocked && errno != EWOULDBLOCK;
    if (!unlocked && !(no_locks && older_than(info, hours(24)))) continue;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace

Result<std::string> ExportOutcome::ToResult() const {
  if (error) return platform::Fail(*error);
  return text;
}

// The widths are minimums: episode 3, rank 12 gives "pictures/0003_0012", and a number above 9999
// just takes more digits.
std::string PictureEntryName(int32_t ep_order, int32_t rank) {
  return fmt::format("pictures/{:04d}_{:04d}", ep_order, rank);
}

Result<comic_center::ComicDownload> LookUpExportComic(App& app, std::string_view comic_id,
                                                      Finished finished) {
  return LookUpExportComic(app.comic_center(), comic_id, finished);
}

Result<comic_center::ComicDownload> LookUpExportComic(comic_center::Store& store,
                                                      std::string_view comic_id,
                                                      Finished finished) {
  auto comic = TRY(comic_center::FindComicDownloadById(store, comic_id));
  if (!comic) return platform::Fail(ErrorKind::kNotFound, "not found");
  // Only kRequired turns an unfinished comic away; a missing one fails in either case, with a
  // different error kind.
  if (finished == Finished::kRequired && !comic->download_finished) {
    return platform::Fail(ErrorKind::kInvalidInput, "not download finish");
  }
  return *std::move(comic);
}

// The first failure ends the export, and entries already written stay in the sink, so discarding a
// partial output is up to whoever owns the sink.
Result<void> exportComicDownloadFetch(App& app, std::string_view comic_id, const EntrySink& sink) {
  comic_center::ComicDownload comic = TRY(LookUpExportComic(app, comic_id, Finished::kRequired));
  JsonComicDownload manifest;
  // Assigning through the base class copies the record's own fields and leaves ep_list to be
  // filled below. Episodes and pictures are copied the same way.
  static_cast<comic_center::ComicDownload&>(manifest) = comic;
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  for (const auto& episode : episodes) {
    JsonComicDownloadEp manifest_episode;
    static_cast<comic_center::ComicDownloadEp&>(manifest_episode) = episode;
    auto pictures = TRY(comic_center::ListDownloadPictureByEpId(app.comic_center(), episode.id));
    for (const auto& picture : pictures) {
      std::string entry = PictureEntryName(episode.ep_order, picture.rank_in_ep);
      SendPictureProgress(app, episode.ep_order, picture.rank_in_ep);
      // The size announced is the one in the picture's row, since the file is read only
      // afterwards.
      platform::ByteSink* stream = TRY(sink(entry, picture.file_size));
      auto bytes = TRY(ReadFileBytes(downloadPath(app, picture.local_path)));
      TRY(stream->Write(bytes));
      JsonComicDownloadPicture manifest_picture;
      static_cast<comic_center::ComicDownloadPicture&>(manifest_picture) = picture;
      // The manifest refers to the picture by the very name its entry was given. The name is moved
      // away here, so it must not be used after this.
      manifest_picture.src_path = std::move(entry);
      manifest_episode.picture_list.push_back(std::move(manifest_picture));
    }
    manifest.ep_list.push_back(std::move(manifest_episode));
  }
  if (!comic.thumb_local_path.empty()) {
    // A cover that cannot be read is left out without failing the export, but a sink that refuses
    // it does fail it.
    if (auto logo = ReadFileBytes(downloadPath(app, comic.thumb_local_path))) {
      TRY(WriteEntry(sink, "logo", *logo));
    }
  }
  // Written after the pictures because the manifest is complete only then. The "data = " in front
  // makes it a script that assigns the manifest rather than bare JSON.
  TRY(WriteEntry(sink, "data.js", Bytes("data = " + platform::ToJson(manifest))));
  TRY(WriteEntry(sink, "index.html", Bytes(ViewerPage())));
  ExportDiagnostic("OK");
  return {};
}

std::string_view ViewerPage() { return ExportViewerPage(); }

std::string ExportStamp(int year, int month, int day, int hour, int minute, int second,
                        int millis) {
  std::string stamp = fmt::format("{:04d}_{:02d}_{:02d}_{:02d}_{:02d}_{:02d}", year, month, day,
                                  hour, minute, second);
  // Trailing zeros are dropped: 120 becomes ".12" and 5 becomes ".005". Zero must be kept out, as
  // "000" would be stripped to an empty string, on which back() is undefined.
  if (millis != 0) {
    std::string fraction = fmt::format("{:03d}", millis);
    while (fraction.back() == '0') fraction.pop_back();
    stamp += "." + fraction;
  }
  return stamp;
}

std::string ExportStamp() {
  // Seconds and milliseconds both come from this one reading, so they cannot fall on different
  // sides of a second.
  auto now = std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return ExportStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis);
}

std::string OutputName(std::string_view name, std::string_view title, std::string_view named_suffix,
                       std::string_view stamped_suffix) {
  // A name of nothing but white space counts as none given and falls back to the title with a time
  // stamp. A given name gets no stamp, so using it twice yields the same file name.
  std::string_view trimmed = Trim(name);
  if (!trimmed.empty()) return utils::ReasonableFileName(trimmed) + std::string(named_suffix);
  return utils::ReasonableFileName(title) + "-" + ExportStamp() + std::string(stamped_suffix);
}

void SendPictureProgress(App& app, int32_t ep_order, int32_t rank) {
  onEvent(app, "EXPORT", fmt::format("正在导出 EP:{} PIC:{}", ep_order, rank));
}

void ExportDiagnostic(std::string_view line) { fmt::print(stderr, "{}\n", line); }

platform::Error NamingOutput(platform::Error error, const std::string& temporary,
                             const std::string& final_path) {
  // The search resumes behind the inserted path, so a final path that itself contains the
  // temporary one cannot cause an endless loop. The temporary path must not be empty, as that
  // would match everywhere.
  for (size_t at = error.message.find(temporary); at != std::string::npos;
       at = error.message.find(temporary, at + final_path.size())) {
    error.message.replace(at, temporary.size(), final_path);
  }
  return error;
}

// This is an early answer only, as the path can be taken while the export runs. Commit() checks
// again at the rename and fails with the same error.
Result<void> CheckOutputFree(const std::string& path) {
  if (TRY(utils::Exists(path))) return platform::Fail(ErrorKind::kExists, "exists");
  return {};
}

PendingOutput::PendingOutput(std::string final_path, std::string temporary_path, Kind kind)
    : final_path_(std::move(final_path)), temporary_path_(std::move(temporary_path)), kind_(kind) {}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temporary_path_(std::move(other.temporary_path_)),
      kind_(other.kind_),
      pending_file_(std::move(other.pending_file_)),
      sink_(std::move(other.sink_)),
      folder_lock_(std::move(other.folder_lock_)),
      done_(std::exchange(other.done_, true)) {
  // A moved-from optional still holds a value, so both are emptied here. With done_ set to true in
  // the source, its destructor does not delete the folder that now belongs to the new object.
  other.pending_file_.reset();
  other.sink_.reset();
}

Result<PendingOutput> PendingOutput::Create(const std::string& final_path, Kind kind,
                                            mode_t file_mode) {
  {
    std::string folder = std::filesystem::path(final_path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current folder.
    SweepStaleOutputs(folder.empty() ? "." : folder);
  }
  if (kind == Kind::kFile) {
    auto file =
        TRY(platform::PendingFile::Create(final_path, file_mode, platform::ModeRule::kMasked));
    PendingOutput output(final_path, file.temporary_path(), kind);
    // The sink writes through the descriptor of the pending file, so it must be closed before that
    // file is committed or dropped.
    output.sink_.emplace(platform::FileSink::Over(file.fd(), final_path));
    output.pending_file_.emplace(std::move(file));
    return output;
  }
  std::string folder = std::filesystem::path(final_path).parent_path().string();
  if (folder.empty()) folder = ".";
  // A dot name, so that folder listings and the imports of a folder pass it by.
  std::string temporary = folder + "/.tovaki-" + RandomSuffix() + ".part";
  // The folder sits beside the final path so that the commit can be a plain rename within one file
  // system. The error names the final path, the one the caller knows.
  if (::mkdir(temporary.c_str(), 0700) != 0) return SystemFailure("mkdir", final_path, errno);
  PendingOutput output(final_path, temporary, kind);
  // As a pending file is, the folder is locked while its writer lives, for the sweep.
  output.folder_lock_ = platform::UniqueFd(
      ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A failed lock does not stop the export; where locks do not work, the sweep goes by age.
  if (output.folder_lock_.valid()) (void)::flock(output.folder_lock_.get(), LOCK_EX | LOCK_NB);
  return output;
}

PendingOutput::~PendingOutput() {
  if (done_ || kind_ == Kind::kFile) return;  // the pending file removes itself
  std::error_code ignored;
  std::filesystem::remove_all(temporary_path_, ignored);
}

Result<void> PendingOutput::Commit() { return Finish(platform::Replace::kRefused); }

Result<void> PendingOutput::CommitReplacing() { return Finish(platform::Replace::kAllowed); }

// Call this at most once for a file: the sink and the pending file are gone afterwards, whatever
// the result. A folder whose rename failed stays in place until the destructor removes it.
Result<void> PendingOutput::Finish(platform::Replace replace) {
  if (kind_ == Kind::kFile) {
    // Closing comes first so that buffered bytes reach the file before it gets its final name. If
    // that fails, the file is dropped uncommitted.
    auto flushed = sink_->Close();
    sink_.reset();
    if (!flushed) {
      pending_file_.reset();
      return flushed;
    }
    auto committed = pending_file_->Commit(replace);
    pending_file_.reset();
    done_ = true;
    if (!committed && committed.error().kind == ErrorKind::kExists) {
      return platform::Fail(ErrorKind::kExists, "exists");
    }
    return committed;
  }
  // The files inside are on the disk already, and so is their folder's list of them.
  const unsigned flags = replace == platform::Replace::kRefused ? RENAME_NOREPLACE : 0;
  // RENAME_NOREPLACE makes the check for an existing target and the rename a single step, so
  // nothing can slip in between.
  if (::renameat2(AT_FDCWD, temporary_path_.c_str(), AT_FDCWD, final_path_.c_str(), flags) != 0) {
    if (errno == EEXIST) return platform::Fail(ErrorKind::kExists, "exists");
    return SystemFailure("rename", final_path_, errno);
  }
  // Set as soon as the rename has succeeded. The sync's result is ignored because the output
  // already stands under its final name.
  done_ = true;
  std::string parent = std::filesystem::path(final_path_).parent_path().string();
  (void)platform::SyncFolder(parent.empty() ? "." : parent);
  return {};
}

}  // namespace tovaki
