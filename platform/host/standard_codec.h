// The standard message and method codec of the interface's platform channels.
//
// Values are written as a one-byte type tag followed by the value's bytes, little-endian. Sizes
// of texts, lists and maps take one byte below 254, else 254 and a 16-bit size, else 255 and a
// 32-bit size. Elements of 32-bit number lists start on a multiple of 4, elements of 64-bit
// number lists and a lone float64 on a multiple of 8, counted from the first byte of the
// message; zero bytes fill the gap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace platform {

class Value;

// A list value: elements of any type, in order.
using ValueList = std::vector<Value>;
// A map value: keys of any type with their values, in insertion order. Duplicate keys are kept
// as they were written.
using ValueMap = std::vector<std::pair<Value, Value>>;

// The type of a Value, one per kind of data the codec carries.
enum class ValueType : uint8_t {
  kNull,
  kBool,
  kInt32,
  kInt64,
  kFloat64,
  kString,
  kUint8List,
  kInt32List,
  kInt64List,
  kFloat32List,
  kFloat64List,
  kList,
  kMap,
};

// One codec value. Copyable and movable; a const Value may be read from several threads.
// Integers keep the width they were built with: an int64_t 5 is written as a 64-bit integer.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                               std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                               std::vector<float>, std::vector<double>, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : storage_(value) {}
  Value(int32_t value) : storage_(value) {}
  Value(int64_t value) : storage_(value) {}
  Value(double value) : storage_(value) {}
  Value(std::string value) : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  // Without this a literal would pick the bool constructor.
  Value(const char* value) : storage_(std::string(value)) {}
  Value(std::vector<uint8_t> value) : storage_(std::move(value)) {}
  Value(std::vector<int32_t> value) : storage_(std::move(value)) {}
  Value(std::vector<int64_t> value) : storage_(std::move(value)) {}
  Value(std::vector<float> value) : storage_(std::move(value)) {}
  Value(std::vector<double> value) : storage_(std::move(value)) {}
  Value(ValueList value) : storage_(std::move(value)) {}
  Value(ValueMap value) : storage_(std::move(value)) {}

  ValueType type() const { return static_cast<ValueType>(storage_.index()); }
  bool IsNull() const { return type() == ValueType::kNull; }

  // Whether the value holds a T (one of the Storage alternatives).
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(storage_);
  }
  // The held T, or nullptr when the value holds another type.
  template <typename T>
  const T* GetIf() const {
    return std::get_if<T>(&storage_);
  }
  // The held T. Precondition: Is<T>() (otherwise throws std::bad_variant_access).
  template <typename T>
  const T& As() const {
    return std::get<T>(storage_);
  }

  // For a map: the value of the first entry whose key is the text `key`; nullptr when there is
  // none or this value is not a map.
  const Value* FindKey(std::string_view key) const;

  const Storage& storage() const { return storage_; }

  // Equal when type and contents are equal; maps compare entry by entry in order.
  bool operator==(const Value& other) const { return storage_ == other.storage_; }

 private:
  Storage storage_;
};

// A readable one-line rendering for logs and test messages, for example
// `{"method": "getHomeDir", "n": 5L, "xs": int32[1, 2]}`. int64 values carry an "L" suffix.
std::string DebugString(const Value& value);

// The name of a type for error texts: "null", "bool", "int32", ..., "list", "map".
std::string_view ValueTypeName(ValueType type);

// A call of a method: its name and its one argument value (null when it takes none).
struct MethodCall {
  std::string method;
  Value arguments;
  // Set when the arguments would have decoded past the message's budget and were left undecoded
  // (`arguments` is then null), so that the call can still be answered.
  bool arguments_refused = false;

  bool operator==(const MethodCall&) const = default;
};

// What a method reply says. kNotImplemented stands for the empty reply (zero bytes).
enum class EnvelopeStatus : uint8_t { kSuccess, kError, kNotImplemented };

// A decoded method reply. For kSuccess `result` holds the reply value; for kError the three
// error fields are set; for kNotImplemented every field keeps its default.
struct Envelope {
  EnvelopeStatus status = EnvelopeStatus::kNotImplemented;
  Value result;
  std::string error_code;
  std::optional<std::string> error_message;
  Value error_details;

  bool operator==(const Envelope&) const = default;
};

// The bytes of `value` as a whole message. Sizes above 2^32 - 1 cannot be written and raise
// FatalError. Thread-safe.
std::vector<uint8_t> EncodeValue(const Value& value);

// Decodes one value that fills `bytes` exactly. Fails on truncated data, unknown type tags,
// sizes that run past the end, nesting deeper than 256 levels, bytes left after the value, and
// values that would take more than 4 times the message's size plus 64 KiB of memory (a list of
// one-byte nulls would otherwise take forty times its size): "message of N bytes decodes to more
// than M bytes of values".
// Tag 5 (an integer too large for 64 bits, sent as text) is refused with an error, since no
// sender of this system produces it. Text bytes are taken as they are, without UTF-8 checks.
// Padding bytes are skipped unread. Thread-safe.
Result<Value> DecodeValue(std::span<const uint8_t> bytes);

// The method name as a text value followed by the argument value. Thread-safe.
std::vector<uint8_t> EncodeMethodCall(const MethodCall& call);

// Decodes a method call filling `bytes` exactly. Fails as DecodeValue does, when the name is not
// a text, or when the arguments are missing. Arguments over the budget of DecodeValue are no
// failure: the call comes back with `arguments_refused` set. Thread-safe.
Result<MethodCall> DecodeMethodCall(std::span<const uint8_t> bytes);

// Byte 0 followed by the reply value. Thread-safe.
std::vector<uint8_t> EncodeSuccessEnvelope(const Value& result);

// Byte 1 followed by the code (text), the message (text, or null when absent) and the details.
// Thread-safe.
std::vector<uint8_t> EncodeErrorEnvelope(std::string_view code,
                                         std::optional<std::string_view> message,
                                         const Value& details = Value());

// Decodes a method reply filling `bytes` exactly; zero bytes give kNotImplemented. Fails on a
// status byte other than 0 or 1, an error code that is not a text, an error message that is
// neither text nor null, and on everything DecodeValue refuses. Thread-safe.
Result<Envelope> DecodeEnvelope(std::span<const uint8_t> bytes);

}  // namespace platform
