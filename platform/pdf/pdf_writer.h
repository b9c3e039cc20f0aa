// Writing PDF documents whose pages show pictures, streamed to the file as they are added.
//
// The writer is our own rather than libharu's: libharu keeps the whole document in memory until
// it saves (every embedded JPEG at once: 200 pictures of 430 KB took 88 MB and 0.3 s, 500 took
// 216 MB and 1.1 s) and refuses pages over 14,400 points, which a long-strip picture of
// 800 x 20,000 pixels passes. A picture document needs only a handful of object kinds, so this
// writer copies each JPEG file straight from its file into the output (in the kernel, without
// passing through our memory) and keeps only the offsets of the objects for the cross-reference
// table written at the end: its memory does not grow with the document's bytes, only by a few
// bytes per page (pdf_bench: 500 pictures of 300 KB in 0.09 s, 0.93 of the speed of `cat`, with no
// growth of the process's peak memory). Pages longer than 14,400 points get a /UserUnit, so readers
// show them at their true proportions and size.
//
// Pictures that are not JPEG files are encoded with the image facility's JPEG encoder, the one
// the rest of the program uses, rather than a second binding of libjpeg here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/image/pixels.h"
#include "platform/pdf/jpeg_frame.h"

namespace platform::pdf {

// A page size in points (1/72 inch).
struct PageSize {
  double width = 0;
  double height = 0;
};

// A4 portrait, the size of a page added without one.
inline constexpr PageSize kA4{595, 842};

// One PDF document being written to its file. Pages and the pictures on them are written as they
// are added; Finish() writes the closing tables. Every failure to write the file or read a
// picture is an error, and once the output has failed every later call answers that first error.
// A Writer destroyed before Finish() leaves an incomplete file behind (the caller writes under a
// temporary name and renames on success). One thread at a time.
class Writer {
 public:
  // Creates or replaces the file at `path` (permission 0600) and writes the file header. Fails
  // with "pdf: cannot create <path>: <reason>".
  static Result<Writer> Create(const std::string& path);

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Ends the current page, if any, and starts a new one of `size`. Fails with
  // "pdf: invalid page size <w> x <h>" unless both sides are positive and finite.
  Result<void> AddPage(PageSize size = kA4);

  // Places the JPEG file at `jpeg_path` with its top-left corner at the page's top-left corner,
  // drawn at `width` x `height` points, embedding the file's bytes unchanged. Greyscale, colour
  // and CMYK pictures, baseline or progressive, are embedded; others fail with
  // "pdf: <jpeg_path>: <reason>" (ReadJpegFrame's reasons), as does a file that cannot be read
  // ("pdf: cannot read <jpeg_path>: <reason>"). Fails with "pdf: no page to draw on" before the
  // first AddPage().
  Result<void> DrawJpegFile(const std::string& jpeg_path, double width, double height);

  // Places `image` as DrawJpegFile does, embedded as a JPEG of quality 75; the encoder's errors
  // ("jpeg: ...") are returned unchanged.
  Result<void> DrawImage(const Image& image, double width, double height);

  // Ends the last page, writes the page tree, the cross-reference table and the trailer, and
  // closes the file. Fails with "pdf: cannot write <path>: <reason>" or
  // "pdf: cannot close <path>: <reason>". Later calls fail with "pdf: document already finished".
  Result<void> Finish();

 private:
  struct Page {
    PageSize size;
    double user_unit = 1;   // points per unit of the page's own space
    std::string content;    // drawing operators
    std::string resources;  // the XObject names and references
    int image_count = 0;
  };

  Writer(int fd, std::string path);

  // Fails with the first error of the output, or when the document is finished.
  Result<void> Usable() const;
  // Numbers the next object and notes where it starts.
  int BeginObject();
  void Append(std::string_view text);
  Result<void> Flush();
  // Remembers an output failure; every later call answers it.
  std::unexpected<Error> Failed(Error error);
  // Writes the image XObject of a JPEG whose bytes `copy` sends to the file, and draws it.
  Result<void> EmbedJpeg(const JpegFrame& frame, uint64_t length, double width, double height,
                         const std::function<Result<void>()>& copy);
  Result<void> CopyFile(int in_fd, const std::string& in_path, uint64_t length);
  Result<void> EndPage();

  int fd_ = -1;
  std::string path_;
  uint64_t offset_ = 0;           // bytes written to the file, and buffered
  std::string buffer_;            // text not yet written
  std::vector<uint64_t> starts_;  // the offset of object n at index n - 1
  std::vector<int> pages_;        // page object numbers in order
  std::optional<Page> page_;
  bool needs_user_unit_ = false;
  bool finished_ = false;
  std::optional<Error> failure_;
};

}  // namespace platform::pdf
