/*
 * Turns typed values, method calls and reply envelopes into bytes and back. A value is a one-byte
 * tag followed by its contents; lists and maps nest further values behind an element count. The
 * encoding functions each drive one Writer, which appends to a single buffer, and the decoding
 * functions drive one Reader, which advances a single offset and checks that it ends exactly at
 * the last byte. Padding is counted from the start of the whole message, so both sides must pad at
 * the same places. Decoding reports malformed input as a failed Result and bounds both nesting
 * depth and the memory that the decoded values take.
 */
#include "platform/host/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace platform {

static_assert(std::endian::native == std::endian::little,
              "the codec copies numbers in host order, which must be little-endian");

namespace {

// Type tags of the wire format.
enum Tag : uint8_t {
  kTagNull = 0,
  kTagTrue = 1,
  kTagFalse = 2,
  kTagInt32 = 3,
  kTagInt64 = 4,
  // Recognised only so that Read can refuse it with a message of its own; Writer has no value that
  // produces it.
  kTagLargeInt = 5,
  kTagFloat64 = 6,
  kTagString = 7,
  kTagUint8List = 8,
  kTagInt32List = 9,
  kTagInt64List = 10,
  kTagFloat64List = 11,
  kTagList = 12,
  kTagMap = 13,
  // Numbered after the map tag although it is a number list: the numbers are part of the wire
  // format, so existing ones cannot be shifted to group the lists.
  kTagFloat32List = 14,
};

constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;

// Deep enough for any real message, shallow enough that a hostile one cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// A one-byte element decodes to a whole Value (forty bytes), so what a message may decode to is
// bounded apart from its size: a small multiple of it, plus room for the fixed cost of small
// messages.
constexpr size_t kBudgetFactor = 4;
constexpr size_t kBudgetFloor = 64 * 1024;

// For example, 10000 nulls in a list make a message of 10004 bytes: a tag, a three-byte size and
// 10000 tags. Its budget is 4 * 10004 + 65536 = 105552 bytes, while the elements need 400000 at
// forty bytes each, so it is refused. With 1000 nulls the budget is 69552 and the cost about
// 40000, which passes.
size_t DecodeBudget(size_t message_size) { return kBudgetFactor * message_size + kBudgetFloor; }

std::string Bytes(size_t count) { return fmt::format("{} byte{}", count, count == 1 ? "" : "s"); }

// Builds one message in one buffer. Nested values must be written through the same Writer: bytes
// encoded separately and appended later would carry padding computed for another offset.
class Writer {
 public:
  // Callable only on an rvalue, as in std::move(writer).Take(), because it moves the buffer out
  // and leaves the Writer without its message.
  std::vector<uint8_t> Take() && { return std::move(bytes_); }

  void Byte(uint8_t byte) { bytes_.push_back(byte); }

  void Raw(const void* data, size_t size) {
    if (size == 0) return;  // data may be null for an empty vector
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }

  // Copies the number's bytes in host order, which the assertion on endianness above makes the
  // wire order. It adds no padding; a caller whose type needs some calls Align first.
  template <typename T>
  void Number(T value) {
    Raw(&value, sizeof value);
  }

  // Sizes below 254 take one byte; 254 and 255 are markers announcing a 16-bit or 32-bit size.
  // Thus 253 is the single byte 253, 254 becomes 254, 254, 0, and 300 becomes 254, 44, 1.
  void Size(size_t size) {
    if (size < 254) {
      Byte(static_cast<uint8_t>(size));
    } else if (size <= std::numeric_limits<uint16_t>::max()) {
      Byte(254);
      Number(static_cast<uint16_t>(size));
    } else if (size <= std::numeric_limits<uint32_t>::max()) {
      Byte(255);
      Number(static_cast<uint32_t>(size));
    } else {
      Fatal(fmt::format("a codec value of {} elements is too large to encode", size));
    }
  }

  // Pads with zeros until the message length is a multiple of the alignment. In a success envelope
  // holding a double, the status is at offset 0 and the tag at 1, so six zeros fill offsets 2 to 7
  // and the number starts at 8.
  void Align(size_t alignment) {
    while (bytes_.size() % alignment != 0) Byte(0);
  }

  template <typename T>
  void NumberList(Tag tag, const std::vector<T>& values) {
    Byte(tag);
    Size(values.size());
    // The padding follows the size, not the tag, and is written for an empty list too, where the
    // decoder also expects it. An empty int32 list at offset 0 is therefore four bytes: tag, size
    // and two zeros.
    if constexpr (sizeof(T) > 1) Align(sizeof(T));
    Raw(values.data(), values.size() * sizeof(T));
  }

