/*
 * Turns a finished download into the bytes of a ZIP with stored entries. PlanComicCbz fixes the
 * entry names, their order and their sizes first, and everything after relies on those sizes
 * holding. CbzStream then yields the archive front to back, WriteComicCbz pumps that stream into a
 * sink, and CbzRandomAccess computes the bytes at a given offset from the same plan. Both readers
 * check a picture file against its planned size whenever they open it and fail rather than emit
 * bytes that disagree with the headers. CRC-32s, needed before a picture's content can follow its
 * header, are shared through the plan's PictureCrcs, which CbzStream has a helper thread fill
 * ahead of itself.
 */
#include "tovaki/cbz_comic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/archive/deflate.h"
#include "platform/archive/stored_zip.h"
#include "platform/base/file.h"
#include "platform/data/json.h"
#include "platform/data/xml_text.h"
#include "platform/image/image.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/export_package.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;
using platform::SystemFailure;

constexpr std::string_view kComicInfoName = "ComicInfo.xml";
// The archive goes into a sink, and a large picture through its first reading, in pieces of this
// size.
constexpr size_t kChunkSize = 1 << 20;

// The texts of a JSON array of strings joined by ", "; a column that does not hold one gives
// empty text.
std::string JoinedList(const std::string& json_array) {
  auto items =
      platform::ParseJson<std::vector<std::string>>(json_array, platform::JsonMode::kService);
  if (!items) return {};
  std::string joined;
  for (const std::string& item : *items) {
    // Empty items are skipped before the separator is added, so ["a","","b"] gives "a, b".
    if (item.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  return joined;
}

// Learns what the library lacks about a picture from the picture itself; what cannot be read
// stays unknown.
void CompleteFromFile(CbzEntry& entry) {
  auto bytes = ReadFileBytes(entry.source_path);
  if (!bytes) return;
  auto info = platform::DecodeImage(*bytes);
  if (!info) return;
  if (entry.format.empty()) entry.format = info->format;
  // Width and height are replaced together even if just one is missing, so the pair comes from a
  // single source.
  if (entry.width <= 0 || entry.height <= 0) {
    entry.width = info->width;
    entry.height = info->height;
  }
}

// Returns the bare std::unexpected so that functions with different Result types can return it
// directly.
std::unexpected<platform::Error> ChangedSize(const std::string& what) {
  return platform::Failf(ErrorKind::kIo, "{}: changed size since planned", what);
}

// A picture file open for reading, still of its planned size; closed when dropped.
struct PlannedFile {
  // Examines the opened descriptor rather than the path, so `info` describes the very file that
  // will be read even if the path is replaced meanwhile. On the failing returns `file` closes the
  // descriptor itself.
  static Result<PlannedFile> Open(const CbzEntry& entry, struct stat& info) {
    PlannedFile file{::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return SystemFailure("open", entry.source_path, errno);
    if (::fstat(file.fd, &info) != 0) return SystemFailure("stat", entry.source_path, errno);
    if (static_cast<uint64_t>(info.st_size) != entry.size) return ChangedSize(entry.source_path);
    return file;
  }
  // The source is left with -1, which its destructor skips, so the descriptor is closed once.
  PlannedFile(PlannedFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  PlannedFile& operator=(PlannedFile&&) = delete;
  ~PlannedFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;

 private:
  explicit PlannedFile(int opened) : fd(opened) {}
};

// Callers take this before their first read and hand it to PictureCrcs::Keep, so it marks the
// start of a reading, not its end.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Episode order 3, rank 12 and "jpeg" give "0003_0012.jpg"; with an empty format the name is
// "0003_0012". Four digits are a minimum width: a larger number is written in full.
std::string CbzPictureName(int32_t ep_order, int32_t rank, std::string_view format) {
  std::string name = fmt::format("{:04d}_{:04d}", ep_order, rank);
  if (!format.empty()) {
    name += '.';
    name += format == "jpeg" ? std::string_view("jpg") : format;
  }
  return name;
}

std::string ComicInfoXml(const comic_center::ComicDownload& comic,
                         std::span<const ComicInfoPage> pages) {
  platform::XmlWriter xml;
  xml.Open("ComicInfo");
  // Tests the escaped form because escaping can drop characters: a value made up only of forbidden
  // ones would otherwise leave an empty element.
  auto text = [&xml](std::string_view name, std::string_view value) {
    if (!platform::XmlEscaped(value).empty()) xml.Element(name, value);
  };
  auto number = [&xml](std::string_view name, int64_t value) {
    xml.Element(name, fmt::format("{}", value));
  };
  text("Title", comic.title);
  text("Series", comic.title);
  if (comic.eps_count > 0) number("Count", comic.eps_count);
  text("Summary", comic.description);
  if (std::string tags = JoinedList(comic.tags); !tags.empty()) text("Notes", "Tags: " + tags);
  if (!comic.created_at.IsZero()) {
    // The date as the comic's own zone offset shows it: "2024-03-09T...".
    std::string date = comic.created_at.Rfc3339();
    // %d reads decimal and stops at the first non-digit, so "2024-03-09T..." gives 2024, 3 and 9,
    // written without leading zeros. If fewer than three numbers are found, no part of the date is
    // written.
    int year = 0, month = 0, day = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d", &year, &month, &day) == 3) {
      number("Year", year);
      number("Month", month);
      number("Day", day);
    }
  }
  text("Writer", comic.author);
  text("Publisher", comic.chinese_team);
  text("Genre", JoinedList(comic.categories));
  number("PageCount", static_cast<int64_t>(pages.size()));
  text("LanguageISO", "zh");
  text("Manga", "Yes");
  if (!pages.empty()) {
    xml.Open("Pages");
    for (size_t i = 0; i < pages.size(); ++i) {
      const ComicInfoPage& page = pages[i];
      // Image counts pictures from zero, not archive entries: page 0 is the archive's second
      // entry, after "ComicInfo.xml".
      std::string image = fmt::format("{}", i);
      std::string size = fmt::format("{}", page.size);
      std::string width = fmt::format("{}", page.width);
      std::string height = fmt::format("{}", page.height);
      std::vector<platform::XmlAttribute> attributes = {{"Image", image}};
      if (i == 0) attributes.push_back({"Type", "FrontCover"});
      attributes.push_back({"ImageSize", size});
      if (page.width > 0 && page.height > 0) {
        attributes.push_back({"ImageWidth", width});
        attributes.push_back({"ImageHeight", height});
      }
      xml.Element("Page", "", attributes);
    }
    xml.Close();
  }
  return xml.Finish();
}

Result<CbzPlan> PlanComicCbz(App& app, std::string_view comic_id) {
  return PlanComicCbz(app.comic_center(), app.folders().download, comic_id, app.picture_crcs());
}

// Collects the pictures in a list of their own first, because "ComicInfo.xml" stands before them
// in the archive yet is built from their sizes. Only when all names and sizes are final can the
// archive's length be computed. The first picture that fails a check fails the whole plan.
Result<CbzPlan> PlanComicCbz(comic_center::Store& store, const std::string& download_folder,
                             std::string_view comic_id, std::shared_ptr<PictureCrcs> crcs) {
  CbzPlan plan;
  plan.crcs = std::move(crcs);
  plan.comic = TRY(LookUpExportComic(store, comic_id, Finished::kRequired));
  std::vector<CbzEntry> pictures;
  plan.episodes = TRY(comic_center::ListDownloadEpByComicId(store, plan.comic.id));
  for (const auto& episode : plan.episodes) {
    auto listed = TRY(comic_center::ListDownloadPictureByEpId(store, episode.id));
    for (const auto& picture : listed) {
      auto path = JoinInside(download_folder, {picture.local_path});
      if (!path) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe picture path : {}",
                               picture.local_path);
      }
      struct stat info;
      if (::stat(path->c_str(), &info) != 0) return SystemFailure("stat", *path, errno);
      // Only a regular file has a size that tells how many bytes reading it will give, and the
      // archive's length is built on that; a directory, for instance, is refused with EINVAL.
      if (!S_ISREG(info.st_mode)) return SystemFailure("stat", *path, EINVAL);
      CbzEntry& entry = pictures.emplace_back();
      entry.source_path = *std::move(path);
      entry.size = static_cast<uint64_t>(info.st_size);
      entry.ep_order = episode.ep_order;
      entry.rank_in_ep = picture.rank_in_ep;
      entry.format = picture.format;
      entry.width = picture.width;
      entry.height = picture.height;
      // Reads and decodes the whole file, so it is done only for pictures with something missing.
      if (entry.format.empty() || entry.width <= 0 || entry.height <= 0) CompleteFromFile(entry);
      // Checked after the gap is filled and before the format becomes part of the entry's name.
      TRY(CheckPictureFormat(entry.format));
      entry.name = CbzPictureName(entry.ep_order, entry.rank_in_ep, entry.format);
    }
  }
  std::vector<ComicInfoPage> pages;
  pages.reserve(pictures.size());
  // Must run before the pictures are moved into `plan.entries` below.
  for (const CbzEntry& picture : pictures) {
    pages.push_back({picture.size, picture.width, picture.height});
  }
  CbzEntry& info = plan.entries.emplace_back();
  info.name = std::string(kComicInfoName);
  info.content = ComicInfoXml(plan.comic, pages);
  // Both readers compare this with `content.size()` again and fail on a difference, so the content
  // must not be altered after planning.
  info.size = info.content.size();
  plan.entries.insert(plan.entries.end(), std::make_move_iterator(pictures.begin()),
                      std::make_move_iterator(pictures.end()));
  std::vector<platform::StoredEntry> sizes;
  sizes.reserve(plan.entries.size());
  // No CRC-32 is needed here: it takes a fixed number of bytes in the records, so names and sizes
  // settle the length.
  for (const CbzEntry& entry : plan.entries) sizes.push_back({entry.name, entry.size});
  plan.archive_size = TRY(platform::StoredZipSize(sizes));
  return plan;
}

Result<void> WriteComicCbz(const CbzPlan& plan, platform::ByteSink& out,
                           const CbzPictureHook& before_picture) {
  CbzStream stream(plan, before_picture);
  std::vector<uint8_t> buffer(kChunkSize);
  while (true) {
    // Read answers 0 for a non-empty buffer only at the archive's end, which is what ends this
    // loop.
    size_t count = TRY(stream.Read(buffer));
    if (count == 0) return {};
    TRY(out.Write(std::span(buffer).first(count)));
  }
}

// Takes the CRC-32s of the plan's pictures that the plan's PictureCrcs does not hold, in reading
// order, on a thread of its own, and keeps them there, ahead of the stream that reads each
// picture once it has passed it.
class CbzStream::CrcsAhead {
 public:
  explicit CrcsAhead(const CbzPlan& plan) : plan_(plan), thread_([this] { Run(); }) {}
  ~CrcsAhead() {
    // The thread looks at the flag between entries and between reads, so the join waits for at
    // most the read in progress, not for the rest of a picture.
    stopping_ = true;
    thread_.join();
  }
  CrcsAhead(const CrcsAhead&) = delete;
  CrcsAhead& operator=(const CrcsAhead&) = delete;

  // Waits until the entry `index` is passed: its CRC-32 is remembered, or could not be taken.
  void WaitPast(size_t index) {
    std::unique_lock lock(mutex_);
    // `passed_` is a count, so entry 0 is passed once it reaches 1. The predicate also covers a
    // pass that happened before the wait began.
    passed_changed_.wait(lock, [&] { return passed_ > index; });
  }

 private:
  void Run() {
    std::vector<uint8_t> buffer(kChunkSize);
    for (size_t index = 0; index < plan_.entries.size() && !stopping_; ++index) {
      // "ComicInfo.xml" is not read but still counted as passed, which keeps the count in step
      // with the plan's entry indices.
      if (plan_.entries[index].is_picture()) Take(plan_.entries[index], buffer);
      Pass(index + 1);
    }
    Pass(plan_.entries.size());
  }

  void Pass(size_t count) {
    {
      std::lock_guard lock(mutex_);
      passed_ = count;
    }
    passed_changed_.notify_all();
  }

  // What goes wrong here is left for the stream to find and report.
  void Take(const CbzEntry& entry, std::vector<uint8_t>& buffer) {
    // Uses a descriptor of its own, so reading here does not move the position in the file the
    // stream has open.
    int fd = ::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != entry.size) {
      ::close(fd);
      return;
    }
    const PictureCrcs::Key key = PictureCrcs::KeyOf(info);
    if (plan_.crcs->Find(key)) {
      ::close(fd);
      return;
    }
    const int64_t read_at = NowNs();
    uint32_t crc = 0;
    uint64_t total = 0;
    while (!stopping_) {
      ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      // Both the end of the file and an error end the loop; the length check below tells a
      // complete reading from a cut one.
      if (count <= 0) break;
      crc = platform::Crc32(crc, std::span(buffer).first(static_cast<size_t>(count)));
      total += static_cast<uint64_t>(count);
    }
    ::close(fd);
    // A partial CRC-32 must not be kept, since the stream would put it into a header. Stopping, a
    // read error, a file that shrank and one that grew all fail this test.
    if (!stopping_ && total == entry.size) plan_.crcs->Keep(key, crc, read_at);
  }

  const CbzPlan& plan_;
  // Atomic because the destructor sets it without holding `mutex_` while the thread reads it.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards `passed_`
  std::condition_variable passed_changed_;
  size_t passed_ = 0;
  std::thread thread_;  // last: it starts once the rest is ready
};

