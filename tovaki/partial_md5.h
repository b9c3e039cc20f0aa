// The partial MD5 by which e-reader apps name a document in the progress sync protocol: the MD5 of
// 1024-byte samples of the file, read at offset 0 and at 1024 * 4^i for i = 0 to 10, each cut at
// the file's end; the first offset at or past the end ends the sampling. A file of any size is
// named after reading at most 12 KiB of it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "tovaki/cbz_comic.h"

namespace tovaki {

// Fills `out` with the bytes at `offset` and answers how many, fewer only at the end.
using ReadBytesAt =
    std::function<platform::Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;

// The partial MD5, in lower-case hex, of `size` bytes read through `read_at`. Fails with its
// error.
platform::Result<std::string> PartialMd5(uint64_t size, const ReadBytesAt& read_at);

// The partial MD5 of the CBZ of `plan`, which the LAN server sends and the CBZ export writes,
// taken from its layout without building it. Fails as CbzRandomAccess does. Any thread.
platform::Result<std::string> CbzPartialMd5(const CbzPlan& plan);

}  // namespace tovaki
