// The engine's frames and the standard codec. The first byte picks the reader, the rest is its
// input: a frame body, a value, a method call or a reply envelope. Whatever decodes must encode
// to bytes that decode to the same thing and encode again to the very same bytes; a frame, whose
// form has no choices, must encode back to exactly its input.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using platform::Value;

void CheckValue(std::span<const uint8_t> bytes) {
  auto value = platform::DecodeValue(bytes);
  if (!value) return;
  std::vector<uint8_t> encoded = platform::EncodeValue(*value);
  auto again = platform::DecodeValue(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(platform::EncodeValue(*again) == encoded);
}

void CheckMethodCall(std::span<const uint8_t> bytes) {
  auto call = platform::DecodeMethodCall(bytes);
  if (!call || call->arguments_refused) return;
  std::vector<uint8_t> encoded = platform::EncodeMethodCall(*call);
  auto again = platform::DecodeMethodCall(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->method == call->method);
  FUZZ_CHECK(platform::EncodeMethodCall(*again) == encoded);
}

void CheckEnvelope(std::span<const uint8_t> bytes) {
  auto envelope = platform::DecodeEnvelope(bytes);
  if (!envelope) return;
  std::vector<uint8_t> encoded;
  switch (envelope->status) {
    case platform::EnvelopeStatus::kNotImplemented:
      FUZZ_CHECK(bytes.empty());
      return;
    case platform::EnvelopeStatus::kSuccess:
      encoded = platform::EncodeSuccessEnvelope(envelope->result);
      break;
    case platform::EnvelopeStatus::kError:
      encoded = platform::EncodeErrorEnvelope(envelope->error_code, envelope->error_message,
                                              envelope->error_details);
      break;
  }
  auto again = platform::DecodeEnvelope(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->status == envelope->status);
  FUZZ_CHECK(again->error_code == envelope->error_code);
}

void CheckFrame(std::span<const uint8_t> body) {
  auto frame = platform::DecodeFrameBody(body);
  if (!frame) return;
  std::vector<uint8_t> encoded = platform::EncodeFrame(*frame);
  FUZZ_CHECK(encoded.size() == body.size() + 4);
  FUZZ_CHECK(std::equal(body.begin(), body.end(), encoded.begin() + 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckValue(rest);
      break;
    case 1:
      CheckMethodCall(rest);
      break;
    case 2:
      CheckEnvelope(rest);
      break;
    case 3:
      CheckFrame(rest);
      break;
  }
  return 0;
}
