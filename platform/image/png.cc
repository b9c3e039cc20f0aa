/*
 * Decodes PNG data to RGBA with libspng, from memory or from a file. The file variant only
 * collects the bytes and hands them to the memory variant, so both share the same checks and
 * messages. Decoding goes in a fixed order: attach the buffer, read the header, check the size,
 * and only then allocate and decode. Each call makes its own context, so calls share no state.
 */
#include "platform/image/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <spng.h>

namespace platform {
namespace {

// Comic strips can be very tall, but a header claiming more than this is broken or hostile, and
// allocating for it would take the process down instead of failing one image.
constexpr size_t kMaxDecodedBytes = size_t{1} << 30;

struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// libspng has separate codes for a source that runs dry and for an unexpected end of the stream;
// both mean a cut file here and get one message.
Error DecodeError(int code) {
  switch (code) {
    case SPNG_ESIGNATURE:
      return Error{ErrorKind::kInvalidInput, "png: not a PNG image"};
    case SPNG_IO_EOF:
    case SPNG_EOF:
      return Error{ErrorKind::kInvalidInput, "png: data ends before the image does"};
    default:
      return MakeError(ErrorKind::kInvalidInput, "png: {}", spng_strerror(code));
  }
}

}  // namespace

Result<Image> DecodePng(std::span<const uint8_t> data) {
  if (data.empty()) return Fail(ErrorKind::kInvalidInput, "png: no data");
  Context context(spng_ctx_new(0));
  if (!context) return Fail(ErrorKind::kUnavailable, "png: out of memory");
  // The context keeps a pointer to `data` and does not copy it, so the bytes must outlive the
  // context.
  if (int code = spng_set_png_buffer(context.get(), data.data(), data.size())) {
    return Fail(DecodeError(code));
  }
  spng_ihdr header;
  if (int code = spng_get_ihdr(context.get(), &header)) return Fail(DecodeError(code));
  // The product is formed in 64 bits, so large header values cannot wrap past the limit.
  // 16384x16384 comes to exactly 1 GiB and passes; one more row fails. Passing also means both
  // sides fit the int casts below.
  if (uint64_t{header.width} * header.height * 4 > kMaxDecodedBytes) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "png: image too large ({}x{})", header.width,
                          header.height));
  }
  size_t size = 0;
  if (int code = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size)) {
    return Fail(DecodeError(code));
  }
  Image image{static_cast<int>(header.width), static_cast<int>(header.height),
              std::vector<uint8_t>(size)};
  if (int code = spng_decode_image(context.get(), image.rgba.data(), size, SPNG_FMT_RGBA8,
                                   SPNG_DECODE_TRNS)) {
    return Fail(DecodeError(code));
  }
  return image;
}

Result<Image> DecodePngFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return Fail(MakeError(ErrorKind::kIo, "png: cannot read {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> bytes;
  uint8_t buffer[64 * 1024];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  // fread returns 0 both at the end of the file and on an error, so the loop's exit alone does not
  // show that the file was read whole.
  if (std::ferror(file.get())) {
    return Fail(MakeError(ErrorKind::kIo, "png: cannot read {}: {}", path, std::strerror(errno)));
  }
  return DecodePng(bytes);
}

}  // namespace platform
