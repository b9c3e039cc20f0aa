#include "platform/data/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace platform {

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      return "bool";
    case JsonKind::kInteger:
    case JsonKind::kFloat:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

double JsonView::AsDouble() const {
  const auto& value = node();
  if (value.kind == JsonKind::kInteger && value.fits_int64) {
    return static_cast<double>(value.integer);
  }
  return value.floating;
}

// Receives the parser's events and appends nodes to the tape.
class JsonTapeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  JsonTapeBuilder(json_detail::Tape& tape, size_t text_size) : tape_(tape), text_size_(text_size) {
    tape_.nodes.reserve(text_size / 6 + 4);
    tape_.arena.reserve(text_size);
  }

  bool null() { return Scalar(JsonKind::kNull); }
  bool boolean(bool value) { return Scalar(value ? JsonKind::kTrue : JsonKind::kFalse); }
  bool number_integer(number_integer_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    auto& node = Append(JsonKind::kInteger, std::string_view(buffer, end - buffer));
    node.integer = value;
    node.fits_int64 = true;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    auto& node = Append(JsonKind::kInteger, std::string_view(buffer, end - buffer));
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      node.integer = static_cast<int64_t>(value);
      node.fits_int64 = true;
    } else {
      node.floating = static_cast<double>(value);
      node.fits_int64 = false;
    }
    return true;
  }
  bool number_float(number_float_t value, const string_t& literal) {
    auto& node = Append(JsonKind::kFloat, literal);
    node.floating = value;
    return true;
  }
  bool string(string_t& value) { return Scalar(JsonKind::kString, value); }
  bool binary(binary_t&) { return false; }
  bool key(string_t& name) {
    ++tape_.nodes[open_.back()].count;
    return Scalar(JsonKind::kString, name);
  }
  bool start_object(std::size_t) { return Open(JsonKind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonKind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception&) {
    (void)last_token;
    // `position` counts the bytes read up to and including the one that broke the syntax.
    error_ = MakeError(ErrorKind::kInvalidInput, "invalid JSON at offset {}",
                       std::min(position, text_size_));
    return false;
  }

  Error TakeError() { return std::move(error_); }

 private:
  json_detail::Tape::Node& Append(JsonKind kind, std::string_view text) {
    CountInParent();
    json_detail::Tape::Node node{};
    node.kind = kind;
    node.offset = static_cast<uint32_t>(tape_.arena.size());
    node.length = static_cast<uint32_t>(text.size());
    tape_.arena.append(text);
    tape_.nodes.push_back(node);
    auto& added = tape_.nodes.back();
    added.end = static_cast<uint32_t>(tape_.nodes.size());
    return added;
  }
  bool Scalar(JsonKind kind, std::string_view text = {}) {
    Append(kind, text);
    return true;
  }
  bool Open(JsonKind kind) {
    if (open_.size() == JsonDocument::kMaxDepth) {
      error_ = MakeError(ErrorKind::kInvalidInput, "invalid JSON: nested deeper than {} levels",
                         JsonDocument::kMaxDepth);
      return false;
    }
    Append(kind, {});
    open_.push_back(static_cast<uint32_t>(tape_.nodes.size() - 1));
    return true;
  }
  bool Close() {
    auto index = open_.back();
    open_.pop_back();
    tape_.nodes[index].end = static_cast<uint32_t>(tape_.nodes.size());
    return true;
  }
  // Counts the elements of an array; objects count their member names in key().
  void CountInParent() {
    if (open_.empty()) return;
    auto& parent = tape_.nodes[open_.back()];
    if (parent.kind == JsonKind::kArray) ++parent.count;
  }

  json_detail::Tape& tape_;
  size_t text_size_;
  std::vector<uint32_t> open_;
  Error error_{ErrorKind::kInvalidInput, "invalid JSON"};
};

// Walks simdjson's On-Demand reading of a text into the tape. It takes only what it can build
// exactly as nlohmann would, and declines everything else: whatever simdjson refuses (syntax,
// UTF-8, control characters, bad escapes and lone surrogates, numbers outside double's range), a
// text whose value is not an array or an object (a byte-order mark included), an integer beyond
// int64_t and uint64_t, a number that underflows double, nesting beyond the limit, anything after
// the value. A declined text goes to nlohmann, which gives its error text or its meaning.
// Duplicate member names stay, in order, as nlohmann's events give them.
class SimdTapeWalker {
 public:
  explicit SimdTapeWalker(json_detail::Tape& tape) : tape_(tape) {}

  bool Run(simdjson::ondemand::document& document) {
    simdjson::ondemand::value root;
    if (document.get_value().get(root)) return false;
    if (!Value(root, 0)) return false;
    const char* location = nullptr;
    return document.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
  }

 private:
  using Node = json_detail::Tape::Node;

  uint32_t Append(JsonKind kind, size_t offset) {
    Node node{};
    node.kind = kind;
    node.offset = static_cast<uint32_t>(offset);
    node.length = static_cast<uint32_t>(tape_.arena.size() - offset);
    tape_.nodes.push_back(node);
    auto index = static_cast<uint32_t>(tape_.nodes.size());
    tape_.nodes.back().end = index;
    return index - 1;
  }

  uint32_t AppendText(JsonKind kind, std::string_view text) {
    const size_t offset = tape_.arena.size();
    tape_.arena.append(text);
    return Append(kind, offset);
  }