CbzStream::CbzStream(const CbzPlan& plan, CbzPictureHook before_picture)
    : plan_(plan), before_picture_(std::move(before_picture)) {}

// `ahead_` is destroyed after this body and joins its thread then, so the plan must still be alive
// at that point.
CbzStream::~CbzStream() { CloseFile(); }

// Runs small steps until `out` is full or the archive ends. Each step serves the first source that
// has something: pending records, content held in memory, the open file, the next entry, then the
// directory. That order puts a header before its content although BeginEntry prepares both at
// once. An empty `out` answers 0 anywhere in the archive, so callers must pass room to tell the
// end apart.
Result<size_t> CbzStream::Read(std::span<uint8_t> out) {
  if (failure_) return platform::Fail(*failure_);
  // Started here rather than in the constructor, so a stream that is never read starts no thread.
  // It also guarantees that TakeCrc finds `ahead_` set whenever the plan has a PictureCrcs.
  if (plan_.crcs && !ahead_) ahead_ = std::make_unique<CrcsAhead>(plan_);
  size_t filled = 0;
  auto copy = [&](std::span<const uint8_t> from) {
    size_t count = std::min(from.size(), out.size() - filled);
    std::memcpy(out.data() + filled, from.data(), count);
    filled += count;
    return count;
  };
  // Answers whether to go on, not whether bytes were produced: opening an entry fills nothing in
  // `out` but leaves a header in `records_` for the next step.
  auto step = [&]() -> Result<bool> {
    if (records_taken_ < records_.size()) {
      records_taken_ += copy(std::span(records_).subspan(records_taken_));
      // Emptied once fully handed out, because the next header or the directory is appended to
      // this same buffer.
      if (records_taken_ == records_.size()) {
        records_.clear();
        records_taken_ = 0;
      }
    } else if (!held_.empty()) {
      held_ = held_.subspan(copy(held_));
    } else if (fd_ >= 0) {
      // Adds 0 when the picture ends; the file is closed by then, so the next step moves on to the
      // following entry.
      filled += TRY(ReadPicture(out.subspan(filled)));
    } else if (next_entry_ < plan_.entries.size()) {
      TRY(BeginEntry(next_entry_++));
    } else if (!directory_written_) {
      directory_written_ = true;
      TRY(zip_.AppendDirectory(records_));
    } else {
      return false;
    }
    return true;
  };
  while (filled < out.size()) {
    Result<bool> more = step();
    if (!more) {
      CloseFile();
      // Kept so that later calls fail the same way instead of resuming in the middle of an entry.
      // Bytes already copied during this call are not reported.
      failure_ = more.error();
      return std::unexpected(more.error());
    }
    if (!*more) break;
  }
  return filled;
}

