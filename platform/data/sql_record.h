// Storing records: tables made from their declarations, binding and reading rows.
//
// Column types follow the record's field types: text for strings, integer for integers, numeric
// (0 or 1) for booleans, real for floating point, datetime (the database text form of
// platform::Time) for times, a text that does not read back reading as the unset time;
// std::optional fields hold NULL when empty. Columns carry no NOT NULL,
// UNIQUE or default; uniqueness comes from named unique indexes only.
//
// Writes stamp `created_at` and `updated_at` with the current time where the record carries the
// unset time, and every update through UpdateColumns also stamps `updated_at` unless it assigns
// that column itself.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/record.h"
#include "platform/data/sqlite.h"

namespace platform::sql {

template <typename T, typename = void>
struct SqlCodec;

template <>
struct SqlCodec<std::string> {
  static constexpr std::string_view kType = "text";
  static Value ToValue(const std::string& value) { return value; }
  static Result<void> Read(const Row& row, int column, std::string& out) {
    out.assign(row.Text(column));
    return {};
  }
};

template <>
struct SqlCodec<bool> {
  static constexpr std::string_view kType = "numeric";
  static Value ToValue(bool value) { return int64_t{value ? 1 : 0}; }
  static Result<void> Read(const Row& row, int column, bool& out) {
    if (row.Type(column) == ColumnType::kText) {
      auto text = row.Text(column);
      out = text == "1" || text == "true" || text == "TRUE" || text == "t";
    } else {
      out = row.Integer(column) != 0;
    }
    return {};
  }
};

template <typename T>
struct SqlCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kType = "integer";
  static Value ToValue(T value) { return static_cast<int64_t>(value); }
  static Result<void> Read(const Row& row, int column, T& out) {
    out = static_cast<T>(row.Integer(column));
    return {};
  }
};

template <typename T>
struct SqlCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view kType = "real";
  static Value ToValue(T value) { return static_cast<double>(value); }
  static Result<void> Read(const Row& row, int column, T& out) {
    out = static_cast<T>(row.Real(column));
    return {};
  }
};

template <>
struct SqlCodec<Time> {
  static constexpr std::string_view kType = "datetime";
  static Value ToValue(const Time& value) { return value.DatabaseText(); }
  static Result<void> Read(const Row& row, int column, Time& out) {
    if (row.Type(column) == ColumnType::kNull) {
      out = Time();
      return {};
    }
    // A stored text that does not read back (a year past 9999 written by an older version)
    // reads as the unset time, so that one row cannot make every query of its table fail.
    out = Time::ParseDatabase(row.Text(column)).value_or(Time());
    return {};
  }
};

template <typename T>
struct SqlCodec<std::optional<T>> {
  static constexpr std::string_view kType = SqlCodec<T>::kType;
  static Value ToValue(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    return SqlCodec<T>::ToValue(*value);
  }
  static Result<void> Read(const Row& row, int column, std::optional<T>& out) {
    if (row.Type(column) == ColumnType::kNull) {
      out.reset();
      return {};
    }
    out.emplace();
    return SqlCodec<T>::Read(row, column, *out);
  }
};

// The value bound for one argument of Exec and Query.
template <typename T>
Value ToValue(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                       !std::is_same_v<T, std::string>) {
    return std::string(std::string_view(value));
  } else {
    return SqlCodec<T>::ToValue(value);
  }
}

// Runs a statement with the arguments bound in order; the number of rows changed.
template <typename... Args>
Result<int64_t> Exec(Connection& connection, std::string_view sql, const Args&... args) {
  const Value values[] = {Value{}, ToValue(args)...};
  return connection.Exec(sql, std::span<const Value>(values + 1, sizeof...(Args)));
}

namespace record_detail {

inline bool IsStampedColumn(std::string_view column) {
  return column == "created_at" || column == "updated_at";
}

template <StoredRecord R>
std::string QuotedColumns() {
  std::string columns;
  ForEachField<R>([&](const auto& field) {
    if (field.column.empty()) return;
    if (!columns.empty()) columns.push_back(',');
    fmt::format_to(std::back_inserter(columns), "`{}`", field.column);
  });
  return columns;
}

// The primary key columns, quoted and separated by ",".
template <StoredRecord R>
std::string KeyColumns() {
  std::string columns;
  ForEachField<R>([&](const auto& field) {
    if (field.column.empty() || field.role == FieldRole::kPlain) return;
    if (!columns.empty()) columns.push_back(',');
    fmt::format_to(std::back_inserter(columns), "`{}`", field.column);
  });
  return columns;
}

// "INSERT INTO <table of R> (<every column>) VALUES (?,...)", built once per record type.
template <StoredRecord R>
const std::string& InsertStatement() {
  static const std::string sql = [] {
    std::string placeholders;
    ForEachField<R>([&](const auto& field) {
      if (field.column.empty()) return;
      placeholders.append(placeholders.empty() ? "?" : ",?");
    });
    return fmt::format("INSERT INTO `{}` ({}) VALUES ({})", R::kTable.name, QuotedColumns<R>(),
                       placeholders);
  }();
  return sql;
}

template <StoredRecord R>
std::vector<Value> InsertValues(const R& record, const Time& now) {
  std::vector<Value> values;
  values.reserve(FieldCount<R>());
  ForEachField<R>([&](const auto& field) {
    if (field.column.empty()) return;
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    const T& value = record.*field.member;
    if constexpr (std::is_same_v<T, Time>) {
      if (IsStampedColumn(field.column) && value.IsZero()) {
        values.push_back(SqlCodec<Time>::ToValue(now));
        return;
      }
    }
    if constexpr (std::is_integral_v<T>) {
      if (field.role == FieldRole::kAutoKey && value == 0) {
        values.push_back(std::monostate{});  // the database assigns the key
        return;
      }
    }
    values.push_back(SqlCodec<T>::ToValue(value));
  });
  return values;
}

// Per stored record type: each field's column name and the function that reads it, in declared
// order.
template <StoredRecord R>
class ColumnReaders {
 public:
  using Reader = Result<void> (*)(const Row&, int, R&);
  struct Column {
    std::string_view name;
    Reader read;
  };

