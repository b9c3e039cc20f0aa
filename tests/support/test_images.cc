/*
 * Produces encoded images in the variants a decoder has to cope with, from a synthetic picture.
 * TestPicture paints it; the JPEG, PNG, GIF and WebP functions convert its RGBA pixels to the
 * layout each variant needs and run the matching encoder library, collecting the result in a
 * vector. Nothing random or time-based goes in, so equal arguments give the encoders equal input.
 * There is no error return: a failed library call that is checked ends the process through Die.
 * JpegQualityForSize and TestJpegPages build on TestJpeg to reach a wanted file size.
 */
#include "tests/support/test_images.h"

#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tovaki::testing {
namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "test images: %s\n", message.c_str());
  std::abort();
}

void CheckSize(int width, int height) {
  if (width < 1 || height < 1) Die("sizes must be at least 1x1");
}

// A small deterministic generator, so that the same arguments always give the same bytes.
class Grain {
 public:
  // Xorshift never leaves a state of zero, so the lowest bit is set; seeds 2 and 3 therefore give
  // the same sequence.
  explicit Grain(uint32_t seed) : state_(seed | 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

std::vector<uint8_t> RgbaToRgb(const platform::Image& picture) {
  std::vector<uint8_t> rgb(picture.rgba.size() / 4 * 3);
  for (size_t i = 0, j = 0; i < picture.rgba.size(); i += 4, j += 3) {
    std::memcpy(&rgb[j], &picture.rgba[i], 3);
  }
  return rgb;
}

std::vector<uint8_t> RgbaToGrey(const platform::Image& picture) {
  std::vector<uint8_t> grey(picture.rgba.size() / 4);
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = &picture.rgba[i * 4];
    // The weights add up to 256, which the shift divides out again, so white stays 255.
    grey[i] = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
  }
  return grey;
}

// --- JPEG -----------------------------------------------------------------------------------

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

std::vector<uint8_t> CompressJpeg(const uint8_t* pixels, int width, int height, int pixel_format,
                                  int subsampling, int quality, int flags) {
  std::unique_ptr<void, TurboJpegDeleter> handle(tjInitCompress());
  if (!handle) Die("tjInitCompress failed");
  // Left null so that TurboJPEG allocates the buffer, which is why tjFree and not free releases
  // it. The 0 passed for the pitch means rows without padding.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(handle.get(), pixels, width, 0, height, pixel_format, &out, &out_size,
                  subsampling, quality, flags) != 0) {
    Die(std::string("tjCompress2: ") + tjGetErrorStr2(handle.get()));
  }
  std::vector<uint8_t> bytes(out, out + out_size);
  tjFree(out);
  return bytes;
}

// --- PNG ------------------------------------------------------------------------------------

struct SpngDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

void CheckSpng(int code, const char* what) {
  if (code != 0) Die(std::string(what) + ": " + spng_strerror(code));
}

// The index of a colour in a 6x6x6 cube palette: channel step floor(v * 6 / 256).
uint8_t CubeIndex(const uint8_t* p) {
  // Each channel falls into a step from 0 to 5: (255, 128, 0) gives 5 * 36 + 3 * 6 + 0 = 198, and
  // the highest index is 215.
  return static_cast<uint8_t>((p[0] * 6 / 256) * 36 + (p[1] * 6 / 256) * 6 + (p[2] * 6 / 256));
}

// Cube indices, with four translucent entries after the cube for translucent pixels when
// `translucent` says so (PNG palettes carry alpha, GIF ones do not).
enum class Translucency { kIgnore, kKeep };
std::vector<uint8_t> ToPaletteIndices(const platform::Image& picture, Translucency translucency) {
  std::vector<uint8_t> indices(static_cast<size_t>(picture.width) * picture.height);
  for (size_t i = 0; i < indices.size(); ++i) {
    const uint8_t* p = &picture.rgba[i * 4];
    bool translucent = translucency == Translucency::kKeep && p[3] < 128;
    // The top two bits of red choose one of the entries 216 to 219, which have to match the
    // translucent entries TestPng puts in its palette; red 200 gives 219.
    indices[i] = translucent ? static_cast<uint8_t>(216 + (p[0] >> 6)) : CubeIndex(p);
  }
  return indices;
}

// --- GIF ------------------------------------------------------------------------------------

int AppendToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  // giflib takes a count other than `length` as a failed write.
  return length;
}

