#include "platform/data/json_document.h"

#include <algorithm>
#include <charconv>
#include <limits>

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

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  JsonDocument document;
  JsonTapeBuilder builder(*document.tape_, text.size());
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return Fail(builder.TakeError());
  return document;
}

}  // namespace platform
