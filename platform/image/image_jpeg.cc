// JPEG decoding over libjpeg and encoding over TurboJPEG.
//
// Decoding uses libjpeg's own interface because a file must fail when its data is damaged yet
// pass with the harmless warnings many real files raise, and only libjpeg's message hook tells
// the two apart: TurboJPEG keeps the last message alone and reports any run that had a warning
// as a warning, even when a fatal error followed.
#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first, and jerror.h needs jpeglib.h's version.
#include <jpeglib.h>

#include <jerror.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/image/image.h"
#include "platform/image/image_decoders.h"

namespace platform {
namespace {

// Progressive files can be built with thousands of tiny scans that take minutes to decode;
// real encoders write about ten.
constexpr int kMaxScans = 500;

// libjpeg's own allocations (the coefficient store of a progressive file) beyond the pixels.
constexpr long kMaxDecoderMemory = long{1} << 30;

struct ErrorManager {
  jpeg_error_mgr base;  // first, so that libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

[[noreturn]] void Abandon(j_common_ptr info, const char* text) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  std::snprintf(errors->message, sizeof errors->message, "%s", text);
  std::longjmp(errors->jump, 1);
}

[[noreturn]] void OnError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  std::snprintf(errors->message, sizeof errors->message, "jpeg: %s", text);
  std::longjmp(errors->jump, 1);
}

// libjpeg fills missing or undecodable data with grey and carries on with a warning; such a file
// is damaged. The other warnings (stray bytes before a marker, odd progression, unknown JFIF
// versions, bad ICC markers) are common in files that display fine.
void OnMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
      Abandon(info, "jpeg: data ends before the image does");
    // A cut file raises the end-of-file warning first; a marker inside a scan without it means
    // the scan itself is broken.
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      Abandon(info, "jpeg: corrupt image data");
    default:
      break;
  }
}

void OnProgress(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) {
    Abandon(info, "jpeg: too many scans");
  }
}

