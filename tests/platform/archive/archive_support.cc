/*
 * Builds a private ZIP method by wrapping the Deflate streams: on the way in, bytes are XORed with
 * a constant and then deflated; on the way out they are inflated and XORed again, which undoes the
 * first pass. The rest serves the checks around it: a sink that fails on demand, a writer of
 * uneven pieces, and a listing by Python's zipfile with the line expected for each entry, so the
 * format string here and the script's must stay alike.
 */
#include "archive_support.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/archive/deflate.h"
#include "tests/support/archive_tools.h"

namespace platform::testing {
namespace {

class ScrambleEncoder final : public ByteSink {
 public:
  explicit ScrambleEncoder(std::unique_ptr<ByteSink> deflater) : deflater_(std::move(deflater)) {}
  Result<> Write(std::span<const uint8_t> bytes) override {
    // The caller's bytes are read-only, so the XOR works on a copy; the member keeps its capacity
    // from one write to the next.
    scratch_.assign(bytes.begin(), bytes.end());
    for (uint8_t& byte : scratch_) byte ^= kScramble;
    return deflater_->Write(scratch_);
  }
  using ByteSink::Write;
  Result<> Close() override { return deflater_->Close(); }

 private:
  std::unique_ptr<ByteSink> deflater_;
  std::vector<uint8_t> scratch_;
};

class ScrambleDecoder final : public ByteSource {
 public:
  explicit ScrambleDecoder(std::unique_ptr<ByteSource> inflater) : inflater_(std::move(inflater)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t count = TRY(inflater_->Read(out));
    // Only the `count` bytes just read are changed; at the end of the data, count is 0 and passes
    // through.
    for (uint8_t& byte : out.first(count)) byte ^= kScramble;
    return count;
  }

 private:
  std::unique_ptr<ByteSource> inflater_;
};

// archive.read checks each CRC-32, and an exception is printed rather than raised, so a damaged
// archive shows up as a difference in the compared text.
constexpr char kListingScript[] = R"(
import io, sys, zipfile, zlib
def walk(archive, indent):
    for info in archive.infolist():
        data = archive.read(info)
        print('%s%s %d %s %08x %d' % (indent, info.filename, info.compress_type,
              info.date_time, zlib.crc32(data), len(data)))
        if info.filename.endswith('.zip'):
            walk(zipfile.ZipFile(io.BytesIO(data)), indent + '  ')
try:
    walk(zipfile.ZipFile(sys.argv[1]), '')
except Exception as error:
    print('error:', error)
)";

}  // namespace

Result<std::unique_ptr<ByteSink>> NewScrambleEncoder(ByteSink& encoded) {
  std::unique_ptr<ByteSink> deflater = TRY(NewRawDeflater(encoded, kDeflateDefaultLevel));
  return std::make_unique<ScrambleEncoder>(std::move(deflater));
}

Result<std::unique_ptr<ByteSource>> NewScrambleDecoder(std::unique_ptr<ByteSource> encoded) {
  std::unique_ptr<ByteSource> inflater = TRY(NewRawInflater(std::move(encoded)));
  return std::make_unique<ScrambleDecoder>(std::move(inflater));
}

Result<> FailingSink::Write(std::span<const uint8_t>) {
  // Counted before the test, so writes() includes the failed ones.
  ++writes_;
  if (fail_at_ != 0 && writes_ >= fail_at_) return Fail(ErrorKind::kIo, "disk full");
  return {};
}

Result<> WriteInPieces(ByteSink& sink, const std::vector<uint8_t>& content) {
  static constexpr size_t kPieces[] = {1, 7, 4096, 100000, 3, 65536, 20000};
  std::span<const uint8_t> rest(content);
  for (size_t i = 0; !rest.empty(); ++i) {
    // The sizes repeat in a cycle and the last piece is trimmed: 5000 bytes go out as 1, 7, 4096
    // and 896. Empty content makes no write at all.
    size_t piece = std::min(rest.size(), kPieces[i % std::size(kPieces)]);
    TRY(sink.Write(rest.first(piece)));
    rest = rest.subspan(piece);
  }
  return {};
}

std::string PythonListing(const std::string& path) {
  return tovaki::testing::RunTool({"python3", "-c", kListingScript, path}).output;
}

std::string ListingLine(const std::string& name, uint16_t method,
                        const std::vector<uint8_t>& content) {
  return fmt::format("{} {} (1980, 0, 0, 0, 0, 0) {:08x} {}\n", name, method, Crc32(0, content),
                     content.size());
}

}  // namespace platform::testing