void CheckGif(int result, GifFileType* gif, const char* what) {
  if (result != GIF_OK) Die(std::string(what) + ": " + GifErrorString(gif->Error));
}

struct ColorMapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapDeleter>;

// A 256-colour palette: a 6x6x6 cube shifted by `shift` so that local palettes differ from the
// global one, and the rest grey.
ColorMap MakePalette(int shift) {
  ColorMap map(GifMakeMapObject(256, nullptr));
  for (int i = 0; i < 256; ++i) {
    GifColorType& color = map->Colors[i];
    if (i < 216) {
      // Clamping matters once shift is not 0: with 20, index 0 has a blue of -20, raised to 0, and
      // index 215 a red of 275, cut to 255.
      color.Red = Clamp((i / 36) * 51 + shift);
      color.Green = Clamp((i / 6 % 6) * 51);
      color.Blue = Clamp((i % 6) * 51 - shift);
    } else {
      color.Red = color.Green = color.Blue = static_cast<GifByteType>((i - 216) * 6);
    }
  }
  return map;
}

// The order in which a frame's rows are stored: top to bottom, or for an interlaced frame every
// 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd from 1.
std::vector<int> GifRowOrder(int height, bool interlaced) {
  std::vector<int> rows;
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  // Each row comes up once: for a height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  }
  return rows;
}

// The block governs the next image written, so it goes before PutFrame. Frames stay on the canvas
// after their time, and a later one is drawn over them.
void PutGraphicsControl(GifFileType* gif, int delay_centiseconds, int transparent_index) {
  GraphicsControlBlock block{};
  block.DisposalMode = DISPOSE_DO_NOT;
  block.DelayTime = delay_centiseconds;
  block.TransparentColor = transparent_index;
  GifByteType extension[4];
  size_t length = EGifGCBToExtension(&block, extension);
  CheckGif(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), gif,
           "EGifPutExtension");
}

void PutLoopForever(GifFileType* gif) {
  CheckGif(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), gif, "EGifPutExtensionLeader");
  CheckGif(EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0"), gif, "EGifPutExtensionBlock");
  // Sub-block 1 followed by a 16-bit loop count, low byte first; a count of 0 means without end.
  const GifByteType loop[] = {1, 0, 0};
  CheckGif(EGifPutExtensionBlock(gif, 3, loop), gif, "EGifPutExtensionBlock");
  CheckGif(EGifPutExtensionTrailer(gif), gif, "EGifPutExtensionTrailer");
}

// Writes one frame: the part of the canvas-sized `indices` within the rectangle, with `local`
// as the frame's own palette when given. With `transparent_column`, the frame's first column uses
// index 255, the transparent colour of the animated frames.
void PutFrame(GifFileType* gif, const std::vector<uint8_t>& indices, int canvas_width, int left,
              int top, int width, int height, bool interlaced, const ColorMapObject* local,
              bool transparent_column) {
  CheckGif(EGifPutImageDesc(gif, left, top, width, height, interlaced, local), gif,
           "EGifPutImageDesc");
  std::vector<GifPixelType> line(width);
  // The interlaced flag only marks the frame; EGifPutLine stores rows as they arrive, so the loop
  // has to supply them in stored order.
  for (int y : GifRowOrder(height, interlaced)) {
    for (int x = 0; x < width; ++x) {
      // y and x count within the frame while indices covers the canvas: with a canvas 40 wide,
      // left 10 and top 5, the start of row 2 is 7 * 40 + 10 = 290.
      uint8_t index = indices[static_cast<size_t>(top + y) * canvas_width + left + x];
      line[x] = index;  // cube indices stay below 216, clear of the transparent 255
    }
    if (transparent_column) line[0] = 255;
    CheckGif(EGifPutLine(gif, line.data(), width), gif, "EGifPutLine");
  }
}

// --- WebP -----------------------------------------------------------------------------------

struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};

// The picture with a block of inverted pixels, so consecutive animation frames differ.
platform::Image WithInvertedBlock(platform::Image picture, int frame) {
  // No larger than the shorter side, so both offsets below stay at 0 or more. A 64 by 48 picture
  // gets a block of 12 that starts at (0, 0), (6, 4) and (12, 8) in frames 0, 1 and 2.
  int size = std::max(1, std::min(picture.width, picture.height) / 4);
  int left = std::min(picture.width - size, frame * size / 2);
  int top = std::min(picture.height - size, frame * size / 3);
  for (int y = top; y < top + size; ++y) {
    for (int x = left; x < left + size; ++x) {
      uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(255 - p[c]);
    }
  }
  return picture;
}

}  // namespace

