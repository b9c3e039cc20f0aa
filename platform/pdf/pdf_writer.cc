/*
 * Writes a PDF front to back in one pass, noting each object's offset as it begins so that the
 * table at the end can point to it. Text goes through Append into a buffer that Flush empties;
 * picture bytes bypass Append, so the buffer has to be flushed before them and the offset advanced
 * by hand. A picture becomes an object at once and leaves a drawing command and a name on the open
 * page, which EndPage writes out when the next page starts or Finish runs. An output failure is
 * kept and blocks later public calls.
 */
#include "platform/pdf/pdf_writer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

#include "platform/image/image.h"

namespace platform::pdf {
namespace {

// Readers accept no page side longer than this many units; longer pages get a larger unit.
constexpr double kLongestSide = 14400;
// Text is written to the file in pieces of about this size.
constexpr size_t kFlushSize = 64 * 1024;
// Objects 1 and 2 are written last, once every page is known.
constexpr int kCatalogObject = 1;
constexpr int kPagesObject = 2;

// A PDF real: plain decimal notation (PDF has no exponents), at most four decimals.
std::string Number(double value) {
  // Four decimals are always printed, so stripping zeros stops at the point at the latest: 595
  // goes "595.0000", "595.", "595", and 100 keeps its own zeros. A tiny negative such as -0.00001
  // ends as "-0" and is turned into "0".
  std::string text = fmt::format("{:.4f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

// Missing files are told apart from other failures of the file system.
ErrorKind KindOf(int error) { return error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo; }

bool Positive(double value) { return std::isfinite(value) && value > 0; }

std::string ColourSpace(const JpegFrame& frame) {
  switch (frame.colour) {
    case JpegColour::kGrey:
      return "/DeviceGray";
    case JpegColour::kRgb:
      return "/DeviceRGB";
    case JpegColour::kCmyk:
      // The text also carries a second dictionary entry: the [1 0] pairs flip each of the four
      // inks, so a stored 255 decodes to 0.
      return frame.inverted_cmyk ? "/DeviceCMYK /Decode [1 0 1 0 1 0 1 0]" : "/DeviceCMYK";
  }
  return "/DeviceRGB";
}

// Closes `fd` when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<Writer> Writer::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Failf(KindOf(errno), "pdf: cannot create {}: {}", path, std::strerror(errno));
  }
  Writer writer(fd, path);
  // The comment of high bytes tells transfer programs that the file is binary.
  writer.Append("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  // With two slots held, the first BeginObject grows the list to 3 and hands out number 3.
  writer.starts_.resize(2);  // the catalog and the page tree come at the end
  return writer;
}

Writer::Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Writer::Writer(Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      buffer_(std::move(other.buffer_)),
      starts_(std::move(other.starts_)),
      pages_(std::move(other.pages_)),
      page_(std::move(other.page_)),
      needs_user_unit_(other.needs_user_unit_),
      finished_(other.finished_),
      failure_(std::move(other.failure_)) {}

// Closes the file this writer held, without flushing its buffer, before taking over the other's;
// the self-check keeps an assignment to itself from closing the file still in use.
Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
    starts_ = std::move(other.starts_);
    pages_ = std::move(other.pages_);
    page_ = std::move(other.page_);
    needs_user_unit_ = other.needs_user_unit_;
    finished_ = other.finished_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Writer::Usable() const {
  if (failure_) return Fail(*failure_);
  if (finished_) return Fail(ErrorKind::kInvalidInput, "pdf: document already finished");
  return {};
}

std::unexpected<Error> Writer::Failed(Error error) {
  if (!failure_) failure_ = std::move(error);
  return std::unexpected(*failure_);
}

int Writer::BeginObject() {
  starts_.push_back(offset_);
  int number = static_cast<int>(starts_.size());
  Append(fmt::format("{} 0 obj\n", number));
  return number;
}

void Writer::Append(std::string_view text) {
  buffer_.append(text);
  offset_ += text.size();
}

Result<void> Writer::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk; retrying it could
      // loop forever.
      int error = n < 0 ? errno : ENOSPC;
      return Failed(
          MakeError(ErrorKind::kIo, "pdf: cannot write {}: {}", path_, std::strerror(error)));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

Result<void> Writer::AddPage(PageSize size) {
  TRY(Usable());
  if (!Positive(size.width) || !Positive(size.height)) {
    return Failf(ErrorKind::kInvalidInput, "pdf: invalid page size {} x {}", size.width,
                 size.height);
  }
  // The size is checked first, so a refused size leaves the current page open.
  TRY(EndPage());
  Page page;
  page.size = size;
  double longest = std::max(size.width, size.height);
  if (longest > kLongestSide) {
    // The sides stay in points here and are divided by the unit when written. For 800 x 20000 the
    // unit is 20000 / 14400 = 1.3889, which makes the page 576 x 14400 units.
    page.user_unit = longest / kLongestSide;
    needs_user_unit_ = true;
  }
  page_ = std::move(page);
  return {};
}

Result<void> Writer::EndPage() {
  if (!page_) return {};
  Page page = std::move(*page_);
  page_.reset();
  int contents = 0;
  if (!page.content.empty()) {
    contents = BeginObject();
    Append(fmt::format("<< /Length {} >>\nstream\n", page.content.size()));
    Append(page.content);
    Append("\nendstream\nendobj\n");
  }
  int number = BeginObject();
  pages_.push_back(number);
  Append(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}]", kPagesObject,
                     Number(page.size.width / page.user_unit),
                     Number(page.size.height / page.user_unit)));
  if (page.user_unit != 1) Append(fmt::format(" /UserUnit {}", Number(page.user_unit)));
  Append(fmt::format(" /Resources << /XObject << {}>> >>", page.resources));
  if (contents != 0) Append(fmt::format(" /Contents {} 0 R", contents));
  Append(" >>\nendobj\n");
  if (buffer_.size() >= kFlushSize) TRY(Flush());
  return {};
}

Result<void> Writer::EmbedJpeg(const JpegFrame& frame, uint64_t length, double width, double height,
                               const std::function<Result<void>()>& copy) {
  int number = BeginObject();
  Append(
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} "
                  "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                  frame.width, frame.height, ColourSpace(frame), length));
  // The copy writes straight to the descriptor, so the buffered dictionary must reach the file
  // first; otherwise the picture would land ahead of its own heading.
  TRY(Flush());
  TRY(copy());
  // The picture bytes never passed through Append, so they are counted here. `length` must equal
  // what `copy` sent, or the /Length above and every later offset would be wrong.
  offset_ += length;
  Append("\nendstream\nendobj\n");

  // Both callers have made sure that a page is open. Names restart at Im0 on each page, as each
  // page has its own resources.
  Page& page = *page_;
  std::string name = fmt::format("Im{}", page.image_count++);
  page.resources += fmt::format("/{} {} 0 R ", name, number);
  // PDF measures upwards from the bottom edge: on an A4 page a 595 x 400 picture gets the vertical
  // offset 842 - 400 = 442. A picture taller than the page gets a negative one and runs off the
  // bottom.
  double unit = page.user_unit;
  // Image space is the unit square; the matrix scales it to the picture and puts its top edge at
  // the page's top edge.
  page.content +=
      fmt::format("q {} 0 0 {} 0 {} cm /{} Do Q\n", Number(width / unit), Number(height / unit),
                  Number((page.size.height - height) / unit), name);
  return {};
}

// Sends exactly `length` bytes, the number already promised in the dictionary, even if the file
// has grown since. Failures are recorded through Failed, since part of the stream may be in the
// output by then.
Result<void> Writer::CopyFile(int in_fd, const std::string& in_path, uint64_t length) {
  uint64_t done = 0;
  bool kernel_copy = true;
  std::vector<uint8_t> chunk;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 20));
    ssize_t n;
    if (kernel_copy) {
      off_t from = static_cast<off_t>(done);
      n = ::sendfile(fd_, in_fd, &from, want);
      // The fallback is taken only before the first byte; later the same errors count as failures.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        kernel_copy = false;  // an output that sendfile cannot write to
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Either side may have failed: a read error or a write error.
        return Failed(MakeError(ErrorKind::kIo, "pdf: cannot copy {} into {}: {}", in_path, path_,
                                std::strerror(errno)));
      }
    } else {
      chunk.resize(want);
      n = ::pread(in_fd, chunk.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Failed(
            MakeError(ErrorKind::kIo, "pdf: cannot read {}: {}", in_path, std::strerror(errno)));
      }
      // EmbedJpeg has flushed `buffer_`, so overwriting it loses nothing. Bypassing Append keeps
      // the bytes from being counted twice, as EmbedJpeg adds `length` itself.
      buffer_.assign(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(n));
      TRY(Flush());
    }
    if (n == 0)
      return Failed(MakeError(ErrorKind::kIo, "pdf: {} became shorter while it was read", in_path));
    done += static_cast<uint64_t>(n);
  }
  return {};
}