  // `depth` counts the containers around `value`.
  bool Value(simdjson::ondemand::value& value, size_t depth) {
    simdjson::ondemand::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case simdjson::ondemand::json_type::array: {
        if (depth == JsonDocument::kMaxDepth) return false;
        simdjson::ondemand::array array;
        if (value.get_array().get(array)) return false;
        const uint32_t index = Append(JsonKind::kArray, tape_.arena.size());
        uint32_t count = 0;
        for (auto element : array) {
          simdjson::ondemand::value item;
          if (std::move(element).get(item) || !Value(item, depth + 1)) return false;
          ++count;
        }
        auto& node = tape_.nodes[index];
        node.count = count;
        node.end = static_cast<uint32_t>(tape_.nodes.size());
        return true;
      }
      case simdjson::ondemand::json_type::object: {
        if (depth == JsonDocument::kMaxDepth) return false;
        simdjson::ondemand::object object;
        if (value.get_object().get(object)) return false;
        const uint32_t index = Append(JsonKind::kObject, tape_.arena.size());
        uint32_t count = 0;
        for (auto member : object) {
          simdjson::ondemand::field field;
          std::string_view name;
          if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
          AppendText(JsonKind::kString, name);
          if (!Value(field.value(), depth + 1)) return false;
          ++count;
        }
        auto& node = tape_.nodes[index];
        node.count = count;
        node.end = static_cast<uint32_t>(tape_.nodes.size());
        return true;
      }
      case simdjson::ondemand::json_type::string: {
        std::string_view text;
        if (value.get_string().get(text)) return false;
        AppendText(JsonKind::kString, text);
        return true;
      }
      case simdjson::ondemand::json_type::number:
        return Number(value);
      case simdjson::ondemand::json_type::boolean: {
        bool truth = false;
        if (value.get_bool().get(truth)) return false;
        Append(truth ? JsonKind::kTrue : JsonKind::kFalse, tape_.arena.size());
        return true;
      }
      case simdjson::ondemand::json_type::null: {
        bool null = false;
        if (value.is_null().get(null) || !null) return false;
        Append(JsonKind::kNull, tape_.arena.size());
        return true;
      }
    }
    return false;
  }

  bool Number(simdjson::ondemand::value& value) {
    // The token runs on over the white space that follows it.
    std::string_view literal = value.raw_json_token();
    while (!literal.empty() && (literal.back() == ' ' || literal.back() == '\n' ||
                                literal.back() == '\r' || literal.back() == '\t')) {
      literal.remove_suffix(1);
    }
    const bool is_float = literal.find_first_of(".eE") != std::string_view::npos;
    simdjson::ondemand::number number;
    if (value.get_number().get(number)) return false;
    const auto type = number.get_number_type();
    if (is_float) {
      if (type != simdjson::ondemand::number_type::floating_point_number) return false;
      const double floating = number.get_double();
      if (std::fabs(floating) < std::numeric_limits<double>::min() && !AllZeros(literal)) {
        return false;  // an underflow, left to nlohmann's own rounding
      }
      Node& node = tape_.nodes[AppendText(JsonKind::kFloat, literal)];
      node.floating = floating;
      return true;
    }
    // The text of an integer is its value written anew, as nlohmann gives it ("-0" reads "0").
    char buffer[24];
    if (type == simdjson::ondemand::number_type::signed_integer) {
      const int64_t integer = number.get_int64();
      auto end = std::to_chars(buffer, buffer + sizeof buffer, integer).ptr;
      Node& node = tape_.nodes[AppendText(JsonKind::kInteger, std::string_view(buffer, end))];
      node.integer = integer;
      node.fits_int64 = true;
      return true;
    }
    if (type == simdjson::ondemand::number_type::unsigned_integer) {
      const uint64_t integer = number.get_uint64();
      auto end = std::to_chars(buffer, buffer + sizeof buffer, integer).ptr;
      Node& node = tape_.nodes[AppendText(JsonKind::kInteger, std::string_view(buffer, end))];
      if (integer <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        node.integer = static_cast<int64_t>(integer);
        node.fits_int64 = true;
      } else {
        node.floating = static_cast<double>(integer);
      }
      return true;
    }
    return false;
  }

  // Whether the digits before a number's exponent are all zeros.
  static bool AllZeros(std::string_view literal) {
    for (char c : literal) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
    return true;
  }

  json_detail::Tape& tape_;
};

// One On-Demand parser and one padded copy of the text per thread, kept for the next text: the
// parser's buffers grow to the largest text seen, so texts above kKeptCapacity get their own.
struct SimdReader {
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  // Reads `text` into `tape`; false if the walker declined it.
  bool Read(std::string_view text, json_detail::Tape& tape) {
    const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (needed > capacity) {
      buffer = std::make_unique_for_overwrite<char[]>(needed);
      capacity = needed;
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document document;
    if (parser.iterate(buffer.get(), text.size(), capacity).get(document)) return false;
    return SimdTapeWalker(tape).Run(document);
  }

  simdjson::ondemand::parser parser;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
};

bool ReadWithSimdjson(std::string_view text, json_detail::Tape& tape) {
  // Only arrays and objects: simdjson reads a lone scalar through other calls, and such texts are
  // rare and short.
  size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;
  if (text.size() > SimdReader::kKeptCapacity) return SimdReader().Read(text, tape);
  thread_local SimdReader reader;
  return reader.Read(text, tape);
}

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  JsonDocument document;
  auto& tape = *document.tape_;
  tape.nodes.reserve(text.size() / 6 + 4);
  tape.arena.reserve(text.size());
  if (ReadWithSimdjson(text, tape)) return document;
  tape.nodes.clear();
  tape.arena.clear();
  JsonTapeBuilder builder(tape, text.size());
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return Fail(builder.TakeError());
  return document;
}

}  // namespace platform
