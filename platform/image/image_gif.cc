// GIF pictures over giflib, read record by record so that only one row of a frame is held at a
// time and frame sizes are checked before anything is allocated for them.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/image/image_decoders.h"

namespace platform::image_internal {
namespace {

// The input and how far giflib has read it. `offset` never exceeds the size of `bytes`, which the
// subtraction in ReadFromMemory relies on.
struct MemoryReader {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

// The read callback given to DGifOpen. At the end of the data it returns fewer bytes than asked,
// down to 0, which giflib turns into a read error that GifError reports as truncation.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  size_t count =
      std::min(static_cast<size_t>(std::max(length, 0)), reader->bytes.size() - reader->offset);
  std::memcpy(out, reader->bytes.data() + reader->offset, count);
  reader->offset += count;
  return static_cast<int>(count);
}

// Closes the giflib handle on every return path of the decoder. The close result is dropped
// because the decode has already succeeded or failed by then.
struct GifDeleter {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifFile = std::unique_ptr<GifFileType, GifDeleter>;

// Running out of memory is kUnavailable, since the picture itself may be fine; every other code
// blames the input.
Error GifError(int code) {
  switch (code) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
      return Error{ErrorKind::kInvalidInput, "gif: data ends before the image does"};
    case D_GIF_ERR_NOT_GIF_FILE:
      return Error{ErrorKind::kInvalidInput, "gif: not a GIF image"};
    case D_GIF_ERR_WRONG_RECORD:
      return Error{ErrorKind::kInvalidInput, "gif: unknown block type"};
    case D_GIF_ERR_IMAGE_DEFECT:
    case D_GIF_ERR_DATA_TOO_BIG:
      return Error{ErrorKind::kInvalidInput, "gif: corrupt image data"};
    case D_GIF_ERR_NOT_ENOUGH_MEM:
      return Error{ErrorKind::kUnavailable, "gif: out of memory"};
    default: {
      const char* text = GifErrorString(code);
      return MakeError(ErrorKind::kInvalidInput, "gif: {}",
                       text != nullptr ? text : "decoding failed");
    }
  }
}

// The canvas row that the `index`-th stored row of a frame of `height` rows belongs to.
int FrameRow(int index, int height, bool interlaced) {
  if (!interlaced) return index;
  // Interlaced rows are stored in four passes: rows 0, 8, 16 and on, then 4, 12 and on, then 2, 6
  // and on, then 1, 3 and on.
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    // The rows in this pass, rounded up. With height 10 the passes hold 2, 1, 2 and 5 rows, so
    // index 3 drops to 1, then 0, and lands in the third pass as canvas row 2 of the frame.
    int rows = kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (index < rows) return kStart[pass] + index * kStep[pass];
    index -= rows;
  }
  return height;  // unreachable for index < height
}

// Paints one row of the first frame onto the canvas. Parts outside the canvas are clipped, as
// viewers do; transparent and out-of-palette indices leave the canvas transparent.
void PaintRow(Image& canvas, const GifImageDesc& frame, int row, const GifPixelType* line,
              const ColorMapObject& colors, int transparent_index) {
  int y = frame.Top + row;
  if (y < 0 || y >= canvas.height) return;
  uint8_t* out = &canvas.rgba[static_cast<size_t>(y) * canvas.width * 4];
  // Frame columns from here on fall right of the canvas. A canvas 10 wide with a frame 8 wide at
  // Left 6 gives 4, so columns 0 to 3 paint 6 to 9; a frame wholly outside gives 0 or less and
  // paints nothing.
  int end = std::min(frame.Width, canvas.width - frame.Left);
  for (int x = std::max(0, -frame.Left); x < end; ++x) {
    int index = line[x];
    // Pixel indices are 0 to 255, so NO_TRANSPARENT_COLOR (-1) matches none of them. The palette
    // bound must be tested before Colors is read, as a short palette does not cover every index.
    if (index == transparent_index || index >= colors.ColorCount) continue;
    const GifColorType& color = colors.Colors[index];
    uint8_t* pixel = out + static_cast<size_t>(frame.Left + x) * 4;
    pixel[0] = color.Red;
    pixel[1] = color.Green;
    pixel[2] = color.Blue;
    pixel[3] = 255;
  }
}

// Reads an extension record to its end; returns the transparent colour index a graphic control
// block names for the next frame, or `transparent_index` unchanged.
Result<int> ReadExtension(GifFileType* gif, int transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return Fail(GifError(gif->Error));
  // giflib puts the block's length in byte 0 and its data after it; `block` is null when the
  // extension has no data.
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
    GraphicsControlBlock control;
    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
      // This is NO_TRANSPARENT_COLOR when the block does not set the transparency flag, so a later
      // control block also cancels an earlier one's index.
      transparent_index = control.TransparentColor;
    }
  }
  // The remaining sub-blocks must be read even when unused, or the next record type would be taken
  // from the middle of this extension. giflib sets `block` to null at the terminator.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return Fail(GifError(gif->Error));
  }
  return transparent_index;
}

}  // namespace

