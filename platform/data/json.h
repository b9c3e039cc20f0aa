// JSON for records: the result JSON form, and two lenient decodings.
//
// ToJson writes any record, list, map or scalar in the result JSON form: members in declared
// order with the records a record extends flattened in, RFC 3339 times, null for a List never
// filled and [] for a filled empty one, map members sorted, no white space.
//
// FromJson binds a JSON text into a value in one of two modes:
// - kInterface, for the parameters of interface calls: member names match exactly, else without
//   regard to letter case; unknown members are ignored; a value of the wrong type (a number for a
//   text, a text for a number) fails; null leaves a member as it is.
// - kService, for the answers of the comic service, which is loose with its types: a text member
//   also takes a number (its literal text) or null (empty); a number member also takes numeric
//   text (empty text is 0), null (0) or a boolean, and an integer member takes the integer part
//   of a fraction; a record, list or map member takes an empty array as empty.
// On failure the members bound before the fault keep their values. A text that is not JSON at
// all binds nothing.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/json_document.h"
#include "platform/data/json_writer.h"
#include "platform/data/record.h"

namespace platform {

enum class JsonMode { kInterface, kService };

// A list that is written null until it is filled: `std::nullopt` stands for never filled.
template <typename T>
using List = std::optional<std::vector<T>>;

template <typename T, typename = void>
struct JsonCodec;

// Appends the result JSON form of `value`.
template <typename T>
void AppendJson(std::string& out, const T& value) {
  JsonCodec<T>::Write(out, value);
}

// The result JSON form of `value`.
template <typename T>
std::string ToJson(const T& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

// Binds `view` into `out`. `member` names the member for error texts (may be empty).
template <typename T>
Result<void> BindJson(JsonView view, T& out, JsonMode mode, std::string_view member = {}) {
  return JsonCodec<T>::Read(view, out, mode, member);
}

// Parses `text` and binds it into `out`; see the modes above.
template <typename T>
Result<void> FromJson(std::string_view text, T& out, JsonMode mode) {
  auto document = TRY(JsonDocument::Parse(text));
  return BindJson(document.Root(), out, mode);
}

// Parses `text` into a new value; the error of FromJson.
template <typename T>
Result<T> ParseJson(std::string_view text, JsonMode mode) {
  T value{};
  TRY(FromJson(text, value, mode));
  return value;
}

namespace json_detail {

Error Mismatch(JsonView view, std::string_view wanted, std::string_view member);
Error OutOfRange(JsonView view, std::string_view member);
// Service-mode reading of a number member given as text, null, a boolean or a number.
Result<double> LenientNumber(JsonView view, std::string_view member);
Result<int64_t> LenientInteger(JsonView view, std::string_view member);

}  // namespace json_detail

template <>
struct JsonCodec<std::string> {
  static void Write(std::string& out, const std::string& value) { AppendJsonString(out, value); }
  static Result<void> Read(JsonView view, std::string& out, JsonMode mode,
                           std::string_view member) {
    switch (view.kind()) {
      case JsonKind::kString:
        out.assign(view.text());
        return {};
      case JsonKind::kNull:
        if (mode == JsonMode::kService) out.clear();
        return {};
      case JsonKind::kInteger:
      case JsonKind::kFloat:
        if (mode == JsonMode::kService) {
          out.assign(view.text());
          return {};
        }
        break;
      default:
        break;
    }
    if (mode == JsonMode::kService) return Fail(ErrorKind::kInvalidInput, "not number or string");
    return Fail(json_detail::Mismatch(view, "text", member));
  }
};

template <>
struct JsonCodec<bool> {
  static void Write(std::string& out, bool value) { out.append(value ? "true" : "false"); }
  static Result<void> Read(JsonView view, bool& out, JsonMode mode, std::string_view member) {
    switch (view.kind()) {
      case JsonKind::kTrue:
        out = true;
        return {};
      case JsonKind::kFalse:
        out = false;
        return {};
      case JsonKind::kNull:
        if (mode == JsonMode::kService) out = false;
        return {};
      default:
        return Fail(json_detail::Mismatch(view, "bool", member));
    }
  }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      AppendJsonInteger(out, value);
    } else {
      AppendJsonUnsigned(out, value);
    }
  }
  static Result<void> Read(JsonView view, T& out, JsonMode mode, std::string_view member) {
    if (mode == JsonMode::kInterface) {
      if (view.IsNull()) return {};
      if (view.kind() != JsonKind::kInteger)
        return Fail(json_detail::Mismatch(view, "integer", member));
      return Assign(view, view.text(), out, member);
    }
    if (view.kind() == JsonKind::kInteger) return Assign(view, view.text(), out, member);
    auto value = TRY(json_detail::LenientInteger(view, member));
    if (!InRange(value)) return Fail(json_detail::OutOfRange(view, member));
    out = static_cast<T>(value);
    return {};
  }