  // The size counts bytes, not characters, and the text is copied without checking its encoding.
  void Text(std::string_view text) {
    Byte(kTagString);
    Size(text.size());
    Raw(text.data(), text.size());
  }

  // Dispatches on the type held, not on the number's magnitude: a 5 held as int32 takes five
  // bytes, while a 5 held as int64 takes nine and decodes as int64 again.
  void Write(const Value& value) {
    std::visit([this](const auto& held) { WriteHeld(held); }, value.storage());
  }

 private:
  void WriteHeld(std::monostate) { Byte(kTagNull); }
  void WriteHeld(bool held) { Byte(held ? kTagTrue : kTagFalse); }
  void WriteHeld(int32_t held) {
    Byte(kTagInt32);
    Number(held);
  }
  void WriteHeld(int64_t held) {
    Byte(kTagInt64);
    Number(held);
  }
  void WriteHeld(double held) {
    Byte(kTagFloat64);
    // Only the float64 scalar is padded; int32 and int64 scalars directly follow their tags.
    Align(8);
    Number(held);
  }
  void WriteHeld(const std::string& held) { Text(held); }
  void WriteHeld(const std::vector<uint8_t>& held) { NumberList(kTagUint8List, held); }
  void WriteHeld(const std::vector<int32_t>& held) { NumberList(kTagInt32List, held); }
  void WriteHeld(const std::vector<int64_t>& held) { NumberList(kTagInt64List, held); }
  void WriteHeld(const std::vector<float>& held) { NumberList(kTagFloat32List, held); }
  void WriteHeld(const std::vector<double>& held) { NumberList(kTagFloat64List, held); }
  void WriteHeld(const ValueList& held) {
    Byte(kTagList);
    Size(held.size());
    for (const Value& element : held) Write(element);
  }
  void WriteHeld(const ValueMap& held) {
    Byte(kTagMap);
    Size(held.size());
    // Entries go out in the order the map holds them, each key directly followed by its value,
    // with no sorting and no removal of duplicate keys.
    for (const auto& [key, element] : held) {
      Write(key);
      Write(element);
    }
  }

  std::vector<uint8_t> bytes_;
};

// Walks one message without owning its bytes, which must outlive the Reader. The offset never
// passes the end, because each advance is preceded by a check of the bytes left; the subtractions
// of the offset from the size rely on this. The budget is shared by all values read through the
// same Reader, so the parts of an envelope draw on one sum.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes)
      : bytes_(bytes), budget_(DecodeBudget(bytes.size())) {}

  size_t offset() const { return offset_; }
  bool AtEnd() const { return offset_ == bytes_.size(); }
  bool OverBudget() const { return over_budget_; }

  // Reads one value standing on its own (not inside a list or map), whose Value it pays for.
  Result<Value> ReadTop() {
    TRY(Charge(sizeof(Value)));
    return Read(0);
  }

  Result<uint8_t> Byte(std::string_view what) {
    TRY(Need(1, what));
    return bytes_[offset_++];
  }

  template <typename T>
  Result<T> Number(std::string_view what) {
    TRY(Need(sizeof(T), what));
    T value;
    // Copied rather than read through a cast pointer, since the number may be unaligned: an int32
    // at the start of a message has its bytes at offset 1.
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return value;
  }

  Result<void> Skip(size_t count, std::string_view what) {
    TRY(Need(count, what));
    offset_ += count;
    return {};
  }

  // Mirrors Writer::Align. The padding must be present, but its contents are not examined.
  Result<void> Align(size_t alignment) {
    size_t misalignment = offset_ % alignment;
    if (misalignment == 0) return {};
    return Skip(alignment - misalignment, "alignment padding");
  }

  // Accepts a longer form than the size needs: 254, 5, 0 reads as 5, although Writer would produce
  // the single byte 5.
  Result<size_t> Size() {
    uint8_t first = TRY(Byte("size"));
    if (first < 254) return first;
    if (first == 254) return TRY(Number<uint16_t>("size"));
    return TRY(Number<uint32_t>("size"));
  }