  // The reader of the column named `name`; `position` (the column's place in the row) is tried
  // first, since rows mostly come in declared order. nullptr for a column of no field.
  static Reader Find(std::string_view name, int position) {
    const auto& columns = Columns();
    if (position >= 0 && static_cast<size_t>(position) < columns.size() &&
        columns[position].name == name) {
      return columns[position].read;
    }
    for (const auto& column : columns) {
      if (column.name == name) return column.read;
    }
    return nullptr;
  }

 private:
  template <size_t I>
  static Result<void> ReadField(const Row& row, int column, R& record) {
    constexpr auto field = std::get<I>(R::Fields());
    using T = typename decltype(field)::Type;
    return SqlCodec<T>::Read(row, column, record.*field.member);
  }

  template <size_t... I>
  static std::vector<Column> Build(std::index_sequence<I...>) {
    std::vector<Column> columns;
    auto add = [&](std::string_view name, Reader reader) {
      if (!name.empty()) columns.push_back({name, reader});
    };
    (add(std::get<I>(R::Fields()).column, &ReadField<I>), ...);
    return columns;
  }

  static const std::vector<Column>& Columns() {
    static const std::vector<Column> columns = Build(std::make_index_sequence<FieldCount<R>()>());
    return columns;
  }
};

// Binds each column of `row` to the field of the same column name.
template <StoredRecord R>
Result<void> ReadRow(const Row& row, R& record) {
  int count = row.ColumnCount();
  for (int column = 0; column < count; ++column) {
    std::string_view name = row.ColumnName(column);
    auto read = ColumnReaders<R>::Find(name, column);
    if (read == nullptr) continue;
    if (Result<void> result = read(row, column, record); !result)
      return Fail(result.error().kind, fmt::format("column {}: {}", name, result.error().message));
  }
  return {};
}

}  // namespace record_detail

// Creates the table of R when it is missing (columns in declared order, the primary key as a table
// constraint after the last column), or adds the columns it lacks; then creates every index of
// R that is missing. Drops nothing. The first failing statement is the error.
template <StoredRecord R>
Result<void> MigrateTable(Connection& connection) {
  const std::string_view table = R::kTable.name;
  std::vector<std::string> existing;
  TRY(connection.Query(fmt::format("PRAGMA table_info(`{}`)", table), {},
                       [&](const Row& row) -> Result<void> {
                         existing.emplace_back(row.Text(1));
                         return {};
                       }));
  if (existing.empty()) {
    std::string sql = fmt::format("CREATE TABLE `{}` (", table);
    bool first = true;
    ForEachField<R>([&](const auto& field) {
      if (field.column.empty()) return;
      using T = typename std::remove_cvref_t<decltype(field)>::Type;
      fmt::format_to(std::back_inserter(sql), "{}`{}` {}", first ? "" : ",", field.column,
                     SqlCodec<T>::kType);
      first = false;
    });
    if (auto key = record_detail::KeyColumns<R>(); !key.empty()) {
      fmt::format_to(std::back_inserter(sql), ",PRIMARY KEY ({})", key);
    }
    sql.push_back(')');
    TRY(connection.Exec(sql));
  } else {
    Result<void> result;
    ForEachField<R>([&](const auto& field) {
      if (!result || field.column.empty()) return;
      for (const auto& name : existing) {
        if (name == field.column) return;
      }
      using T = typename std::remove_cvref_t<decltype(field)>::Type;
      auto added = connection.Exec(
          fmt::format("ALTER TABLE `{}` ADD `{}` {}", table, field.column, SqlCodec<T>::kType));
      if (!added) result = Fail(added.error());
    });
    TRY(result);
  }
  for (const auto& index : R::kTable.indexes) {
    if (index.name.empty()) continue;
    std::string columns;
    for (size_t start = 0; start <= index.columns.size();) {
      size_t comma = index.columns.find(',', start);
      if (comma == std::string_view::npos) comma = index.columns.size();
      if (!columns.empty()) columns.push_back(',');
      fmt::format_to(std::back_inserter(columns), "`{}`",
                     index.columns.substr(start, comma - start));
      start = comma + 1;
    }
    TRY(connection.Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS `{}` ON `{}`({})",
                                    index.kind == IndexKind::kUnique ? "UNIQUE " : "", index.name,
                                    table, columns)));
  }
  return {};
}

