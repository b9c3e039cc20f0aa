// A parsed JSON text, kept as a flat tape of nodes for fast binding into records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform {

enum class JsonKind : uint8_t { kNull, kTrue, kFalse, kInteger, kFloat, kString, kArray, kObject };

// Names the kind for error texts: "null", "bool", "number", "string", "array", "object".
std::string_view JsonKindName(JsonKind kind);

class JsonDocument;

// A read-only view of one value inside a JsonDocument; valid while the document lives.
class JsonView {
 public:
  JsonKind kind() const;
  bool IsNull() const { return kind() == JsonKind::kNull; }
  bool IsNumber() const { return kind() == JsonKind::kInteger || kind() == JsonKind::kFloat; }
  // The decoded text of a string, or the literal text of a number as it stood in the input.
  std::string_view text() const;
  // For kInteger: whether the literal fits int64_t, and its value.
  bool FitsInt64() const;
  int64_t AsInt64() const;
  // For numbers: the value as a double.
  double AsDouble() const;
  // Number of elements of an array or members of an object.
  uint32_t size() const;

  // Calls fn(JsonView element) for each element of an array, in order.
  template <typename Fn>
  void ForEachElement(Fn&& fn) const;
  // Calls fn(std::string_view name, JsonView value) for each member of an object, in order.
  template <typename Fn>
  void ForEachMember(Fn&& fn) const;

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* document, uint32_t index) : document_(document), index_(index) {}
  const JsonDocument* document_;
  uint32_t index_;
};

// Owns the tape of one parsed JSON text. Not thread-safe to build; views may be read from any
// thread once Parse returned.
class JsonDocument {
 public:
  // Parses a whole JSON text (one value, optional white space around it). The error text names
  // the byte offset of the fault.
  static Result<JsonDocument> Parse(std::string_view text);

  JsonView Root() const { return JsonView(this, 0); }

 private:
  friend class JsonView;
  friend class JsonTapeBuilder;

  struct Node {
    JsonKind kind;
    uint32_t end;     // one past the last node of this value's subtree
    uint32_t count;   // elements or members of a container
    uint32_t offset;  // text in `arena_`
    uint32_t length;
    union {
      int64_t integer;
      double floating;
    };
    bool fits_int64;
  };
  // Objects hold their members as pairs of nodes: a kString node for the name, then the value.
  std::vector<Node> nodes_;
  std::string arena_;
};

inline JsonKind JsonView::kind() const { return document_->nodes_[index_].kind; }
inline std::string_view JsonView::text() const {
  const auto& node = document_->nodes_[index_];
  return std::string_view(document_->arena_).substr(node.offset, node.length);
}
inline bool JsonView::FitsInt64() const { return document_->nodes_[index_].fits_int64; }
inline int64_t JsonView::AsInt64() const { return document_->nodes_[index_].integer; }
inline uint32_t JsonView::size() const { return document_->nodes_[index_].count; }

template <typename Fn>
void JsonView::ForEachElement(Fn&& fn) const {
  const auto& nodes = document_->nodes_;
  uint32_t end = nodes[index_].end;
  for (uint32_t i = index_ + 1; i < end; i = nodes[i].end) fn(JsonView(document_, i));
}

template <typename Fn>
void JsonView::ForEachMember(Fn&& fn) const {
  const auto& nodes = document_->nodes_;
  uint32_t end = nodes[index_].end;
  for (uint32_t i = index_ + 1; i < end; i = nodes[i + 1].end) {
    fn(JsonView(document_, i).text(), JsonView(document_, i + 1));
  }
}

}  // namespace platform