platform::Image TestPicture(int width, int height, Texture texture) {
  CheckSize(width, height);
  platform::Image picture{width, height,
                          std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  Grain grain(static_cast<uint32_t>(width) * 7919u + static_cast<uint32_t>(height));
  int band = std::max(1, width / 16);
  int line_spacing = std::max(4, std::min(width, height) / 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * width + x) * 4];
      int red = x * 255 / std::max(1, width - 1);
      int green = y * 255 / std::max(1, height - 1);
      // The remainder keeps the sign of x - y, so blue runs from 1 to 255.
      int blue = 128 + (x - y) % 128;
      // Dark strokes on a grid, as ink lines on a page.
      if (x % line_spacing < 2 || y % line_spacing < 2) red = green = blue = 24;
      if (texture == Texture::kDetailed) {
        // Between -6 and 6 and the same for all three channels, so a stroke of 24 varies from 18
        // to 30 and stays grey.
        int noise = static_cast<int>(grain.Next() % 13) - 6;
        red += noise;
        green += noise;
        blue += noise;
      }
      p[0] = Clamp(red);
      p[1] = Clamp(green);
      p[2] = Clamp(blue);
      // The translucent strip on the left gives formats with alpha something to keep; 96 also lies
      // below the 128 at which ToPaletteIndices treats a pixel as translucent.
      p[3] = x < band ? 96 : 255;
    }
  }
  return picture;
}

std::vector<uint8_t> TestJpeg(const platform::Image& picture, JpegKind kind, int quality) {
  CheckSize(picture.width, picture.height);
  switch (kind) {
    case JpegKind::kBaseline:
      return CompressJpeg(picture.rgba.data(), picture.width, picture.height, TJPF_RGBA, TJSAMP_420,
                          quality, 0);
    case JpegKind::kProgressive:
      return CompressJpeg(picture.rgba.data(), picture.width, picture.height, TJPF_RGBA, TJSAMP_420,
                          quality, TJFLAG_PROGRESSIVE);
    case JpegKind::kGrey: {
      std::vector<uint8_t> grey = RgbaToGrey(picture);
      return CompressJpeg(grey.data(), picture.width, picture.height, TJPF_GRAY, TJSAMP_GRAY,
                          quality, 0);
    }
    case JpegKind::kCmyk: {
      // Stored inverted (255 is no ink), as Adobe applications write CMYK JPEGs.
      std::vector<uint8_t> cmyk(picture.rgba.size());
      for (size_t i = 0; i < cmyk.size(); i += 4) {
        const uint8_t* p = &picture.rgba[i];
        // The brightest channel goes into the black component, and the colours are scaled up
        // relative to it: (100, 50, 200) becomes 127, 63, 255 with 200 for black. Multiplying back
        // and dividing by 255 gives about the original. Black has no ratio to scale by, so it is
        // stored as no colour ink and full black.
        int brightest = std::max({p[0], p[1], p[2]});
        for (int c = 0; c < 3; ++c) {
          cmyk[i + c] = brightest == 0 ? 255 : static_cast<uint8_t>(p[c] * 255 / brightest);
        }
        cmyk[i + 3] = static_cast<uint8_t>(brightest);
      }
      return CompressJpeg(cmyk.data(), picture.width, picture.height, TJPF_CMYK, TJSAMP_444,
                          quality, 0);
    }
  }
  Die("unknown JPEG kind");
}

std::vector<uint8_t> TestJpeg(int width, int height, JpegKind kind, int quality) {
  return TestJpeg(TestPicture(width, height), kind, quality);
}

