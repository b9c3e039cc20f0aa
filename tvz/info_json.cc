/*
 * Turns an Archive into the TVZ-INFO JSON text and back. Writing goes straight from the structs
 * into one string, with each ObjectWriter opening its brace when made and closing it when
 * destroyed. Reading takes two passes: Parser checks the syntax and builds a tree of Values, then
 * ObjectReader and the Read functions copy named members out of the tree and check their kinds. A
 * missing or null member leaves its field alone, while a wrong kind fails the whole read and names
 * the place. The Write and Read functions spell the keys separately, so both sides must change
 * together.
 */
#include "tvz/info_json.h"

#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/base/utf8.h"

namespace tvz {
namespace {

using platform::ErrorKind;
using platform::Fail;
using platform::Failf;
using platform::Result;

// ---- Writing ----

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      size_t length = platform::Utf8SequenceLength(text);
      if (length == 0) {
        out += "\\ufffd";
        // Only the one bad byte is skipped, so reading resumes at the next byte and a valid
        // character after it is kept.
        length = 1;
      } else {
        out.append(text.substr(0, length));
      }
      text.remove_prefix(length);
      // The whole sequence is already removed; falling through would drop one byte more.
      continue;
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

// Writes `"key":` (with a leading comma for every key but an object's first).
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime, so an object is complete only once its writer is
  // gone. While a nested writer is alive on the same string, nothing may be written through the
  // outer one.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Returns the output string so that the caller can append the value right after the colon. Each
  // call must be followed by exactly one value, or the text stops being valid JSON.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendString(out_, key);
    out_.push_back(':');
    return out_;
  }
  void Text(std::string_view key, std::string_view value) { AppendString(Key(key), value); }
  void Integer(std::string_view key, int64_t value) { Key(key) += std::to_string(value); }
  void Bool(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }
  // An absent list is written as null and an empty one as [], which keeps the two apart when the
  // text is read back.
  void Texts(std::string_view key, const std::optional<std::vector<std::string>>& values) {
    std::string& out = Key(key);
    if (!values) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < values->size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendString(out, (*values)[i]);
    }
    out.push_back(']');
  }
  template <typename T, typename Fn>
  void Array(std::string_view key, const std::vector<T>& elements, Fn&& write) {
    std::string& out = Key(key);
    out.push_back('[');
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out.push_back(',');
      write(elements[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The keys come out in the order of these calls. Reading looks members up by name, so the order
// matters only to the text itself.
void WritePicture(std::string& out, const Picture& picture) {
  ObjectWriter o(out);
  o.Text("id", picture.info.id);
  o.Text("title", picture.info.title);
  o.Integer("width", picture.info.width);
  o.Integer("height", picture.info.height);
  o.Text("format", picture.info.format);
  o.Text("picture_path", picture.picture_path);
  o.Integer("idx", picture.idx);
}

void WriteChapter(std::string& out, const Chapter& chapter) {
  ObjectWriter o(out);
  o.Text("id", chapter.info.id);
  o.Text("title", chapter.info.title);
  o.Integer("updated_at", chapter.info.updated_at);
  o.Integer("created_at", chapter.info.created_at);
  o.Text("cover_path", chapter.cover_path);
  o.Array("pictures", chapter.pictures, [&](const Picture& p) { WritePicture(out, p); });
  // The count is written from its own field and not taken from the size of `pictures`; keeping the
  // two in step is left to whoever fills the struct. The counts of volumes, comics and the archive
  // are handled the same way.
  o.Integer("picture_count", chapter.picture_count);
  o.Integer("idx", chapter.idx);
}

void WriteVolume(std::string& out, const Volume& volume) {
  ObjectWriter o(out);
  o.Text("id", volume.info.id);
  o.Text("title", volume.info.title);
  o.Integer("updated_at", volume.info.updated_at);
  o.Integer("created_at", volume.info.created_at);
  o.Text("cover_path", volume.cover_path);
  o.Array("chapters", volume.chapters, [&](const Chapter& c) { WriteChapter(out, c); });
  o.Integer("chapter_count", volume.chapter_count);
  o.Integer("picture_count", volume.picture_count);
  o.Integer("idx", volume.idx);
}

void WriteComic(std::string& out, const Comic& comic) {
  ObjectWriter o(out);
  o.Text("id", comic.info.id);
  o.Text("title", comic.info.title);
  o.Texts("categories", comic.info.categories);
  o.Texts("tags", comic.info.tags);
  o.Text("author_id", comic.info.author_id);
  o.Text("author", comic.info.author);
  o.Integer("updated_at", comic.info.updated_at);
  o.Integer("created_at", comic.info.created_at);
  o.Text("description", comic.info.description);
  o.Text("chinese_team", comic.info.chinese_team);
  o.Bool("finished", comic.info.finished);
  o.Text("cover_path", comic.cover_path);
  o.Text("author_avatar_path", comic.author_avatar_path);
  o.Array("volumes", comic.volumes, [&](const Volume& v) { WriteVolume(out, v); });
  o.Integer("volumes_count", comic.volumes_count);
  o.Integer("chapter_count", comic.chapter_count);
  o.Integer("picture_count", comic.picture_count);
  o.Integer("idx", comic.idx);
}

// ---- Reading ----

struct Member;

// One parsed JSON value. `kind` tells which of the other fields has meaning; the rest keep their
// defaults. The tree owns its strings, so it does not depend on the parsed text.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // Numbers stay as written, so a large integer is not rounded through a double and the reader of
  // the field decides what it accepts.
  std::string text;  // a string's content or a number's literal
  std::vector<Value> elements;
  std::vector<Member> members;  // a vector may hold a type still incomplete; a pair may not
};

struct Member {
  std::string name;
  Value value;
};

// The document itself is at depth 0, and a value at depth 64 is still accepted. The archive's own
// layout reaches depth 9, for a field of a picture: comics 1, comic 2, volumes 3, volume 4,
// chapters 5, chapter 6, pictures 7, picture 8.
constexpr int kMaxDepth = 64;

// A recursive descent parser over one text. `at_` is the next unread byte and moves only forward;
// it never passes the end, which the substr calls and the subtraction in ParseHex4 rely on. An
// object is good for one ParseDocument call.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> ParseDocument() {
    Value value = TRY(ParseValue(0));
    SkipSpace();
    // Only white space may follow the value, so two values in a row are refused.
    if (at_ != text_.size()) return Error("unexpected text after the value");
    return value;
  }

 private:
  std::unexpected<platform::Error> Error(std::string_view what) const {
    return Failf(ErrorKind::kInvalidInput, "TVZ-INFO is not valid JSON: {} at byte {}", what, at_);
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Moves past `word` only when the whole of it comes next; otherwise, the end of the text
  // included, it returns false and `at_` stays put. That lets callers try one alternative after
  // another.
  bool Consume(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Result<Value> ParseValue(int depth) {
    // Arrays and objects recurse, so this limit bounds the stack that hostile or damaged nesting
    // can use, both here and when the tree is destroyed.
    if (depth > kMaxDepth) return Error("values nested too deeply");
    SkipSpace();
    if (at_ >= text_.size()) return Error("unexpected end");
    Value value;
    const char c = text_[at_];
    if (c == '{') {
      value.kind = Value::Kind::kObject;
      ++at_;
      SkipSpace();
      // The empty object is handled before the loop. Inside it a name is required after each
      // comma, so a trailing comma as in {"a":1,} is an error.
      if (Consume("}")) return value;
      while (true) {
        SkipSpace();
        if (at_ >= text_.size() || text_[at_] != '"') return Error("expected a member name");
        std::string name = TRY(ParseString());
        SkipSpace();
        if (!Consume(":")) return Error("expected ':'");
        Value member = TRY(ParseValue(depth + 1));
        // Members keep their order and duplicates are not refused; ObjectReader::Find settles
        // which one counts.
        value.members.push_back(Member{std::move(name), std::move(member)});
        SkipSpace();
        if (Consume("}")) return value;
        if (!Consume(",")) return Error("expected ',' or '}'");
      }
    }
    if (c == '[') {
      value.kind = Value::Kind::kArray;
      ++at_;
      SkipSpace();
      // As with objects, only here may "]" come without an element before it, which makes [1,] an
      // error.
      if (Consume("]")) return value;
      while (true) {
        value.elements.push_back(TRY(ParseValue(depth + 1)));
        SkipSpace();
        if (Consume("]")) return value;
        if (!Consume(",")) return Error("expected ',' or ']'");
      }
    }
    if (c == '"') {
      value.kind = Value::Kind::kString;
      value.text = TRY(ParseString());
      return value;
    }
    // The default kind is already kNull, so nothing has to be set.
    if (Consume("null")) return value;
    if (Consume("true") || Consume("false")) {
      value.kind = Value::Kind::kBool;
      // Both words have been consumed by now, so the last two bytes tell them apart: "true" ends
      // in "ue" and "false" in "se".
      value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return value;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      value.kind = Value::Kind::kNumber;
      value.text = TRY(ParseNumber());
      return value;
    }
    return Error("unexpected character");
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar and returns the literal unconverted. A leading 0 ends the
  // integer part: for "012" this returns "0", and the caller then fails on the "1".
  Result<std::string> ParseNumber() {
    const size_t start = at_;
    Consume("-");
    if (Consume("0")) {
    } else if (at_ < text_.size() && IsDigit(text_[at_])) {
      while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
    } else {
      return Error("bad number");
    }
    if (Consume(".")) {
      if (at_ >= text_.size() || !IsDigit(text_[at_])) return Error("bad number");
      while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      // The exponent's sign is optional and at most one is taken, so "1e+-2" fails at the digit
      // check below.
      if (!Consume("+")) Consume("-");
      if (at_ >= text_.size() || !IsDigit(text_[at_])) return Error("bad number");
      while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
    }
    return std::string(text_.substr(start, at_ - start));
  }

  Result<uint32_t> ParseHex4() {
    if (text_.size() - at_ < 4) return Error("bad \\u escape");
    uint32_t value = 0;
    // from_chars may stop early at a byte that is no hex digit, so the end is compared too: "12g4"
    // would otherwise be read as 0x12.
    auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, value, 16);
    if (error != std::errc() || end != text_.data() + at_ + 4) return Error("bad \\u escape");
    at_ += 4;
    return value;
  }

  // Writes one code point as one to four bytes: the first holds the length mark and the top bits,
  // each later one six bits. U+20AC gives E2 82 AC. Surrogates are not checked here, so the caller
  // replaces them first.
  static void AppendUtf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    }
  }

  // Called with `at_` on the opening quote and returns with it just past the closing one. Bytes
  // from 0x80 up are copied as they stand, without a UTF-8 check.
  Result<std::string> ParseString() {
    ++at_;  // the opening quote
    std::string out;
    while (true) {
      if (at_ >= text_.size()) return Error("unterminated string");
      const char c = text_[at_];
      // JSON allows control characters in a string only as escapes, so a raw line break is an
      // error.
      if (static_cast<unsigned char>(c) < 0x20) return Error("control character in a string");
      ++at_;
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return Error("unterminated string");
      const char escape = text_[at_];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          ++at_;
          uint32_t code_point = TRY(ParseHex4());
          if (code_point >= 0xd800 && code_point < 0xdc00 && Consume("\\u")) {
            const uint32_t low = TRY(ParseHex4());
            if (low >= 0xdc00 && low < 0xe000) {
              code_point = 0x10000 + ((code_point - 0xd800) << 10) + (low - 0xdc00);
            } else {
              AppendUtf8(out, 0xfffd);
              code_point = low;
            }
          }
          // A lone surrogate stands for no character.
          if (code_point >= 0xd800 && code_point < 0xe000) code_point = 0xfffd;
          AppendUtf8(out, code_point);
          break;
        }
        default:
          return Error("bad escape");
      }
      if (escape != 'u') ++at_;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Binds the members of one object, naming the object's place in errors.
class ObjectReader {
 public:
  // The reader keeps a reference to `value`, so the tree must outlive it. `where` is the object's
  // path from the root, such as "comics[0].volumes[2]", and is empty for the root.
  static Result<ObjectReader> Of(const Value& value, std::string where) {
    if (value.kind != Value::Kind::kObject) {
      return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} is not an object", where);
    }
    return ObjectReader(value, std::move(where));
  }

  // A missing or null member succeeds and leaves `out` as it was, so the caller's initial value is
  // the default. The other readers of this class do the same.
  Result<> Text(std::string_view key, std::string& out) const {
    const Value* value = Find(key);
    if (value == nullptr) return {};
    if (value->kind != Value::Kind::kString) return WrongKind(key, "a string");
    out = value->text;
    return {};
  }

  Result<> Integer(std::string_view key, int64_t& out) const {
    const Value* value = Find(key);
    if (value == nullptr) return {};
    if (value->kind == Value::Kind::kNumber) {
      const std::string& literal = value->text;
      auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
      // The whole literal must be used up and fit into 64 bits: 1.5, 1e3 and 9223372036854775808
      // are valid JSON numbers but are refused here. `out` may already hold the leading digits
      // then, so it must not be used after an error.
      if (error == std::errc() && end == literal.data() + literal.size()) return {};
    }
    return WrongKind(key, "an integer");
  }

  Result<> Bool(std::string_view key, bool& out) const {
    const Value* value = Find(key);
    if (value == nullptr) return {};
    if (value->kind != Value::Kind::kBool) return WrongKind(key, "a boolean");
    out = value->boolean;
    return {};
  }

  Result<> Texts(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const Value* value = Find(key);
    if (value == nullptr) return {};
    if (value->kind != Value::Kind::kArray) return WrongKind(key, "an array");
    // Set before the loop so that an empty array gives an empty list and not an absent one.
    out.emplace();
    for (const Value& element : value->elements) {
      if (element.kind != Value::Kind::kString) return WrongKind(key, "an array of strings");
      out->push_back(element.text);
    }
    return {};
  }

  // Reads each element of the array `key` with `read(element, where)`.
  template <typename T, typename Fn>
  Result<> Array(std::string_view key, std::vector<T>& out, Fn&& read) const {
    const Value* value = Find(key);
    if (value == nullptr) return {};
    if (value->kind != Value::Kind::kArray) return WrongKind(key, "an array");
    out.clear();
    out.reserve(value->elements.size());
    for (size_t i = 0; i < value->elements.size(); ++i) {
      // The index becomes part of the element's path, so an error deep inside reads like
      // "comics[0].volumes[2].title is not a string". The first element that fails ends the whole
      // read.
      out.push_back(TRY(read(value->elements[i], fmt::format("{}[{}]", Place(key), i))));
    }
    return {};
  }

 private:
  ObjectReader(const Value& value, std::string where) : value_(value), where_(std::move(where)) {}

  // The member `key`, or null when it is missing or null (which reads as missing).
  const Value* Find(std::string_view key) const {
    for (const auto& [name, value] : value_.members) {
      // The first member of that name decides, even when it is null and a later duplicate has a
      // value.
      if (name == key) return value.kind == Value::Kind::kNull ? nullptr : &value;
    }
    return nullptr;
  }

  std::string Place(std::string_view key) const {
    return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
  }

  std::unexpected<platform::Error> WrongKind(std::string_view key, std::string_view kind) const {
    return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} is not {}", Place(key), kind);
  }

  const Value& value_;
  std::string where_;
};