Result<Image> DecodeGifPicture(std::span<const uint8_t> bytes, Pixels pixels) {
  // Declared before `gif` because giflib keeps a pointer to it until the handle is closed.
  MemoryReader reader{bytes};
  int error = 0;
  GifFile gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (!gif) return Fail(GifError(error));
  if (gif->SWidth <= 0 || gif->SHeight <= 0)
    return Fail(ErrorKind::kInvalidInput, "gif: empty image");
  TRY(CheckPixelCount("gif", gif->SWidth, gif->SHeight));
  Image canvas{gif->SWidth, gif->SHeight, {}};
  if (pixels == Pixels::kKeep) {
    // The new bytes are zero, which makes every pixel transparent until PaintRow covers it.
    canvas.rgba.resize(static_cast<size_t>(canvas.width) * canvas.height * 4);
  }

  int frames = 0;
  int transparent_index = NO_TRANSPARENT_COLOR;
  std::vector<GifPixelType> line;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      transparent_index = TRY(ReadExtension(gif.get(), transparent_index));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE)
      return Fail(ErrorKind::kInvalidInput, "gif: unknown block type");
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(GifError(gif->Error));
    // The copied descriptor still points at giflib's own colour table, which the next
    // DGifGetImageDesc may free, so `frame` and `colors` must not outlive this pass of the loop.
    const GifImageDesc frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0)
      return Fail(ErrorKind::kInvalidInput, "gif: empty frame");
    TRY(CheckPixelCount("gif", frame.Width, frame.Height));
    // A frame's own palette takes precedence over the one shared by the whole file.
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr) return Fail(ErrorKind::kInvalidInput, "gif: no color table");
    // Later frames still go through the row loop, so damage in them fails the decode, but they
    // never touch the canvas.
    bool paint = pixels == Pixels::kKeep && frames == 0;
    line.resize(frame.Width);
    for (int i = 0; i < frame.Height; ++i) {
      // Every row has to be read, painted or not: giflib moves past the frame's compressed data
      // only once the last pixel is out. Rows arrive in stored order, hence FrameRow.
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
        return Fail(GifError(gif->Error));
      }
      if (paint) {
        PaintRow(canvas, frame, FrameRow(i, frame.Height, frame.Interlace), line.data(), *colors,
                 transparent_index);
      }
    }
    ++frames;
    // A graphic control block applies only to the image after it, so its index must not leak into
    // the next frame.
    transparent_index = NO_TRANSPARENT_COLOR;
  }
  // A file with a valid header and trailer but no frames ends the loop normally and is refused
  // here.
  if (frames == 0) return Fail(ErrorKind::kInvalidInput, "gif: no image");
  return canvas;
}

}  // namespace platform::image_internal