 private:
  static bool InRange(int64_t value) {
    if constexpr (std::is_signed_v<T>) {
      return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
    } else {
      return value >= 0 && static_cast<uint64_t>(value) <= std::numeric_limits<T>::max();
    }
  }
  static Result<void> Assign(JsonView view, std::string_view literal, T& out,
                             std::string_view member) {
    T value{};
    auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (error != std::errc() || end != literal.data() + literal.size()) {
      return Fail(json_detail::OutOfRange(view, member));
    }
    out = value;
    return {};
  }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(std::string& out, T value) { AppendJsonFloat(out, value); }
  static Result<void> Read(JsonView view, T& out, JsonMode mode, std::string_view member) {
    if (view.IsNumber()) {
      out = static_cast<T>(view.AsDouble());
      return {};
    }
    if (mode == JsonMode::kInterface) {
      if (view.IsNull()) return {};
      return Fail(json_detail::Mismatch(view, "number", member));
    }
    out = static_cast<T>(TRY(json_detail::LenientNumber(view, member)));
    return {};
  }
};

template <>
struct JsonCodec<Time> {
  static void Write(std::string& out, const Time& value) {
    out.push_back('"');
    out.append(value.Rfc3339());
    out.push_back('"');
  }
  static Result<void> Read(JsonView view, Time& out, JsonMode mode, std::string_view member) {
    if (view.IsNull()) return {};
    if (view.kind() != JsonKind::kString) return Fail(json_detail::Mismatch(view, "time", member));
    if (mode == JsonMode::kService && view.text().empty()) {
      out = Time();
      return {};
    }
    out = TRY(Time::ParseRfc3339(view.text()));
    return {};
  }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
  static void Write(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : list) {
      if (!first) out.push_back(',');
      first = false;
      JsonCodec<T>::Write(out, item);
    }
    out.push_back(']');
  }
  static Result<void> Read(JsonView view, std::vector<T>& out, JsonMode mode,
                           std::string_view member) {
    if (view.IsNull()) {
      out.clear();
      return {};
    }
    if (view.kind() != JsonKind::kArray) return Fail(json_detail::Mismatch(view, "list", member));
    out.clear();
    out.reserve(view.size());
    Result<void> result;
    view.ForEachElement([&](JsonView element) {
      if (!result) return;
      out.emplace_back();
      result = JsonCodec<T>::Read(element, out.back(), mode, member);
      if (!result) out.pop_back();
    });
    return result;
  }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::Write(out, *value);
    } else {
      out.append("null");
    }
  }
  static Result<void> Read(JsonView view, std::optional<T>& out, JsonMode mode,
                           std::string_view member) {
    if (view.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return JsonCodec<T>::Read(view, *out, mode, member);
  }
};

template <typename T>
struct JsonCodec<std::map<std::string, T>> {
  static void Write(std::string& out, const std::map<std::string, T>& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : map) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, name);
      out.push_back(':');
      JsonCodec<T>::Write(out, value);
    }
    out.push_back('}');
  }
  static Result<void> Read(JsonView view, std::map<std::string, T>& out, JsonMode mode,
                           std::string_view member) {
    if (view.IsNull()) return {};
    if (mode == JsonMode::kService && view.kind() == JsonKind::kArray && view.size() == 0)
      return {};
    if (view.kind() != JsonKind::kObject)
      return Fail(json_detail::Mismatch(view, "object", member));
    Result<void> result;
    view.ForEachMember([&](std::string_view name, JsonView value) {
      if (!result) return;
      result = JsonCodec<T>::Read(value, out[std::string(name)], mode, name);
    });
    return result;
  }
};