std::vector<uint8_t> TestPng(int width, int height, PngKind kind) {
  platform::Image picture = TestPicture(width, height);
  std::unique_ptr<spng_ctx, SpngDeleter> context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!context) Die("spng_ctx_new failed");
  CheckSpng(spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1), "spng_set_option");
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.bit_depth = 8;
  std::vector<uint8_t> pixels;
  switch (kind) {
    case PngKind::kRgba:
    case PngKind::kInterlaced:
      header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      header.interlace_method = kind == PngKind::kInterlaced ? SPNG_INTERLACE_ADAM7 : 0;
      pixels = picture.rgba;
      break;
    case PngKind::kRgb:
      header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
      pixels = RgbaToRgb(picture);
      break;
    case PngKind::kPalette: {
      header.color_type = SPNG_COLOR_TYPE_INDEXED;
      spng_plte palette{};
      spng_trns transparency{};
      // The 216 colours of CubeIndex and the four translucent ones of ToPaletteIndices; both
      // functions must agree with this table on the numbering.
      palette.n_entries = 220;
      for (int i = 0; i < 216; ++i) {
        palette.entries[i] = {static_cast<uint8_t>(i / 36 * 51),
                              static_cast<uint8_t>(i / 6 % 6 * 51),
                              static_cast<uint8_t>(i % 6 * 51), 0};
      }
      for (int i = 216; i < 220; ++i) {
        palette.entries[i] = {static_cast<uint8_t>((i - 216) * 64), 0, 0, 0};
        transparency.type3_alpha[i] = 96;
      }
      std::fill(transparency.type3_alpha, transparency.type3_alpha + 216, 255);
      transparency.n_type3_entries = 220;
      // libspng refuses a palette before the header and a transparency table before the palette,
      // so this case sets its header here and the shared call after the switch leaves it out.
      CheckSpng(spng_set_ihdr(context.get(), &header), "spng_set_ihdr");
      CheckSpng(spng_set_plte(context.get(), &palette), "spng_set_plte");
      CheckSpng(spng_set_trns(context.get(), &transparency), "spng_set_trns");
      pixels = ToPaletteIndices(picture, Translucency::kKeep);
      break;
    }
    case PngKind::kGrey16: {
      header.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      header.bit_depth = 16;
      std::vector<uint8_t> grey = RgbaToGrey(picture);
      pixels.resize(grey.size() * 2);
      for (size_t i = 0; i < grey.size(); ++i) {
        pixels[i * 2] = grey[i];
        pixels[i * 2 + 1] = static_cast<uint8_t>(i);
      }
      break;
    }
  }
  if (kind != PngKind::kPalette) CheckSpng(spng_set_ihdr(context.get(), &header), "spng_set_ihdr");
  CheckSpng(spng_encode_image(context.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE),
            "spng_encode_image");
  size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(context.get(), &size, &error);
  if (buffer == nullptr) Die(std::string("spng_get_png_buffer: ") + spng_strerror(error));
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  // Fetching the buffer passes it to the caller, so the context's deleter does not release it.
  std::free(buffer);
  return bytes;
}

std::vector<uint8_t> TestGif(int width, int height, GifKind kind) {
  platform::Image picture = TestPicture(width, height);
  std::vector<uint8_t> indices = ToPaletteIndices(picture, Translucency::kIgnore);
  std::vector<uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, AppendToVector, &error);
  if (gif == nullptr) Die(std::string("EGifOpen: ") + GifErrorString(error));
  ColorMap global = MakePalette(0);
  // Has to come before the screen descriptor, with which giflib writes the version; the graphics
  // control extensions belong to GIF89a.
  EGifSetGifVersion(gif, true);
  CheckGif(EGifPutScreenDesc(gif, width, height, 8, 0, global.get()), gif, "EGifPutScreenDesc");
  // Three frames that each exercise something else: the full canvas with the global palette, an
  // inset with its own palette and a transparent column, and an interlaced corner with another
  // palette.
  if (kind == GifKind::kAnimated) {
    PutLoopForever(gif);
    PutGraphicsControl(gif, 10, NO_TRANSPARENT_COLOR);
    PutFrame(gif, indices, width, 0, 0, width, height, false, nullptr, false);
    ColorMap shifted = MakePalette(20);
    PutGraphicsControl(gif, 10, 255);
    PutFrame(gif, indices, width, width / 4, height / 4, std::max(1, width / 2),
             std::max(1, height / 2), false, shifted.get(), true);
    ColorMap shifted_more = MakePalette(40);
    PutGraphicsControl(gif, 10, 255);
    PutFrame(gif, indices, width, 0, 0, std::max(1, width / 3), std::max(1, height / 3), true,
             shifted_more.get(), true);
  } else if (kind == GifKind::kInset) {
    // The frame covers only the middle of the canvas, for 40 by 20 the 20 by 10 pixels at (10, 5),
    // and the rest stays unpainted.
    PutGraphicsControl(gif, 0, 255);
    PutFrame(gif, indices, width, width / 4, height / 4, std::max(1, width / 2),
             std::max(1, height / 2), false, nullptr, true);
  } else {
    PutFrame(gif, indices, width, 0, 0, width, height, kind == GifKind::kInterlaced, nullptr,
             false);
  }
  // Closing writes the trailer through AppendToVector, so bytes is complete only after this call.
  if (EGifCloseFile(gif, &error) != GIF_OK)
    Die(std::string("EGifCloseFile: ") + GifErrorString(error));
  return bytes;
}