// Only the keys asked for are looked up, so unknown members are ignored. A key spelled differently
// from the one in WritePicture raises no error either: the field just keeps its default.
Result<Picture> ReadPicture(const Value& value, std::string where) {
  const ObjectReader o = TRY(ObjectReader::Of(value, std::move(where)));
  Picture picture;
  TRY(o.Text("id", picture.info.id));
  TRY(o.Text("title", picture.info.title));
  TRY(o.Integer("width", picture.info.width));
  TRY(o.Integer("height", picture.info.height));
  TRY(o.Text("format", picture.info.format));
  TRY(o.Text("picture_path", picture.picture_path));
  TRY(o.Integer("idx", picture.idx));
  return picture;
}

Result<Chapter> ReadChapter(const Value& value, std::string where) {
  const ObjectReader o = TRY(ObjectReader::Of(value, std::move(where)));
  Chapter chapter;
  TRY(o.Text("id", chapter.info.id));
  TRY(o.Text("title", chapter.info.title));
  TRY(o.Integer("updated_at", chapter.info.updated_at));
  TRY(o.Integer("created_at", chapter.info.created_at));
  TRY(o.Text("cover_path", chapter.cover_path));
  // ReadPicture fits the `read` parameter of Array as it is, since it takes the element and its
  // path. The volume and comic readers pass the next level down in the same way.
  TRY(o.Array("pictures", chapter.pictures, ReadPicture));
  // The stored count is taken over without comparing it to the number of pictures read.
  TRY(o.Integer("picture_count", chapter.picture_count));
  TRY(o.Integer("idx", chapter.idx));
  return chapter;
}