namespace json_detail {

// Per record type: the JSON members and the function that binds each.
template <Record R>
class RecordBinder {
 public:
  using Reader = Result<void> (*)(JsonView, R&, JsonMode);
  struct Member {
    std::string_view name;
    Reader read;
  };

  // The member named `name`, or else the first declared whose name differs from it only in letter
  // case, or nullptr. Both searches are binary, over tables sorted once per record type.
  static const Member* Find(std::string_view name) {
    const Tables& tables = SortedTables();
    auto exact = std::lower_bound(
        tables.by_name.begin(), tables.by_name.end(), name,
        [](const Member* member, std::string_view wanted) { return member->name < wanted; });
    if (exact != tables.by_name.end() && (*exact)->name == name) return *exact;
    auto folded = std::lower_bound(tables.by_folded_name.begin(), tables.by_folded_name.end(), name,
                                   [](const Member* member, std::string_view wanted) {
                                     return CompareIgnoringAsciiCase(member->name, wanted) < 0;
                                   });
    if (folded != tables.by_folded_name.end() && EqualsIgnoringAsciiCase((*folded)->name, name))
      return *folded;
    return nullptr;
  }

 private:
  static int CompareIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const char x = AsciiLower(a[i]);
      const char y = AsciiLower(b[i]);
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }

  struct Tables {
    std::vector<const Member*> by_name;
    // Stable, so that among names equal but for case the first declared comes first.
    std::vector<const Member*> by_folded_name;
  };

  static const Tables& SortedTables() {
    static const Tables tables = [] {
      Tables built;
      for (const auto& member : Members()) built.by_name.push_back(&member);
      built.by_folded_name = built.by_name;
      std::stable_sort(built.by_name.begin(), built.by_name.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      std::stable_sort(built.by_folded_name.begin(), built.by_folded_name.end(),
                       [](const Member* a, const Member* b) {
                         return CompareIgnoringAsciiCase(a->name, b->name) < 0;
                       });
      return built;
    }();
    return tables;
  }

  template <size_t I>
  static Result<void> ReadField(JsonView view, R& record, JsonMode mode) {
    constexpr auto field = std::get<I>(R::Fields());
    using T = typename decltype(field)::Type;
    return JsonCodec<T>::Read(view, record.*field.member, mode, field.json);
  }

  template <size_t... I>
  static std::vector<Member> Build(std::index_sequence<I...>) {
    std::vector<Member> members;
    auto add = [&](std::string_view name, Reader reader) {
      if (!name.empty()) members.push_back({name, reader});
    };
    (add(std::get<I>(R::Fields()).json, &ReadField<I>), ...);
    return members;
  }

  static const std::vector<Member>& Members() {
    static const std::vector<Member> members = Build(std::make_index_sequence<FieldCount<R>()>());
    return members;
  }
};

}  // namespace json_detail

template <Record R>
struct JsonCodec<R> {
  static void Write(std::string& out, const R& record) {
    out.push_back('{');
    bool first = true;
    ForEachField<R>([&](const auto& field) {
      if (field.json.empty()) return;
      if (!first) out.push_back(',');
      first = false;
      out.push_back('"');
      out.append(field.json);  // declared names are plain ASCII
      out.append("\":");
      using T = typename std::remove_cvref_t<decltype(field)>::Type;
      JsonCodec<T>::Write(out, record.*field.member);
    });
    out.push_back('}');
  }
  static Result<void> Read(JsonView view, R& record, JsonMode mode, std::string_view member) {
    if (view.IsNull()) return {};
    if (mode == JsonMode::kService && view.kind() == JsonKind::kArray && view.size() == 0)
      return {};
    if (view.kind() != JsonKind::kObject)
      return Fail(json_detail::Mismatch(view, "object", member));
    Result<void> result;
    view.ForEachMember([&](std::string_view name, JsonView value) {
      if (!result) return;
      if (const auto* found = json_detail::RecordBinder<R>::Find(name)) {
        result = found->read(value, record, mode);
      }
    });
    return result;
  }
};

}  // namespace platform
