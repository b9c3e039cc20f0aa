#include "tovaki/cbz_comic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/archive/zip_size.h"
#include "platform/archive/zip_writer.h"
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

constexpr std::string_view kComicInfoName = "ComicInfo.xml";
// Pictures are copied through one buffer of this size.
constexpr size_t kChunkSize = 256 * 1024;

std::unexpected<platform::Error> SystemFailure(std::string_view operation, const std::string& path,
                                               int error) {
  return platform::Failf(ErrorKind::kIo, "{} {}: {}", operation, path,
                         std::generic_category().message(error));
}

// The texts of a JSON array of strings joined by ", "; a column that does not hold one gives
// empty text.
std::string JoinedList(const std::string& json_array) {
  auto items =
      platform::ParseJson<std::vector<std::string>>(json_array, platform::JsonMode::kService);
  if (!items) return {};
  std::string joined;
  for (const std::string& item : *items) {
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
  if (entry.width <= 0 || entry.height <= 0) {
    entry.width = info->width;
    entry.height = info->height;
  }
}

}  // namespace

// Writes a plan's archive into a sink one piece at a time: a local header with "ComicInfo.xml"
// or with the first chunk of a picture, a further chunk of a picture, or the central directory.
class cbz_internal::ArchivePump {
 public:
  ArchivePump(const CbzPlan& plan, platform::ByteSink& out, CbzPictureHook before_picture)
      : plan_(plan), writer_(out), before_picture_(std::move(before_picture)) {}
  ~ArchivePump() { CloseFile(); }
  ArchivePump(const ArchivePump&) = delete;
  ArchivePump& operator=(const ArchivePump&) = delete;

  // Writes the next piece; false once the whole archive is written.
  Result<bool> Step() {
    if (fd_ >= 0) {
      TRY(CopyChunk());
      return true;
    }
    if (next_ < plan_.entries.size()) {
      TRY(BeginEntry(plan_.entries[next_++]));
      return true;
    }
    if (closed_) return false;
    closed_ = true;
    TRY(writer_.Close());
    return true;
  }

 private:
  Result<void> BeginEntry(const CbzEntry& entry) {
    if (entry.is_picture() && before_picture_) before_picture_(entry);
    entry_ = TRY(writer_.Begin(entry.name, platform::Compression::Stored(), entry.size));
    if (!entry.is_picture()) {
      if (entry.content.size() != entry.size) return ChangedSize(entry.name);
      return entry_->Write(entry.content);
    }
    fd_ = ::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return SystemFailure("open", entry.source_path, errno);
    path_ = &entry.source_path;
    left_ = entry.size;
    return CopyChunk();
  }

  // Copies the next chunk of the open picture; at its planned end, makes sure the file ends too.
  Result<void> CopyChunk() {
    if (left_ == 0) {
      uint8_t extra;
      ssize_t count = ReadFile(&extra, 1);
      if (count < 0) return SystemFailure("read", *path_, errno);
      CloseFile();
      if (count > 0) return ChangedSize(*path_);
      return {};
    }
    buffer_.resize(kChunkSize);
    ssize_t count = ReadFile(buffer_.data(), std::min<uint64_t>(left_, buffer_.size()));
    if (count < 0) return SystemFailure("read", *path_, errno);
    if (count == 0) return ChangedSize(*path_);
    left_ -= static_cast<uint64_t>(count);
    return entry_->Write(std::span(buffer_).first(static_cast<size_t>(count)));
  }

  ssize_t ReadFile(uint8_t* into, size_t size) {
    ssize_t count;
    do {
      count = ::read(fd_, into, size);
    } while (count < 0 && errno == EINTR);
    return count;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static std::unexpected<platform::Error> ChangedSize(const std::string& what) {
    return platform::Failf(ErrorKind::kIo, "{}: changed size since planned", what);
  }

  const CbzPlan& plan_;
  platform::ZipWriter writer_;
  CbzPictureHook before_picture_;
  size_t next_ = 0;
  platform::ByteSink* entry_ = nullptr;
  int fd_ = -1;
  const std::string* path_ = nullptr;
  uint64_t left_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> buffer_;
};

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
  return PlanComicCbz(app.comic_center(), app.folders().download, comic_id);
}