// Leaves the header in `records_` and the content either in `held_` or in the open file `fd_`. It
// runs only when all three are used up, so nothing pending is overwritten.
Result<void> CbzStream::BeginEntry(size_t index) {
  const CbzEntry& entry = plan_.entries[index];
  if (!entry.is_picture()) {
    if (entry.content.size() != entry.size) return ChangedSize(entry.name);
    held_ = std::span(reinterpret_cast<const uint8_t*>(entry.content.data()), entry.size);
    return zip_.AppendLocalHeader({entry.name, entry.size, platform::Crc32(0, held_)}, records_);
  }
  if (before_picture_) before_picture_(entry);
  fd_ = ::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return SystemFailure("open", entry.source_path, errno);
  path_ = &entry.source_path;
  left_ = entry.size;
  // Clears what a large picture before this one left; otherwise ReadPicture would compare this
  // picture with that one's CRC-32.
  expected_crc_.reset();
  uint32_t crc = TRY(TakeCrc(index));
  return zip_.AppendLocalHeader({entry.name, entry.size, crc}, records_);
}

// When the CRC-32 is remembered, the file stays open at its start with `left_` at the full size,
// and ReadPicture sends it straight to the reader. Otherwise a picture of up to 16 MiB (16777216
// bytes) is read into memory once, and a larger one is read through here and again while being
// sent.
Result<uint32_t> CbzStream::TakeCrc(size_t index) {
  const CbzEntry& entry = plan_.entries[index];
  struct stat info;
  if (::fstat(fd_, &info) != 0) return SystemFailure("stat", entry.source_path, errno);
  if (static_cast<uint64_t>(info.st_size) != entry.size) return ChangedSize(entry.source_path);
  const PictureCrcs::Key key = PictureCrcs::KeyOf(info);
  if (plan_.crcs) {
    if (std::optional<uint32_t> known = plan_.crcs->Find(key)) return *known;
    // Waiting keeps both threads from reading the same file. The second lookup can still miss,
    // since the thread passes pictures it could not read; this stream then reads the file and
    // reports the error.
    ahead_->WaitPast(index);
    if (std::optional<uint32_t> known = plan_.crcs->Find(key)) return *known;
  }
  const int64_t read_at = NowNs();
  uint32_t crc = 0;
  if (entry.size <= kWholePicture) {
    // Reusing the buffer is allowed because `held_`, which may have pointed into it, is empty
    // before a new entry begins.
    picture_.resize(entry.size);
    for (size_t done = 0; done < picture_.size();) {
      ssize_t count = ReadFile(picture_.data() + done, picture_.size() - done);
      if (count < 0) return SystemFailure("read", entry.source_path, errno);
      if (count == 0) return ChangedSize(entry.source_path);
      done += static_cast<size_t>(count);
    }
    left_ = 0;
    // With `left_` at 0 this only probes for one more byte and closes the file. Afterwards `fd_`
    // is -1, so the steps take the content from `held_` alone.
    TRY(ReadPicture({}));  // the file must end there
    held_ = picture_;
    crc = platform::Crc32(0, held_);
  } else {
    picture_.resize(kChunkSize);
    for (uint64_t left = entry.size; left > 0;) {
      ssize_t count = ReadFile(picture_.data(), std::min<uint64_t>(left, picture_.size()));
      if (count < 0) return SystemFailure("read", entry.source_path, errno);
      if (count == 0) return ChangedSize(entry.source_path);
      crc = platform::Crc32(crc, std::span(picture_).first(static_cast<size_t>(count)));
      left -= static_cast<uint64_t>(count);
    }
    // Clearing alone keeps the memory; the shrink asks for its release, as the second reading goes
    // directly into the reader's buffer.
    picture_.clear();
    picture_.shrink_to_fit();
    // The second reading must start at byte 0 again, and this descriptor stands at the end of the
    // first.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return SystemFailure("seek", entry.source_path, errno);
    expected_crc_ = crc;
    running_crc_ = 0;
  }
  // The key comes from the examination made before the reading, and `read_at` from just before its
  // first byte.
  if (plan_.crcs) plan_.crcs->Keep(key, crc, read_at);
  return crc;
}