// Inserts the record; the auto key, when 0, and the unset stamps are filled by the database and
// the clock.
template <StoredRecord R>
Result<void> Insert(Connection& connection, const R& record) {
  auto values = record_detail::InsertValues(record, Time::Now());
  TRY(connection.Exec(record_detail::InsertStatement<R>(), values));
  return {};
}

// Inserts the record, or when a row with the same `conflict` columns (quoted and separated by
// ",", e.g. "`k`") exists, updates exactly `update` columns of it from the inserted values.
// `update` and `conflict` must be literals that do not change between calls for one R.
template <StoredRecord R>
Result<void> Upsert(Connection& connection, const R& record, std::string_view conflict,
                    std::initializer_list<std::string_view> update) {
  std::string sql = record_detail::InsertStatement<R>();
  fmt::format_to(std::back_inserter(sql), " ON CONFLICT ({}) DO UPDATE SET ", conflict);
  bool first = true;
  for (auto column : update) {
    fmt::format_to(std::back_inserter(sql), "{}`{}`=excluded.`{}`", first ? "" : ",", column,
                   column);
    first = false;
  }
  auto values = record_detail::InsertValues(record, Time::Now());
  TRY(connection.Exec(sql, values));
  return {};
}

// Inserts the record, or when a row with its primary key exists, updates every other column of
// it from the inserted values.
template <StoredRecord R>
Result<void> UpsertEveryColumn(Connection& connection, const R& record) {
  static const std::string sql = [] {
    std::string statement = record_detail::InsertStatement<R>();
    fmt::format_to(std::back_inserter(statement), " ON CONFLICT ({}) DO UPDATE SET ",
                   record_detail::KeyColumns<R>());
    bool first = true;
    ForEachField<R>([&](const auto& field) {
      if (field.column.empty() || field.role != FieldRole::kPlain) return;
      fmt::format_to(std::back_inserter(statement), "{}`{}`=excluded.`{}`", first ? "" : ",",
                     field.column, field.column);
      first = false;
    });
    return statement;
  }();
  auto values = record_detail::InsertValues(record, Time::Now());
  TRY(connection.Exec(sql, values));
  return {};
}

// Runs a query and reads each row into a record by column name.
template <StoredRecord R, typename... Args>
Result<std::vector<R>> QueryRecords(Connection& connection, std::string_view sql,
                                    const Args&... args) {
  const Value values[] = {Value{}, ToValue(args)...};
  std::vector<R> records;
  TRY(connection.Query(sql, std::span<const Value>(values + 1, sizeof...(Args)),
                       [&](const Row& row) {
                         records.emplace_back();
                         return record_detail::ReadRow(row, records.back());
                       }));
  return records;
}

// "SELECT <every column of R> FROM <table of R> " followed by `tail` (conditions, order, limit).
template <StoredRecord R, typename... Args>
Result<std::vector<R>> Select(Connection& connection, std::string_view tail, const Args&... args) {
  static const std::string head =
      fmt::format("SELECT {} FROM `{}` ", record_detail::QuotedColumns<R>(), R::kTable.name);
  return QueryRecords<R>(connection, head + std::string(tail), args...);
}

// The first record Select yields, or none.
template <StoredRecord R, typename... Args>
Result<std::optional<R>> SelectFirst(Connection& connection, std::string_view tail,
                                     const Args&... args) {
  auto records = TRY(Select<R>(connection, tail, args...));
  if (records.empty()) return std::optional<R>();
  return std::optional<R>(std::move(records.front()));
}

// Runs "UPDATE <table of R> SET <assignments> <tail>" with the assigned values first and then
// `args`; stamps `updated_at` with the current time when R has that column and `assignments`
// does not name it. Returns the number of rows changed.
template <StoredRecord R, typename... Args>
Result<int64_t> UpdateColumns(Connection& connection,
                              std::initializer_list<std::pair<std::string_view, Value>> assignments,
                              std::string_view tail, const Args&... args) {
  bool has_updated_at = false;
  ForEachField<R>([&](const auto& field) { has_updated_at |= field.column == "updated_at"; });
  std::string sql = fmt::format("UPDATE `{}` SET ", R::kTable.name);
  std::vector<Value> values;
  bool first = true;
  for (const auto& [column, value] : assignments) {
    fmt::format_to(std::back_inserter(sql), "{}`{}`=?", first ? "" : ",", column);
    first = false;
    values.push_back(value);
    if (column == "updated_at") has_updated_at = false;
  }
  if (has_updated_at) {
    fmt::format_to(std::back_inserter(sql), "{}`updated_at`=?", first ? "" : ",");
    values.push_back(SqlCodec<Time>::ToValue(Time::Now()));
  }
  if (!tail.empty()) {
    sql.push_back(' ');
    sql.append(tail);
  }
  (values.push_back(ToValue(args)), ...);
  return connection.Exec(sql, values);
}

}  // namespace platform::sql