// The checks and the header parse come before EmbedJpeg writes anything, so a refused picture
// leaves the document usable and its error is not remembered.
Result<void> Writer::DrawJpegFile(const std::string& jpeg_path, double width, double height) {
  TRY(Usable());
  if (!page_) return Fail(ErrorKind::kInvalidInput, "pdf: no page to draw on");
  if (!Positive(width) || !Positive(height)) {
    return Failf(ErrorKind::kInvalidInput, "pdf: invalid picture size {} x {}", width, height);
  }
  int in_fd = ::open(jpeg_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0)
    return Failf(KindOf(errno), "pdf: cannot read {}: {}", jpeg_path, std::strerror(errno));
  FdCloser closer{in_fd};
  struct stat status {};
  if (::fstat(in_fd, &status) != 0) {
    return Failf(KindOf(errno), "pdf: cannot read {}: {}", jpeg_path, std::strerror(errno));
  }
  // st_size serves as the stream length, which holds only for a regular file; a directory can be
  // opened for reading too.
  if (!S_ISREG(status.st_mode))
    return Failf(ErrorKind::kInvalidInput, "pdf: cannot read {}: not a file", jpeg_path);
  ReadAt read = [&](uint64_t offset, std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::pread(in_fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return Failf(KindOf(errno), "pdf: cannot read {}: {}", jpeg_path, std::strerror(errno));
      }
    }
  };
  auto frame = ReadJpegFrame(read);
  if (!frame) {
    // A failed read already names the file; a fault of the image itself does not.
    if (frame.error().kind != ErrorKind::kInvalidInput) return Fail(frame.error());
    return Fail(frame.error().kind, fmt::format("pdf: {}: {}", jpeg_path, frame.error().message));
  }
  auto length = static_cast<uint64_t>(status.st_size);
  return EmbedJpeg(*frame, length, width, height,
                   [&] { return CopyFile(in_fd, jpeg_path, length); });
}

