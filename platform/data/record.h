// Declaring a record once.
//
// A record is a plain struct with a static `Fields()` that lists each field with its JSON member
// name, its column name and a pointer to it. That one list drives the JSON writer, both lenient
// decoders (platform/json.h), statement binding, row reading and the table (platform/sql_record.h).
// A record that extends another inherits from it and concatenates the fields:
//
//   struct ComicDownload : ComicSimple {
//     std::string description;
//     static constexpr auto Fields() {
//       return std::tuple_cat(ComicSimple::Fields(),
//                             std::tuple{Field{"description", "description",
//                             &ComicDownload::description}});
//     }
//   };
//
// A record stored in a table also declares `static constexpr TableSpec kTable`.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform {

// How a field takes part in the table's key.
enum class FieldRole {
  kPlain,
  kPrimaryKey,
  // An integer primary key the database assigns when the record carries 0.
  kAutoKey,
};

// One field of a record. An empty `json` name keeps the field out of JSON; an empty `column` name
// keeps it out of the table.
template <typename Record, typename T>
struct Field {
  std::string_view json;
  std::string_view column;
  T Record::*member;
  FieldRole role = FieldRole::kPlain;

  using Type = T;
};

template <typename Record, typename T>
Field(std::string_view, std::string_view, T Record::*) -> Field<Record, T>;
template <typename Record, typename T>
Field(std::string_view, std::string_view, T Record::*, FieldRole) -> Field<Record, T>;

enum class IndexKind { kPlain, kUnique };

// A named index over `columns` (column names separated by ",", in order).
struct Index {
  std::string_view name;
  std::string_view columns;
  IndexKind kind = IndexKind::kPlain;
};

// The table a record is stored in.
struct TableSpec {
  std::string_view name;
  std::array<Index, 6> indexes{};  // unused entries have an empty name
};

template <typename T>
concept Record = requires {
  T::Fields();
};

template <typename T>
concept StoredRecord = Record<T> && requires {
  T::kTable.name;
};

// The fields of R, built once at compile time rather than on every walk over them.
template <Record R>
inline constexpr auto kFieldsOf = R::Fields();

// Calls `fn(field)` for every field of R, in declared order.
template <Record R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, kFieldsOf<R>);
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

}  // namespace platform
