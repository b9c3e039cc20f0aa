// WebP pictures over libwebp; animations over libwebpdemux, which composes each frame onto the
// canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "platform/image/image_decoders.h"

namespace platform::image_internal {
namespace {

// Running out of memory is kUnavailable because the file itself may be fine; every other status
// blames the input. A status without a case of its own keeps its number in the message.
Error WebpError(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return Error{ErrorKind::kInvalidInput, "webp: data ends before the image does"};
    case VP8_STATUS_BITSTREAM_ERROR:
      return Error{ErrorKind::kInvalidInput, "webp: corrupt image data"};
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return Error{ErrorKind::kInvalidInput, "webp: unsupported feature"};
    case VP8_STATUS_OUT_OF_MEMORY:
      return Error{ErrorKind::kUnavailable, "webp: out of memory"};
    default:
      return MakeError(ErrorKind::kInvalidInput, "webp: decoding failed (status {})",
                       static_cast<int>(status));
  }
}

// Expects the size that WebPGetFeatures read from these same bytes, because the pixel buffer is
// allocated from it before libwebp decodes anything.
Result<Image> DecodeStill(std::span<const uint8_t> bytes, int width, int height) {
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return Fail(ErrorKind::kUnavailable, "webp: cannot start the decoder");
  config.output.colorspace = MODE_RGBA;
  // With external memory libwebp writes straight into `image.rgba`, so the vector must not be
  // resized before WebPDecode returns. The stride counts bytes, not pixels: a picture 100 wide has
  // rows of 400.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.rgba.data();
  config.output.u.RGBA.stride = width * 4;
  config.output.u.RGBA.size = image.rgba.size();
  VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Runs ahead of the status check so that success and failure both pass through it. The pixels
  // stay with the vector, since the buffer was declared external.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Fail(WebpError(status));
  return image;
}

struct DemuxerDeleter {
  void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Decodes the animation to its end but hands out the first composed frame alone. With kDiscard the
// result carries the canvas size and an empty `rgba`.
Result<Image> DecodeAnimation(std::span<const uint8_t> bytes, Pixels pixels) {
  WebPData data{bytes.data(), bytes.size()};
  // The animation decoder only says that it failed; the demuxer tells a cut file from a broken one.
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  std::unique_ptr<WebPDemuxer, DemuxerDeleter> demuxer(WebPDemuxPartial(&data, &state));
  if (!demuxer || state == WEBP_DEMUX_PARSE_ERROR)
    return Fail(ErrorKind::kInvalidInput, "webp: corrupt animation");
  // The partial demuxer accepts incomplete input, so a state short of done, such as a parsed
  // header with frames still to come, means the bytes ran out.
  if (state != WEBP_DEMUX_DONE)
    return Fail(ErrorKind::kInvalidInput, "webp: data ends before the image does");
  // Only the state was wanted; the animation decoder below parses `data` again for itself.
  demuxer.reset();

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options))
    return Fail(ErrorKind::kUnavailable, "webp: cannot start the decoder");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
    return Fail(ErrorKind::kInvalidInput, "webp: corrupt animation");
  }
  // The size of the frames handed out, from the same header field the caller checked.
  Image canvas{static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), {}};
  bool first = true;
  // Later frames are decoded although their pixels are dropped, so damage in the fifth frame still
  // fails the picture.
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
      return Fail(ErrorKind::kInvalidInput, "webp: corrupt image data");
    }
    // `frame` points into the decoder's own canvas, which the next call may overwrite, so the
    // pixels are copied out at once.
    if (first && pixels == Pixels::kKeep) {
      canvas.rgba.assign(frame, frame + static_cast<size_t>(canvas.width) * canvas.height * 4);
    }
    first = false;
  }
  // Still set only when the loop body never ran, that is, when the animation holds no frame.
  if (first) return Fail(ErrorKind::kInvalidInput, "webp: no image");
  return canvas;
}

}  // namespace

// Reads the header features alone, so success says nothing about whether the pixel data is intact.
Result<ImageInfo> ReadWebpInfo(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(WebpError(status));
  return ImageInfo{"webp", features.width, features.height};
}

// The header comes first because it supplies the size to check and tells an animation from a
// still, which take different decoders.
Result<Image> DecodeWebpPicture(std::span<const uint8_t> bytes, Pixels pixels) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(WebpError(status));
  // For an animation these are the canvas's, which the animation decoder allocates twice over.
  TRY(CheckPixelCount("webp", features.width, features.height));
  if (features.has_animation) {
    return DecodeAnimation(bytes, pixels);
  }
  Image image = TRY(DecodeStill(bytes, features.width, features.height));
  // A still is decoded in full even for kDiscard, as that is how damage shows; the pixels are
  // dropped afterwards.
  if (pixels == Pixels::kDiscard) image.rgba = {};
  return image;
}

}  // namespace platform::image_internal
