// Shared pieces of the archive tests: a method of our own (scramble, then Deflate) registered
// like the system's private method, sinks that misbehave on purpose, and the Python listing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"

namespace platform::testing {

inline constexpr uint16_t kScrambleMethod = 30069;
inline constexpr uint8_t kScramble = 0x5a;

// Scrambles every byte, then deflates at the default level.
Result<std::unique_ptr<ByteSink>> NewScrambleEncoder(ByteSink& encoded);
// Inflates, then unscrambles.
Result<std::unique_ptr<ByteSource>> NewScrambleDecoder(std::unique_ptr<ByteSource> encoded);

// Collects what is written and fails every write from the `fail_at`-th on (counted from 1) with
// "disk full"; 0 never fails.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  Result<> Write(std::span<const uint8_t> bytes) override;
  using ByteSink::Write;
  int writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
};

// Writes `content` to `sink` in pieces of varied sizes, so that both the gathering of small
// writes and the pass-through of large ones are exercised.
Result<> WriteInPieces(ByteSink& sink, const std::vector<uint8_t>& content);

// Python's zipfile listing of the archive at `path`: one line per entry,
// "<name> <method> <date_time> <crc32 of the bytes it read, hex> <length>", and for entries
// ending in ".zip" the inner archive's lines indented by two blanks. Failures (a CRC-32 error
// included) end the output with Python's error.
std::string PythonListing(const std::string& path);

// The line PythonListing prints for an entry of `content` with the zero DOS time.
std::string ListingLine(const std::string& name, uint16_t method,
                        const std::vector<uint8_t>& content);

}  // namespace platform::testing