struct Decoder {
  Decoder() {
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = OnMessage;
    progress.progress_monitor = OnProgress;
    jpeg_create_decompress(&info);
    info.progress = &progress;
    info.mem->max_memory_to_use = kMaxDecoderMemory;
  }
  ~Decoder() { jpeg_destroy_decompress(&info); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  jpeg_decompress_struct info{};
  ErrorManager errors{};
  jpeg_progress_mgr progress{};
};

enum class Outcome { kDone, kFailed, kTooLarge };

bool IsCmyk(J_COLOR_SPACE space) { return space == JCS_CMYK || space == JCS_YCCK; }

// The libjpeg calls, kept apart so that no object with a destructor lives in the frame that
// libjpeg's errors jump back into. On kDone, `image` holds the size and, with `keep`, the pixels
// (CMYK samples for CMYK files); `row` is scratch for the rows nobody keeps.
// With `min_width` > 0 and pixels kept, the picture is decoded at the smallest of libjpeg's
// scales n/8 that leaves it at least `min_width` wide (whole when it is not wider); `image` then
// holds the decoded size, `full` the picture's own.
Outcome RunDecoder(Decoder& decoder, std::span<const uint8_t> bytes, image_internal::Pixels pixels,
                   int min_width, Image& image, ImageInfo& full, std::vector<uint8_t>& row) {
  jpeg_decompress_struct& info = decoder.info;
  if (setjmp(decoder.errors.jump)) return Outcome::kFailed;
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  image.width = full.width = static_cast<int>(info.image_width);
  image.height = full.height = static_cast<int>(info.image_height);
  if (uint64_t{info.image_width} * info.image_height > image_internal::kMaxPixels) {
    return Outcome::kTooLarge;
  }
  bool keep = pixels == image_internal::Pixels::kKeep;
  if (keep && min_width > 0 && JDIMENSION(min_width) < info.image_width) {
    // The inverse DCT at a smaller size does the bulk of the shrinking for almost nothing.
    info.scale_denom = 8;
    info.scale_num = 1;
    while (info.scale_num < 8 &&
           (uint64_t{info.image_width} * info.scale_num + 7) / 8 < uint64_t(min_width)) {
      ++info.scale_num;
    }
  }
  if (IsCmyk(info.jpeg_color_space)) {
    info.out_color_space = JCS_CMYK;
  } else if (keep) {
    info.out_color_space = JCS_EXT_RGBA;
  } else if (info.num_components == 1 || info.num_components == 3) {
    // Grey output still reads every scan of every component, so damage anywhere is found, but
    // skips chroma transforms and colour conversion nobody will look at.
    info.out_color_space = JCS_GRAYSCALE;
  }
  if (!keep) {
    // Every coefficient of every block is still entropy-decoded (that is where damage shows),
    // but each block is reduced to one sample instead of being fully transformed.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(&info);
  size_t row_size = size_t{info.output_width} * info.output_components;
  if (keep) {
    image.width = static_cast<int>(info.output_width);
    image.height = static_cast<int>(info.output_height);
    image.rgba.resize(row_size * info.output_height);
  } else {
    row.resize(row_size);
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW target = keep ? &image.rgba[row_size * info.output_scanline] : row.data();
    jpeg_read_scanlines(&info, &target, 1);
  }
  jpeg_finish_decompress(&info);
  return Outcome::kDone;
}

// Reads the header alone into `full`; kept apart from objects with destructors as RunDecoder is.
bool RunHeaderReader(Decoder& decoder, std::span<const uint8_t> bytes, ImageInfo& full) {
  jpeg_decompress_struct& info = decoder.info;
  if (setjmp(decoder.errors.jump)) return false;
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  full.width = static_cast<int>(info.image_width);
  full.height = static_cast<int>(info.image_height);
  return true;
}

// Adobe applications, and the decoders that display their files, store CMYK JPEG samples
// inverted (255 is no ink), so each channel times the key gives the colour directly.
void InvertedCmykToRgba(std::vector<uint8_t>& pixels) {
  for (size_t i = 0; i < pixels.size(); i += 4) {
    unsigned key = pixels[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      pixels[i + c] = static_cast<uint8_t>((pixels[i + c] * key + 127) / 255);
    }
    pixels[i + 3] = 255;
  }
}

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// TurboJPEG prefixes its own messages with the function that failed ("tjCompress2(): ...");
// the function means nothing to a user, the rest does.
std::string_view WithoutFunctionName(std::string_view message) {
  size_t end = message.find("(): ");
  return end == std::string_view::npos ? message : message.substr(end + 4);
}

}  // namespace

namespace {

using image_internal::Pixels;

Result<Image> Decode(std::span<const uint8_t> bytes, Pixels pixels, int min_width,
                     int& full_width) {
  Decoder decoder;

  Image image;
  ImageInfo full;
  std::vector<uint8_t> row;
  Outcome outcome = RunDecoder(decoder, bytes, pixels, min_width, image, full, row);
  full_width = full.width;
  switch (outcome) {
    case Outcome::kFailed:
      return Fail(ErrorKind::kInvalidInput, decoder.errors.message);
    case Outcome::kTooLarge:
      return Failf(ErrorKind::kInvalidInput, "jpeg: image too large ({}x{})", full.width,
                   full.height);
    case Outcome::kDone:
      break;
  }
  if (pixels == Pixels::kKeep && IsCmyk(decoder.info.jpeg_color_space)) {
    InvertedCmykToRgba(image.rgba);
  }
  return image;
}

}  // namespace

namespace image_internal {

Result<Image> DecodeJpegPicture(std::span<const uint8_t> bytes, Pixels pixels) {
  int full_width = 0;
  return Decode(bytes, pixels, 0, full_width);
}

Result<ImageInfo> ReadJpegInfo(std::span<const uint8_t> bytes) {
  Decoder decoder;
  ImageInfo info{"jpeg", 0, 0};
  if (!RunHeaderReader(decoder, bytes, info)) {
    return Fail(ErrorKind::kInvalidInput, decoder.errors.message);
  }
  return info;
}

Result<Image> DecodeJpegScaled(std::span<const uint8_t> bytes, int min_width, int& full_width) {
  return Decode(bytes, Pixels::kKeep, min_width, full_width);
}

}  // namespace image_internal

Result<std::vector<uint8_t>> EncodeJpeg(const Image& image, int quality) {
  if (quality < 1 || quality > 100) {
    return Failf(ErrorKind::kInvalidInput, "jpeg: quality {} is not between 1 and 100", quality);
  }
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Failf(ErrorKind::kInvalidInput, "jpeg: invalid image ({}x{}, {} bytes)", image.width,
                 image.height, image.rgba.size());
  }
  const uint8_t* pixels = image.rgba.data();
  int format = TJPF_RGBA;
  std::vector<uint8_t> weighted;
  bool opaque = true;
  for (size_t i = 3; i < image.rgba.size() && opaque; i += 4) opaque = image.rgba[i] == 255;
  if (!opaque) {
    weighted.resize(image.rgba.size() / 4 * 3);
    for (size_t i = 0, j = 0; i < image.rgba.size(); i += 4, j += 3) {
      unsigned alpha = image.rgba[i + 3];
      for (size_t c = 0; c < 3; ++c) {
        weighted[j + c] = static_cast<uint8_t>((image.rgba[i + c] * alpha + 127) / 255);
      }
    }
    pixels = weighted.data();
    format = TJPF_RGB;
  }
  std::unique_ptr<void, TurboJpegDeleter> handle(tjInitCompress());
  if (!handle) return Fail(ErrorKind::kUnavailable, "jpeg: cannot start the encoder");
  // Halving the chroma resolution is invisible at ordinary qualities; whoever asks for a very
  // high one wants the colour edges kept too.
  int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), pixels, image.width, 0, image.height, format, &out, &size,
                  subsampling, quality, 0) != 0) {
    Error error = MakeError(ErrorKind::kInvalidInput, "jpeg: {}",
                            WithoutFunctionName(tjGetErrorStr2(handle.get())));
    tjFree(out);
    return Fail(std::move(error));
  }
  std::vector<uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace platform