  // Reads a tag and its contents, calling itself for nested values. It does not charge for the
  // Value it returns: ReadTop pays for an outermost one, and a list or map pays for its elements
  // before reading them. An outermost value has depth 0, so depth 256 is still accepted and 257 is
  // refused before its tag is read.
  Result<Value> Read(int depth) {
    if (depth > kMaxDepth) {
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "values nested deeper than {} levels at offset {}", kMaxDepth,
                            offset_));
    }
    size_t tag_offset = offset_;
    uint8_t tag = TRY(Byte("type tag"));
    switch (tag) {
      case kTagNull:
        return Value();
      case kTagTrue:
        return Value(true);
      case kTagFalse:
        return Value(false);
      case kTagInt32:
        return Value(TRY(Number<int32_t>("int32")));
      case kTagInt64:
        return Value(TRY(Number<int64_t>("int64")));
      case kTagLargeInt:
        return Fail(MakeError(ErrorKind::kInvalidInput,
                              "unsupported value type 5 (large integer) at offset {}", tag_offset));
      case kTagFloat64:
        TRY(Align(8));
        return Value(TRY(Number<double>("float64")));
      case kTagString: {
        size_t size = TRY(SizeOfElements(1, "string"));
        // Pays before the copy is allocated. SizeOfElements has already established that the bytes
        // are there, so the text can be taken without another check.
        TRY(Charge(size));
        std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), size);
        offset_ += size;
        return Value(std::move(text));
      }
      case kTagUint8List:
        return Value(TRY(NumberList<uint8_t>("uint8 list")));
      case kTagInt32List:
        return Value(TRY(NumberList<int32_t>("int32 list")));
      case kTagInt64List:
        return Value(TRY(NumberList<int64_t>("int64 list")));
      case kTagFloat32List:
        return Value(TRY(NumberList<float>("float32 list")));
      case kTagFloat64List:
        return Value(TRY(NumberList<double>("float64 list")));
      case kTagList: {
        // Every element takes at least its tag byte, which bounds the reservation.
        size_t count = TRY(SizeOfElements(1, "list"));
        // Must come before the reservation: the message length alone would let each one-byte
        // element claim a whole Value of memory.
        TRY(Charge(count * sizeof(Value)));
        ValueList list;
        list.reserve(count);
        for (size_t i = 0; i < count; ++i) list.push_back(TRY(Read(depth + 1)));
        return Value(std::move(list));
      }
      case kTagMap: {
        // An entry takes at least two bytes, one tag for the key and one for the value, so a count
        // above half the remaining bytes cannot be genuine.
        size_t count = TRY(SizeOfElements(2, "map"));
        TRY(Charge(count * sizeof(ValueMap::value_type)));
        ValueMap map;
        map.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          Value key = TRY(Read(depth + 1));
          Value element = TRY(Read(depth + 1));
          // Keys may be of any type, and repeated keys are all kept, in message order.
          map.emplace_back(std::move(key), std::move(element));
        }
        return Value(std::move(map));
      }
      default:
        return Fail(MakeError(ErrorKind::kInvalidInput, "unknown value type {} at offset {}", tag,
                              tag_offset));
    }
  }

 private:
  Result<void> Need(size_t count, std::string_view what) {
    if (bytes_.size() - offset_ < count) {
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "message truncated at offset {}: {} takes {}, {} left", offset_, what,
                            Bytes(count), bytes_.size() - offset_));
    }
    return {};
  }

  // Pays `size` bytes of decoded values out of the budget; fails once it is spent.
  Result<void> Charge(size_t size) {
    if (size > budget_) {
      // Stays set, so that DecodeMethodCall can tell this failure from malformed input. Comparing
      // before subtracting also keeps the unsigned budget from wrapping.
      over_budget_ = true;
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "message of {} decodes to more than {} of values", Bytes(bytes_.size()),
                            Bytes(DecodeBudget(bytes_.size()))));
    }
    budget_ -= size;
    return {};
  }

  // Reads a size and checks that `count * min_element_size` bytes remain after it.
  Result<size_t> SizeOfElements(size_t min_element_size, std::string_view what) {
    size_t size_offset = offset_;
    size_t count = TRY(Size());
    // Divides the remaining bytes instead of multiplying the count, so a huge count cannot
    // overflow the comparison.
    if (count > (bytes_.size() - offset_) / min_element_size) {
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "{} size {} at offset {} runs past the end of the message", what, count,
                            size_offset));
    }
    return count;
  }

  // Does not use SizeOfElements, because padding lies between the size and the elements and the
  // room must be measured after it. An int32 list filling a 16-byte message has its elements from
  // offset 4, so (16 - 4) / 4 allows a count of 3 and refuses 4.
  template <typename T>
  Result<std::vector<T>> NumberList(std::string_view what) {
    size_t size_offset = offset_;
    size_t count = TRY(Size());
    if constexpr (sizeof(T) > 1) TRY(Align(sizeof(T)));
    if (count > (bytes_.size() - offset_) / sizeof(T)) {
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "{} size {} at offset {} runs past the end of the message", what, count,
                            size_offset));
    }
    TRY(Charge(count * sizeof(T)));
    std::vector<T> values(count);
    // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(values.data(), bytes_.data() + offset_, count * sizeof(T));
    offset_ += count * sizeof(T);
    return values;
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
  size_t budget_;
  bool over_budget_ = false;
};