Result<size_t> CbzStream::ReadPicture(std::span<uint8_t> out) {
  if (left_ == 0) {
    uint8_t extra;
    ssize_t count = ReadFile(&extra, 1);
    if (count < 0) return SystemFailure("read", *path_, errno);
    // Closed before the checks, so the descriptor is released on each outcome below; `path_`
    // points into the plan and stays valid.
    CloseFile();
    if (count > 0) return ChangedSize(*path_);
    if (expected_crc_ && *expected_crc_ != running_crc_) {
      return platform::Failf(ErrorKind::kIo, "{}: changed while read", *path_);
    }
    return 0;
  }
  // Never asks for more than is planned: with 300 bytes left and 1 MiB of room it reads 300. A
  // shorter read is fine, as Read simply steps again.
  ssize_t count = ReadFile(out.data(), std::min<uint64_t>(left_, out.size()));
  if (count < 0) return SystemFailure("read", *path_, errno);
  // The header has already promised the planned size, so an early end cannot be made good and must
  // fail.
  if (count == 0) return ChangedSize(*path_);
  if (expected_crc_) {
    running_crc_ = platform::Crc32(running_crc_, out.first(static_cast<size_t>(count)));
  }
  left_ -= static_cast<uint64_t>(count);
  return static_cast<size_t>(count);
}

