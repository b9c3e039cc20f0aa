// A parsed JSON text, kept as a flat tape of nodes for fast binding into records. simdjson's
// On-Demand parser reads well-formed arrays and objects, walked into the tape in one pass;
// nlohmann's parser, whose lexer copies every byte on its way, reads every text simdjson might
// read otherwise than it (lone scalars, integers beyond 64 bits, underflowing numbers, nesting
// beyond the limit) and words every error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform {

enum class JsonKind : uint8_t { kNull, kTrue, kFalse, kInteger, kFloat, kString, kArray, kObject };

// Names the kind for error texts: "null", "bool", "number", "string", "array", "object".
std::string_view JsonKindName(JsonKind kind);

namespace json_detail {

// The nodes of one parsed text. It lives on the heap, where moving its document leaves it, so
// views stay valid across moves.
struct Tape {
  struct Node {
    JsonKind kind;
    uint32_t end;     // one past the last node of this value's subtree
    uint32_t count;   // elements or members of a container
    uint32_t offset;  // text in `arena`
    uint32_t length;
    union {
      int64_t integer;
      double floating;
    };
    bool fits_int64;
  };
  // Objects hold their members as pairs of nodes: a kString node for the name, then the value.
  std::vector<Node> nodes;
  std::string arena;
};

}  // namespace json_detail

// A read-only view of one value inside a JsonDocument; valid while the document lives, wherever
// it is moved.
class JsonView {
 public:
  JsonKind kind() const { return node().kind; }
  bool IsNull() const { return kind() == JsonKind::kNull; }
  bool IsNumber() const { return kind() == JsonKind::kInteger || kind() == JsonKind::kFloat; }
  // The decoded text of a string, or the literal text of a number as it stood in the input.
  std::string_view text() const {
    return std::string_view(tape_->arena).substr(node().offset, node().length);
  }
  // For kInteger: whether the literal fits int64_t, and its value.
  bool FitsInt64() const { return node().fits_int64; }
  int64_t AsInt64() const { return node().integer; }
  // For numbers: the value as a double.
  double AsDouble() const;
  // Number of elements of an array or members of an object.
  uint32_t size() const { return node().count; }

  // Calls fn(JsonView element) for each element of an array, in order.
  template <typename Fn>
  void ForEachElement(Fn&& fn) const;
  // Calls fn(std::string_view name, JsonView value) for each member of an object, in order.
  template <typename Fn>
  void ForEachMember(Fn&& fn) const;

 private:
  friend class JsonDocument;
  JsonView(const json_detail::Tape* tape, uint32_t index) : tape_(tape), index_(index) {}
  const json_detail::Tape::Node& node() const { return tape_->nodes[index_]; }
  const json_detail::Tape* tape_;
  uint32_t index_;
};

// Owns the tape of one parsed JSON text. Move-only. Not thread-safe to build; views may be read
// from any thread once Parse returned.
class JsonDocument {
 public:
  // Arrays and objects nested deeper than this are refused: a short text of brackets would
  // otherwise grow a tape dozens of times its size.
  static constexpr size_t kMaxDepth = 512;

  // Parses a whole JSON text (one value, optional white space around it). The error text names
  // the byte offset of a syntax fault; a value nested deeper than kMaxDepth fails with
  // "invalid JSON: nested deeper than 512 levels". Both of kind kInvalidInput.
  static Result<JsonDocument> Parse(std::string_view text);

  // The value of the whole text. Not offered on a temporary document, whose views would outlive
  // it.
  JsonView Root() const& { return JsonView(tape_.get(), 0); }
  JsonView Root() const&& = delete;

 private:
  JsonDocument() : tape_(std::make_unique<json_detail::Tape>()) {}
  std::unique_ptr<json_detail::Tape> tape_;
};

template <typename Fn>
void JsonView::ForEachElement(Fn&& fn) const {
  const auto& nodes = tape_->nodes;
  uint32_t end = nodes[index_].end;
  for (uint32_t i = index_ + 1; i < end; i = nodes[i].end) fn(JsonView(tape_, i));
}

template <typename Fn>
void JsonView::ForEachMember(Fn&& fn) const {
  const auto& nodes = tape_->nodes;
  uint32_t end = nodes[index_].end;
  for (uint32_t i = index_ + 1; i < end; i = nodes[i + 1].end) {
    fn(JsonView(tape_, i).text(), JsonView(tape_, i + 1));
  }
}

}  // namespace platform