Result<CbzPlan> PlanComicCbz(comic_center::Store& store, const std::string& download_folder,
                             std::string_view comic_id) {
  CbzPlan plan;
  plan.comic = TRY(LookUpExportComic(store, comic_id, Finished::kRequired));
  std::vector<CbzEntry> pictures;
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(store, plan.comic.id));
  for (const auto& episode : episodes) {
    auto listed = TRY(comic_center::ListDownloadPictureByEpId(store, episode.id));
    for (const auto& picture : listed) {
      auto path = JoinInside(download_folder, {picture.local_path});
      if (!path) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe picture path : {}",
                               picture.local_path);
      }
      struct stat info;
      if (::stat(path->c_str(), &info) != 0) return SystemFailure("stat", *path, errno);
      if (!S_ISREG(info.st_mode)) return SystemFailure("stat", *path, EINVAL);
      CbzEntry& entry = pictures.emplace_back();
      entry.source_path = *std::move(path);
      entry.size = static_cast<uint64_t>(info.st_size);
      entry.ep_order = episode.ep_order;
      entry.rank_in_ep = picture.rank_in_ep;
      entry.format = picture.format;
      entry.width = picture.width;
      entry.height = picture.height;
      if (entry.format.empty() || entry.width <= 0 || entry.height <= 0) CompleteFromFile(entry);
      entry.name = CbzPictureName(entry.ep_order, entry.rank_in_ep, entry.format);
    }
  }
  std::vector<ComicInfoPage> pages;
  pages.reserve(pictures.size());
  for (const CbzEntry& picture : pictures) {
    pages.push_back({picture.size, picture.width, picture.height});
  }
  CbzEntry& info = plan.entries.emplace_back();
  info.name = std::string(kComicInfoName);
  info.content = ComicInfoXml(plan.comic, pages);
  info.size = info.content.size();
  plan.entries.insert(plan.entries.end(), std::make_move_iterator(pictures.begin()),
                      std::make_move_iterator(pictures.end()));
  std::vector<platform::StoredEntrySize> sizes;
  sizes.reserve(plan.entries.size());
  for (const CbzEntry& entry : plan.entries) sizes.push_back({entry.name, entry.size});
  plan.archive_size = platform::StoredZipSize(sizes);
  return plan;
}

Result<void> WriteComicCbz(const CbzPlan& plan, platform::ByteSink& out,
                           const CbzPictureHook& before_picture) {
  cbz_internal::ArchivePump pump(plan, out, before_picture);
  while (TRY(pump.Step())) {
  }
  return {};
}

// Collects what the pump writes until the reader takes it.
class CbzStream::PendingSink final : public platform::ByteSink {
 public:
  Result<> Write(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  using ByteSink::Write;

  bool empty() const { return taken_ == bytes_.size(); }
  size_t Take(std::span<uint8_t> out) {
    size_t count = std::min(out.size(), bytes_.size() - taken_);
    if (count == 0) return 0;
    std::memcpy(out.data(), bytes_.data() + taken_, count);
    taken_ += count;
    if (taken_ == bytes_.size()) {
      bytes_.clear();
      taken_ = 0;
    }
    return count;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t taken_ = 0;
};

CbzStream::CbzStream(const CbzPlan& plan, CbzPictureHook before_picture)
    : pending_(std::make_unique<PendingSink>()),
      pump_(std::make_unique<cbz_internal::ArchivePump>(plan, *pending_,
                                                        std::move(before_picture))) {}

CbzStream::~CbzStream() = default;

Result<size_t> CbzStream::Read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  while (pending_->empty() && !finished_) {
    if (!TRY(pump_->Step())) finished_ = true;
  }
  return pending_->Take(out);
}

}  // namespace tovaki
