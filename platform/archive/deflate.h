// Raw DEFLATE streams (RFC 1951: no zlib or gzip wrapper) and the CRC-32 of ZIP entries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/archive/stream.h"

namespace platform {

// Level 0 writes stored blocks: the bytes pass through unchanged behind a 5-byte header per
// block, which costs next to nothing on content that is already compressed (pictures).
inline constexpr int kDeflateStoredBlocks = 0;
// The level for text: zlib's default, its balance of time and size.
inline constexpr int kDeflateDefaultLevel = 6;

// A sink that deflates what is written into `out` at `level` (0 to 9); Close writes the end of
// the stream into `out` and leaves `out` open. `out` must outlive it. Fails on a level outside
// 0..9 or when the compressor cannot be set up ("out of memory").
Result<std::unique_ptr<ByteSink>> NewRawDeflater(ByteSink& out, int level);

// A source of the bytes inflated from `compressed`, which ends where the DEFLATE stream ends.
// Reads fail with "damaged deflate data" on invalid input and "truncated deflate data" when
// `compressed` ends first.
Result<std::unique_ptr<ByteSource>> NewRawInflater(std::unique_ptr<ByteSource> compressed);

// Continues the CRC-32 (ISO 3309, as in ZIP) `crc` over `bytes`; start with 0.
uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace platform