std::vector<uint8_t> TestWebp(int width, int height, WebpKind kind) {
  platform::Image picture = TestPicture(width, height);
  int stride = width * 4;
  if (kind != WebpKind::kAnimated) {
    uint8_t* out = nullptr;
    size_t size = kind == WebpKind::kLossy
                      ? WebPEncodeRGBA(picture.rgba.data(), width, height, stride, 80, &out)
                      : WebPEncodeLosslessRGBA(picture.rgba.data(), width, height, stride, &out);
    if (size == 0) Die("WebPEncode failed");
    std::vector<uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
  }
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) Die("WebPAnimEncoderOptionsInit failed");
  // With mixing off the encoder keeps to the lossless setting below for each frame, rather than
  // choosing between lossy and lossless.
  options.allow_mixed = 0;
  std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> encoder(
      WebPAnimEncoderNew(width, height, &options));
  if (!encoder) Die("WebPAnimEncoderNew failed");
  WebPConfig config;
  if (!WebPConfigInit(&config)) Die("WebPConfigInit failed");
  config.lossless = 1;
  config.quality = 10;  // lossless effort: small, fast, still exact
  int timestamp = 0;
  for (int frame = 0; frame < 3; ++frame, timestamp += 100) {
    platform::Image content = WithInvertedBlock(picture, frame);
    WebPPicture frame_picture;
    if (!WebPPictureInit(&frame_picture)) Die("WebPPictureInit failed");
    // Lossless encoding works from ARGB pixels, so the import must not convert them to YUV.
    frame_picture.use_argb = 1;
    frame_picture.width = width;
    frame_picture.height = height;
    if (!WebPPictureImportRGBA(&frame_picture, content.rgba.data(), stride)) {
      Die("WebPPictureImportRGBA failed");
    }
    bool added = WebPAnimEncoderAdd(encoder.get(), &frame_picture, timestamp, &config);
    WebPPictureFree(&frame_picture);
    if (!added) Die(std::string("WebPAnimEncoderAdd: ") + WebPAnimEncoderGetError(encoder.get()));
  }
  // A timestamp is where a frame starts, here 0, 100 and 200 ms. The empty frame at 300 marks the
  // end, which gives the last one its 100 ms.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr)) {
    Die(std::string("WebPAnimEncoderAdd: ") + WebPAnimEncoderGetError(encoder.get()));
  }
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder.get(), &data)) {
    Die(std::string("WebPAnimEncoderAssemble: ") + WebPAnimEncoderGetError(encoder.get()));
  }
  std::vector<uint8_t> bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return bytes;
}

// Binary search for the lowest quality whose baseline JPEG has at least `target` bytes, on the
// premise that the size grows with the quality. It encodes at most seven times, first at 50, then
// at 75 if that was too small. When even 99 falls short the answer is 100, whose size is not
// tested.
int JpegQualityForSize(const platform::Image& picture, size_t target) {
  int low = 1;
  int high = 100;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (TestJpeg(picture, JpegKind::kBaseline, middle).size() < target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::vector<std::vector<uint8_t>> TestJpegPages(int width, int height, size_t target, int count) {
  std::vector<std::vector<uint8_t>> pages;
  for (int variant = 0; variant < count; ++variant) {
    // Each variant is 2 rows shorter, which changes both the gradient and the noise seed, so the
    // pages differ: for a height of 100, variant 2 has 96 rows. The height must stay above 2 *
    // (count - 1), or CheckSize ends the process.
    platform::Image page = TestPicture(width, height - variant * 2, Texture::kDetailed);
    page.height = height;
    // Rows are stored top to bottom at an unchanged width, so the new bytes become grey rows at
    // the bottom.
    page.rgba.resize(size_t(width) * height * 4, 128);
    pages.push_back(TestJpeg(page, JpegKind::kBaseline, JpegQualityForSize(page, target)));
  }
  return pages;
}

}  // namespace tovaki::testing