// Repeats a read interrupted by a signal; other errors come back as -1 with errno intact for the
// caller.
ssize_t CbzStream::ReadFile(uint8_t* into, size_t size) {
  ssize_t count;
  do {
    count = ::read(fd_, into, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// Resetting to -1 makes a second call harmless and tells Read that no picture is open.
void CbzStream::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Lays out the archive from names and sizes alone, without opening a file. Two entries with
// headers of 40 and 50 bytes and contents of 100 and 200 give the starts 0, 140 and 390, the last
// being the directory's.
CbzRandomAccess::CbzRandomAccess(const CbzPlan& plan) : plan_(plan), crcs_(plan.entries.size()) {
  starts_.reserve(plan.entries.size() + 1);
  uint64_t at = 0;
  for (const CbzEntry& entry : plan.entries) {
    starts_.push_back(at);
    at += platform::StoredZipRecords::LocalHeaderSize({entry.name, entry.size}) + entry.size;
  }
  starts_.push_back(at);
}

Result<size_t> CbzRandomAccess::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  // An offset at or past the archive's end makes `end` no greater than `offset`, so the loop does
  // not run and the answer is 0.
  const uint64_t end = std::min<uint64_t>(plan_.archive_size, offset + out.size());
  uint64_t at = offset;
  // Copies the part of a record that begins at `from_start` in the archive and overlaps the
  // request: with `at` 150 and a header starting at 140, its first 10 bytes are skipped.
  auto copy = [&](std::span<const uint8_t> from, uint64_t from_start) {
    const uint64_t skip = at - from_start;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(from.size() - skip, end - at));
    std::memcpy(out.data() + (at - offset), from.data() + skip, count);
    at += count;
  };
  while (at < end) {
    // Finds the last start not after `at`. With starts 0, 140 and 390, offset 139 gives entry 0,
    // 140 gives entry 1, and 390 gives 2, which equals the entry count and means the directory.
    const size_t index = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) -
                                             starts_.begin()) -
                         1;
    if (index == plan_.entries.size()) {
      if (directory_.empty()) {
        platform::StoredZipRecords records;
        std::vector<uint8_t> headers;
        for (size_t i = 0; i < plan_.entries.size(); ++i) {
          const CbzEntry& entry = plan_.entries[i];
          // Called for its effect on `records`, which must have seen each entry in order before it
          // can write the directory; the header bytes themselves are thrown away.
          TRY(records.AppendLocalHeader({entry.name, entry.size, TRY(Crc(i))}, headers));
          headers.clear();
        }
        TRY(records.AppendDirectory(directory_));
      }
      copy(directory_, starts_.back());
      continue;
    }
    const CbzEntry& entry = plan_.entries[index];
    // Counted back from the next entry's start: an entry spanning 140 to 390 with 200 bytes of
    // content has that content at 190.
    const uint64_t content_start = starts_[index + 1] - entry.size;
    if (at < content_start) {
      std::vector<uint8_t> header;
      platform::StoredZipRecords records;
      TRY(records.AppendLocalHeader({entry.name, entry.size, TRY(Crc(index))}, header));
      copy(header, starts_[index]);
      continue;
    }
    const uint64_t count = std::min(starts_[index + 1], end) - at;
    TRY(ReadContent(index, at - content_start,
                    out.subspan(static_cast<size_t>(at - offset), static_cast<size_t>(count))));
    at += count;
  }
  return offset >= end ? 0 : static_cast<size_t>(at - offset);
}

