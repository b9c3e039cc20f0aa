/*
 * Hashes a few samples taken at widening offsets through a read callback, so that a CBZ can be
 * named from its plan alone.
 */
#include "tovaki/partial_md5.h"

#include <array>
#include <vector>

#include "platform/net/crypto.h"

namespace tovaki {

namespace {

constexpr uint64_t kSample = 1024;
constexpr int kLastPower = 10;

}  // namespace

platform::Result<std::string> PartialMd5(uint64_t size, const ReadBytesAt& read_at) {
  std::string samples;
  std::array<uint8_t, kSample> sample;
  for (int i = -1; i <= kLastPower; ++i) {
    // Passes -1, 0, 1 and 10 give offsets 0, 1024, 4096 and 1073741824.
    const uint64_t offset = i < 0 ? 0 : kSample << (2 * i);
    if (offset >= size) break;
    const size_t count = TRY(read_at(
        offset, std::span(sample).first(static_cast<size_t>(std::min(kSample, size - offset)))));
    // The buffer is reused, so just the bytes read now are added.
    samples.append(reinterpret_cast<const char*>(sample.data()), count);
  }
  return platform::crypto::Hex(platform::crypto::Md5(samples));
}

platform::Result<std::string> CbzPartialMd5(const CbzPlan& plan) {
  CbzRandomAccess archive(plan);
  return PartialMd5(plan.archive_size, [&archive](uint64_t offset, std::span<uint8_t> out) {
    return archive.ReadAt(offset, out);
  });
}

}  // namespace tovaki
