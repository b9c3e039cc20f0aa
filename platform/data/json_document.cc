#include "platform/data/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

// Builds the tape of a well-formed text in one pass, without the reference parser's copy of every
// byte into token buffers (most of what decoding a service answer cost). It takes only what it
// can build exactly as the reference parser would, and declines everything else: a syntax fault,
// a byte-order mark, a null byte outside a string, an integer of more than 18 digits, a number
// outside double's range, nesting beyond the limit. A declined text goes to the reference parser,
// which gives its error text or its meaning.
class FastTapeParser {
 public:
  FastTapeParser(json_detail::Tape& tape, std::string_view text)
      : tape_(tape), p_(text.data()), end_(text.data() + text.size()) {}

  bool Run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;  // a byte-order mark
    while (true) {
      SkipSpace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          if (!Open(JsonKind::kObject)) return false;
          SkipSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            Close();
            break;
          }
          if (!Member()) return false;
          continue;  // the member's value
        case '[':
          if (!Open(JsonKind::kArray)) return false;
          SkipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            Close();
            break;
          }
          continue;  // the first element
        case '"':
          ++p_;
          if (!String(JsonKind::kString)) return false;
          break;
        case 't':
          if (!Literal("true", JsonKind::kTrue)) return false;
          break;
        case 'f':
          if (!Literal("false", JsonKind::kFalse)) return false;
          break;
        case 'n':
          if (!Literal("null", JsonKind::kNull)) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // A value ended: close what it ends, then go on to the next element or member.
      while (true) {
        SkipSpace();
        if (depth_ == 0) return p_ == end_;
        if (p_ == end_) return false;
        const bool in_array = tape_.nodes[open_].kind == JsonKind::kArray;
        const char c = *p_++;
        if (c == ',') {
          if (!in_array && !Member()) return false;
          break;
        }
        if (c != (in_array ? ']' : '}')) return false;
        Close();
      }
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  json_detail::Tape::Node& Append(JsonKind kind, size_t offset) {
    if (depth_ != 0) {
      auto& parent = tape_.nodes[open_];
      if (parent.kind == JsonKind::kArray) ++parent.count;
    }
    json_detail::Tape::Node node{};
    node.kind = kind;
    node.offset = static_cast<uint32_t>(offset);
    node.length = static_cast<uint32_t>(tape_.arena.size() - offset);
    tape_.nodes.push_back(node);
    auto& added = tape_.nodes.back();
    added.end = static_cast<uint32_t>(tape_.nodes.size());
    return added;
  }

  // An open container's `end` holds the index of the container around it until it closes, so
  // that the stack of open containers needs no storage of its own.
  bool Open(JsonKind kind) {
    if (depth_ == JsonDocument::kMaxDepth) return false;
    ++p_;
    Append(kind, tape_.arena.size()).end = open_;
    open_ = static_cast<uint32_t>(tape_.nodes.size() - 1);
    ++depth_;
    return true;
  }

  void Close() {
    auto& node = tape_.nodes[open_];
    open_ = node.end;
    node.end = static_cast<uint32_t>(tape_.nodes.size());
    --depth_;
  }

  // A member's name and its colon, counted in the open object.
  bool Member() {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    ++tape_.nodes[open_].count;
    if (!String(JsonKind::kString)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word, JsonKind kind) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    Append(kind, tape_.arena.size());
    return true;
  }

  // The rest of a string after its opening quote, decoded into the arena.
  bool String(JsonKind kind) {
    std::string& arena = tape_.arena;
    const size_t offset = arena.size();
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        auto byte = static_cast<unsigned char>(*p_);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++p_;
      }
      arena.append(run, p_);
      if (p_ == end_) return false;
      auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        ++p_;
        Append(kind, offset);
        return true;
      }
      if (byte == '\\') {
        if (!Escape()) return false;
      } else if (byte >= 0x80) {
        if (!Utf8Sequence()) return false;
      } else {
        return false;  // a control character
      }
    }
  }

  bool Escape() {
    ++p_;
    if (p_ == end_) return false;
    std::string& arena = tape_.arena;
    switch (*p_++) {
      case '"':
        arena.push_back('"');
        return true;
      case '\\':
        arena.push_back('\\');
        return true;
      case '/':
        arena.push_back('/');
        return true;
      case 'b':
        arena.push_back('\b');
        return true;
      case 'f':
        arena.push_back('\f');
        return true;
      case 'n':
        arena.push_back('\n');
        return true;
      case 'r':
        arena.push_back('\r');
        return true;
      case 't':
        arena.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int unit = HexUnit();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    uint32_t code = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      int low = HexUnit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
    if (code < 0x80) {
      arena.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      arena.push_back(static_cast<char>(0xC0 | (code >> 6)));
      arena.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      arena.push_back(static_cast<char>(0xE0 | (code >> 12)));
      arena.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      arena.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      arena.push_back(static_cast<char>(0xF0 | (code >> 18)));
      arena.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      arena.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      arena.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  // Four hexadecimal digits as a number, or -1.
  int HexUnit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
  bool Utf8Sequence() {
    auto lead = static_cast<unsigned char>(*p_);
    int continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= continuations) return false;
    for (int i = 1; i <= continuations; ++i) {
      auto byte = static_cast<unsigned char>(p_[i]);
      if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return false;
    }
    tape_.arena.append(p_, p_ + continuations + 1);
    p_ += continuations + 1;
    return true;
  }

  bool Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    const char* integer_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      is_float = true;
    }
    std::string& arena = tape_.arena;
    const size_t offset = arena.size();
    if (is_float) {
      double value = 0;
      auto [parsed_end, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || parsed_end != p_ || !std::isfinite(value)) return false;
      arena.append(start, p_);
      Append(JsonKind::kFloat, offset).floating = value;
      return true;
    }
    const char* digits = start + (negative ? 1 : 0);
    if (integer_end - digits > 18) return false;
    int64_t value = 0;
    for (const char* d = digits; d != integer_end; ++d) value = value * 10 + (*d - '0');
    if (negative) value = -value;
    char buffer[24];
    arena.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    auto& node = Append(JsonKind::kInteger, offset);
    node.integer = value;
    node.fits_int64 = true;
    return true;
  }

  json_detail::Tape& tape_;
  const char* p_;
  const char* const end_;
  uint32_t open_ = 0;  // the innermost open container, when depth_ is not 0
  size_t depth_ = 0;
};

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  JsonDocument document;
  auto& tape = *document.tape_;
  tape.nodes.reserve(text.size() / 6 + 4);
  tape.arena.reserve(text.size());
  if (FastTapeParser(tape, text).Run()) return document;
  tape.nodes.clear();
  tape.arena.clear();
  JsonTapeBuilder builder(tape, text.size());
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return Fail(builder.TakeError());
  return document;
}

}  // namespace platform