Result<Volume> ReadVolume(const Value& value, std::string where) {
  const ObjectReader o = TRY(ObjectReader::Of(value, std::move(where)));
  Volume volume;
  TRY(o.Text("id", volume.info.id));
  TRY(o.Text("title", volume.info.title));
  TRY(o.Integer("updated_at", volume.info.updated_at));
  TRY(o.Integer("created_at", volume.info.created_at));
  TRY(o.Text("cover_path", volume.cover_path));
  TRY(o.Array("chapters", volume.chapters, ReadChapter));
  TRY(o.Integer("chapter_count", volume.chapter_count));
  TRY(o.Integer("picture_count", volume.picture_count));
  TRY(o.Integer("idx", volume.idx));
  return volume;
}

Result<Comic> ReadComic(const Value& value, std::string where) {
  const ObjectReader o = TRY(ObjectReader::Of(value, std::move(where)));
  Comic comic;
  TRY(o.Text("id", comic.info.id));
  TRY(o.Text("title", comic.info.title));
  // An absent list was written as null, which leaves the optional untouched here, so a list that
  // starts out absent stays absent.
  TRY(o.Texts("categories", comic.info.categories));
  TRY(o.Texts("tags", comic.info.tags));
  TRY(o.Text("author_id", comic.info.author_id));
  TRY(o.Text("author", comic.info.author));
  TRY(o.Integer("updated_at", comic.info.updated_at));
  TRY(o.Integer("created_at", comic.info.created_at));
  TRY(o.Text("description", comic.info.description));
  TRY(o.Text("chinese_team", comic.info.chinese_team));
  TRY(o.Bool("finished", comic.info.finished));
  TRY(o.Text("cover_path", comic.cover_path));
  TRY(o.Text("author_avatar_path", comic.author_avatar_path));
  TRY(o.Array("volumes", comic.volumes, ReadVolume));
  TRY(o.Integer("volumes_count", comic.volumes_count));
  TRY(o.Integer("chapter_count", comic.chapter_count));
  TRY(o.Integer("picture_count", comic.picture_count));
  TRY(o.Integer("idx", comic.idx));
  return comic;
}

}  // namespace