// Looks in this reader's own list, then in the plan's PictureCrcs, and reads the file last. The
// own list spares repeated readings even when the plan has no PictureCrcs. Only successes are
// stored, so a failed call can be tried again, unlike a failed CbzStream.
Result<uint32_t> CbzRandomAccess::Crc(size_t index) {
  if (crcs_[index]) return *crcs_[index];
  const CbzEntry& entry = plan_.entries[index];
  if (!entry.is_picture()) {
    if (entry.content.size() != entry.size) return ChangedSize(entry.name);
    crcs_[index] = platform::Crc32(
        0, std::span(reinterpret_cast<const uint8_t*>(entry.content.data()), entry.size));
    return *crcs_[index];
  }
  const std::string& path = entry.source_path;
  struct stat info;
  PlannedFile file = TRY(PlannedFile::Open(entry, info));
  const int fd = file.fd;
  const PictureCrcs::Key key = PictureCrcs::KeyOf(info);
  if (plan_.crcs) {
    if (std::optional<uint32_t> known = plan_.crcs->Find(key)) return *(crcs_[index] = *known);
  }
  const int64_t read_at = NowNs();
  std::vector<uint8_t> buffer(std::min<uint64_t>(entry.size, kChunkSize));
  uint32_t crc = 0;
  for (uint64_t left = entry.size; left > 0;) {
    ssize_t count = ::read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemFailure("read", path, errno);
    if (count == 0) return ChangedSize(path);
    crc = platform::Crc32(crc, std::span(buffer).first(static_cast<size_t>(count)));
    left -= static_cast<uint64_t>(count);
  }
  if (plan_.crcs) plan_.crcs->Keep(key, crc, read_at);
  return *(crcs_[index] = crc);
}

// The caller keeps `from` plus the length of `out` within the entry. Each call opens the file
// afresh, so the planned size is checked each time and no descriptor stays open between calls.
Result<void> CbzRandomAccess::ReadContent(size_t index, uint64_t from, std::span<uint8_t> out) {
  const CbzEntry& entry = plan_.entries[index];
  if (!entry.is_picture()) {
    if (entry.content.size() != entry.size) return ChangedSize(entry.name);
    std::memcpy(out.data(), entry.content.data() + from, out.size());
    return {};
  }
  const std::string& path = entry.source_path;
  struct stat info;
  PlannedFile file = TRY(PlannedFile::Open(entry, info));
  const int fd = file.fd;
  for (size_t done = 0; done < out.size();) {
    // pread names its position, so a short read continues at `from + done` without any seeking.
    ssize_t count =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemFailure("read", path, errno);
    if (count == 0) return ChangedSize(path);
    done += static_cast<size_t>(count);
  }
  return {};
}

}  // namespace tovaki