// Refuses bytes left over after a complete value, call or envelope, so that a message with extra
// data is not silently accepted.
Result<void> ExpectEnd(const Reader& reader, std::span<const uint8_t> bytes,
                       std::string_view what) {
  if (reader.AtEnd()) return {};
  return Fail(MakeError(ErrorKind::kInvalidInput, "{} trailing {} after the {} at offset {}",
                        bytes.size() - reader.offset(),
                        bytes.size() - reader.offset() == 1 ? "byte" : "bytes", what,
                        reader.offset()));
}

void AppendDebug(const Value& value, std::string& out);

template <typename T>
void AppendNumberList(std::string_view prefix, const std::vector<T>& values, std::string& out) {
  out += prefix;
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    if constexpr (std::is_same_v<T, uint8_t>) {
      out += fmt::format("{}", static_cast<unsigned>(values[i]));
    } else {
      out += fmt::format("{}", values[i]);
    }
  }
  out += ']';
}

// Appends a readable form to the output, recursing into lists and maps. An int64 gets the suffix L
// and number lists a type prefix, so that types stay distinguishable: [1, 5L, uint8[1, 2], {"a":
// null}]. Strings are quoted but not escaped, so the text cannot be reliably parsed back.
void AppendDebug(const Value& value, std::string& out) {
  std::visit(
      [&out](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out += fmt::format("{}", held);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += fmt::format("{}L", held);
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("{}", held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += fmt::format("\"{}\"", held);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          AppendNumberList("uint8", held, out);
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          AppendNumberList("int32", held, out);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          AppendNumberList("int64", held, out);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          AppendNumberList("float32", held, out);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          AppendNumberList("float64", held, out);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out += '[';
          for (size_t i = 0; i < held.size(); ++i) {
            if (i > 0) out += ", ";
            AppendDebug(held[i], out);
          }
          out += ']';
        } else {
          // Makes the build fail when Value gains an alternative that has no branch here, rather
          // than treating it as a map.
          static_assert(std::is_same_v<T, ValueMap>);
          out += '{';
          for (size_t i = 0; i < held.size(); ++i) {
            if (i > 0) out += ", ";
            AppendDebug(held[i].first, out);
            out += ": ";
            AppendDebug(held[i].second, out);
          }
          out += '}';
        }
      },
      value.storage());
}

}  // namespace

// Searches linearly and returns the first match, so of duplicate keys the earliest wins; keys that
// are not strings are passed over. Null means either that this is not a map or that the key is
// absent, while a key present with a null value gives a pointer to that value. The pointer refers
// into this Value and is good only while the map is unchanged.
const Value* Value::FindKey(std::string_view key) const {
  const auto* map = GetIf<ValueMap>();
  if (map == nullptr) return nullptr;
  for (const auto& [entry_key, entry_value] : *map) {
    const auto* text = entry_key.GetIf<std::string>();
    if (text != nullptr && *text == key) return &entry_value;
  }
  return nullptr;
}

std::string DebugString(const Value& value) {
  std::string out;
  AppendDebug(value, out);
  return out;
}

std::string_view ValueTypeName(ValueType type) {
  switch (type) {
    case ValueType::kNull:
      return "null";
    case ValueType::kBool:
      return "bool";
    case ValueType::kInt32:
      return "int32";
    case ValueType::kInt64:
      return "int64";
    case ValueType::kFloat64:
      return "float64";
    case ValueType::kString:
      return "string";
    case ValueType::kUint8List:
      return "uint8 list";
    case ValueType::kInt32List:
      return "int32 list";
    case ValueType::kInt64List:
      return "int64 list";
    case ValueType::kFloat32List:
      return "float32 list";
    case ValueType::kFloat64List:
      return "float64 list";
    case ValueType::kList:
      return "list";
    case ValueType::kMap:
      return "map";
  }
  // Reached only for a number outside the cases above. Without a default label, compilers can warn
  // when an enumerator is not handled.
  return "unknown";
}