std::string EncodeArchiveJson(const Archive& archive) {
  std::string out;
  {
    // The block ends the writer's life before the return. Otherwise its destructor would run after
    // the return value is formed, and the closing brace could be missing from it.
    ObjectWriter o(out);
    o.Text("name", archive.info.name);
    o.Text("author", archive.info.author);
    o.Text("description", archive.info.description);
    o.Text("cover_path", archive.cover_path);
    o.Text("author_avatar_path", archive.author_avatar_path);
    o.Array("comics", archive.comics, [&](const Comic& c) { WriteComic(out, c); });
    o.Integer("comic_count", archive.comic_count);
    o.Integer("volumes_count", archive.volumes_count);
    o.Integer("chapter_count", archive.chapter_count);
    o.Integer("picture_count", archive.picture_count);
  }
  return out;
}

Result<Archive> DecodeArchiveJson(std::string_view text) {
  // The tree must stay in a named variable, because the readers below refer into it while they
  // copy.
  const Value root = TRY(Parser(text).ParseDocument());
  // The root has an empty path, so the message from ObjectReader::Of would name nothing; this
  // check gives a readable one first.
  if (root.kind != Value::Kind::kObject) {
    return Fail(ErrorKind::kInvalidInput, "TVZ-INFO is not a JSON object");
  }
  const ObjectReader o = TRY(ObjectReader::Of(root, ""));
  Archive archive;
  TRY(o.Text("name", archive.info.name));
  TRY(o.Text("author", archive.info.author));
  TRY(o.Text("description", archive.info.description));
  TRY(o.Text("cover_path", archive.cover_path));
  TRY(o.Text("author_avatar_path", archive.author_avatar_path));
  // Runs the whole descent from comics to pictures. Any error below returns from here, and the
  // partly filled archive is dropped.
  TRY(o.Array("comics", archive.comics, ReadComic));
  TRY(o.Integer("comic_count", archive.comic_count));
  TRY(o.Integer("volumes_count", archive.volumes_count));
  TRY(o.Integer("chapter_count", archive.chapter_count));
  TRY(o.Integer("picture_count", archive.picture_count));
  return archive;
}

}  // namespace tvz