Result<void> Writer::DrawImage(const Image& image, double width, double height) {
  TRY(Usable());
  if (!page_) return Fail(ErrorKind::kInvalidInput, "pdf: no page to draw on");
  if (!Positive(width) || !Positive(height)) {
    return Failf(ErrorKind::kInvalidInput, "pdf: invalid picture size {} x {}", width, height);
  }
  std::vector<uint8_t> jpeg = TRY(EncodeJpeg(image, 75));
  ReadAt read = [&](uint64_t offset, std::span<uint8_t> out) -> Result<size_t> {
    // Past the end the subtraction below would wrap around; 0 tells the reader that the data is
    // over.
    if (offset >= jpeg.size()) return 0;
    size_t n = std::min<size_t>(out.size(), jpeg.size() - offset);
    std::memcpy(out.data(), jpeg.data() + offset, n);
    return n;
  };
  auto frame = ReadJpegFrame(read);
  if (!frame) {
    return Fail(frame.error().kind, fmt::format("pdf: encoded picture: {}", frame.error().message));
  }
  return EmbedJpeg(*frame, jpeg.size(), width, height, [&]() -> Result<void> {
    buffer_.assign(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    return Flush();
  });
}

Result<void> Writer::Finish() {
  TRY(Usable());
  TRY(EndPage());
  finished_ = true;

  starts_[kPagesObject - 1] = offset_;
  Append(fmt::format("{} 0 obj\n<< /Type /Pages /Count {} /Kids [", kPagesObject, pages_.size()));
  for (int page : pages_) {
    Append(fmt::format(" {} 0 R", page));
    if (buffer_.size() >= kFlushSize) TRY(Flush());
  }
  Append(" ] >>\nendobj\n");

  starts_[kCatalogObject - 1] = offset_;
  // Pages in units other than the point need version 1.6; the catalog may raise the header's.
  Append(fmt::format("{} 0 obj\n<< /Type /Catalog /Pages {} 0 R{} >>\nendobj\n", kCatalogObject,
                     kPagesObject, needs_user_unit_ ? " /Version /1.6" : ""));

  uint64_t xref = offset_;
  // The extra entry is object 0, the head of the free list: a document with one blank page has 3
  // objects and the heading "0 4".
  Append(fmt::format("xref\n0 {}\n0000000000 65535 f \n", starts_.size() + 1));
  // The format requires entries of exactly 20 bytes, which the padding and the space before the
  // line end provide. The file header takes 15 bytes, so object 3, the first one written, gets
  // "0000000015 00000 n".
  for (uint64_t start : starts_) {
    Append(fmt::format("{:010} 00000 n \n", start));
    if (buffer_.size() >= kFlushSize) TRY(Flush());
  }
  Append(fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                     starts_.size() + 1, kCatalogObject, xref));
  TRY(Flush());

  // The descriptor is given up before closing, so the destructor does not close it again even when
  // close reports a late write error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return Failed(
        MakeError(ErrorKind::kIo, "pdf: cannot close {}: {}", path_, std::strerror(errno)));
  }
  return {};
}

}  // namespace platform::pdf