std::vector<uint8_t> EncodeValue(const Value& value) {
  Writer writer;
  writer.Write(value);
  return std::move(writer).Take();
}

Result<Value> DecodeValue(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  Value value = TRY(reader.ReadTop());
  TRY(ExpectEnd(reader, bytes, "value"));
  return value;
}

// Two values back to back, the name as a string and then the arguments, with no count or
// separator. The arguments are written even when null, since the decoder refuses a call that ends
// after its name.
std::vector<uint8_t> EncodeMethodCall(const MethodCall& call) {
  Writer writer;
  writer.Text(call.method);
  writer.Write(call.arguments);
  return std::move(writer).Take();
}

Result<MethodCall> DecodeMethodCall(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  // Read as a value of any type, so that a wrong type can be named in the error. The pointer taken
  // from it below stays valid because this Value lives until the function returns.
  Value name = TRY(reader.ReadTop());
  auto* method = name.GetIf<std::string>();
  if (method == nullptr) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "method name has type {}, not string",
                          ValueTypeName(name.type())));
  }
  if (reader.AtEnd()) return Fail(ErrorKind::kInvalidInput, "method call has no arguments value");
  // Checked before the aggregate is built: leaving a half-built aggregate through TRY would leak.
  Result<Value> arguments = reader.ReadTop();
  if (!arguments) {
    // Arguments over the budget are left as they are; the call still reaches its handler.
    if (!reader.OverBudget()) return std::unexpected(std::move(arguments).error());
    // The Reader stopped partway through the arguments, so the end of the message is not checked
    // on this path. The flag distinguishes these null arguments from ones the caller really sent
    // as null.
    return MethodCall{.method = *method, .arguments = Value(), .arguments_refused = true};
  }
  MethodCall call{.method = *method, .arguments = std::move(*arguments)};
  TRY(ExpectEnd(reader, bytes, "method call"));
  return call;
}

std::vector<uint8_t> EncodeSuccessEnvelope(const Value& result) {
  Writer writer;
  writer.Byte(kEnvelopeSuccess);
  writer.Write(result);
  return std::move(writer).Take();
}

std::vector<uint8_t> EncodeErrorEnvelope(std::string_view code,
                                         std::optional<std::string_view> message,
                                         const Value& details) {
  Writer writer;
  writer.Byte(kEnvelopeError);
  writer.Text(code);
  if (message.has_value()) {
    writer.Text(*message);
  } else {
    // An absent message is a null value in the same position, which keeps it distinct from an
    // empty string and keeps the details third.
    writer.Byte(kTagNull);
  }
  writer.Write(details);
  return std::move(writer).Take();
}

Result<Envelope> DecodeEnvelope(std::span<const uint8_t> bytes) {
  Envelope envelope;
  // An empty reply is the transport's form of "not implemented", not a truncated envelope, so it
  // succeeds with the default Envelope.
  if (bytes.empty()) return envelope;
  Reader reader(bytes);
  uint8_t status = TRY(reader.Byte("envelope status"));
  if (status == kEnvelopeSuccess) {
    envelope.status = EnvelopeStatus::kSuccess;
    envelope.result = TRY(reader.ReadTop());
  } else if (status == kEnvelopeError) {
    envelope.status = EnvelopeStatus::kError;
    Value code = TRY(reader.ReadTop());
    if (!code.Is<std::string>()) {
      return Fail(MakeError(ErrorKind::kInvalidInput, "error code has type {}, not string",
                            ValueTypeName(code.type())));
    }
    envelope.error_code = code.As<std::string>();
    Value message = TRY(reader.ReadTop());
    if (message.Is<std::string>()) {
      envelope.error_message = message.As<std::string>();
    } else if (!message.IsNull()) {
      // Only a string or null may stand here; null leaves the error message of the envelope as it
      // was initialised.
      return Fail(MakeError(ErrorKind::kInvalidInput,
                            "error message has type {}, neither string nor null",
                            ValueTypeName(message.type())));
    }
    envelope.error_details = TRY(reader.ReadTop());
  } else {
    return Fail(MakeError(ErrorKind::kInvalidInput,
                          "envelope status {} is neither 0 (success) nor 1 (error)", status));
  }
  TRY(ExpectEnd(reader, bytes, "envelope"));
  return envelope;
}

}  // namespace platform
