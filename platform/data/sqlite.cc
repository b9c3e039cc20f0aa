#include "platform/data/sqlite.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sql {
namespace {

std::atomic<bool> g_log_statements{true};

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// One fwrite per line keeps lines of different threads from mixing. The threshold is tested on the
// exact duration, not the printed one: 199.9996 ms prints as 200.000ms without the flag.
void LogStatement(std::string_view sql, std::chrono::steady_clock::duration elapsed, int64_t rows) {
  if (!g_log_statements.load(std::memory_order_relaxed)) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  fmt::memory_buffer line;
  if (elapsed >= kSlowStatement) {
    fmt::format_to(std::back_inserter(line), "SLOW SQL >= 200ms [{:.3f}ms] [rows:{}] {}\n", ms,
                   rows, sql);
  } else {
    fmt::format_to(std::back_inserter(line), "[{:.3f}ms] [rows:{}] {}\n", ms, rows, sql);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// SQLite would create the file 0644 less the umask; it gives its journal, -wal and -shm files the
// mode of the main file. Creating the empty file 0600 first (whatever the umask) keeps all of them
// readable by the user alone. A file that exists is left as it is; a failure here is left for
// SQLite's own open to report.
void CreatePrivately(const std::string& path) {
  // O_EXCL fails for an existing file, so the fchmod only touches a file created here. It is
  // needed because the umask can strip bits from the open mode: umask 0200 would leave 0400.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  ::close(fd);
}

}  // namespace

void SetStatementLog(StatementLog log) {
  g_log_statements.store(log == StatementLog::kOn, std::memory_order_relaxed);
}

int Row::ColumnCount() const { return sqlite3_column_count(statement_); }
std::string_view Row::ColumnName(int column) const {
  return sqlite3_column_name(statement_, column);
}
// Ask for the type before Text or another converting reader: SQLite leaves it undefined after a
// conversion.
ColumnType Row::Type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kReal;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}
int64_t Row::Integer(int column) const { return sqlite3_column_int64(statement_, column); }
double Row::Real(int column) const { return sqlite3_column_double(statement_, column); }
std::string_view Row::Text(int column) const {
  // sqlite3_column_text must come first: it converts the value to UTF-8, and sqlite3_column_bytes
  // then gives the length of that form. The view points into SQLite's memory and ends with the
  // next step or reset.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return std::string_view(text, sqlite3_column_bytes(statement_, column));
}

Connection::~Connection() {
  // Statements go first, since sqlite3_close refuses to close a handle that still has unfinalized
  // ones.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(handle_);
}

Error Connection::LastError() const {
  // A unique key already taken is the one failure callers handle rather than stop for.
  int code = sqlite3_extended_errcode(handle_);
  // The extended code is needed: plain SQLITE_CONSTRAINT also covers NOT NULL and foreign key
  // failures, which stay kDatabase.
  bool taken = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  return Error{taken ? ErrorKind::kExists : ErrorKind::kDatabase, sqlite3_errmsg(handle_)};
}

// The cache is keyed by the exact text and keeps its entries until the connection closes, so
// varying values belong in placeholders. No tail is requested, so only the first statement in
// `sql` is compiled.
Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return Fail(LastError());
  }
  statements_.emplace(std::string(sql), statement);
  return statement;
}

Result<int64_t> Connection::Run(std::string_view sql, std::span<const Value> args,
                                const std::function<Result<void>(const Row&)>* on_row) {
  auto started = std::chrono::steady_clock::now();
  sqlite3_stmt* statement = TRY(Prepare(sql));
  // Runs on every later return, after the error has been read from the handle. Clearing drops the
  // pointers into `args` that SQLITE_STATIC left uncopied. The cached statement is shared, so
  // `on_row` must not run the same text on this connection.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{statement};

  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite counts placeholders from 1, so args[0] goes to index 1. Placeholders without an
    // argument read as NULL; an argument too many fails.
    int index = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(statement, index, value);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, index, value);
          } else {
            return sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                                     SQLITE_STATIC);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return Fail(LastError());
  }

  int64_t rows = 0;
  Row row(statement);
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      ++rows;
      if (on_row != nullptr) {
        // The failing row is already counted: a callback that fails on the third row logs rows:3.
        if (auto result = (*on_row)(row); !result) {
          LogStatement(sql, std::chrono::steady_clock::now() - started, rows);
          return Fail(result.error());
        }
      }
      continue;
    }
    if (rc == SQLITE_DONE) break;
    Error error = LastError();
    LogStatement(sql, std::chrono::steady_clock::now() - started, rows);
    return Fail(std::move(error));
  }
  // sqlite3_changes64 still holds the previous write's count after a read, so a SELECT following
  // an UPDATE of 3 rows would report 3. Read-only statements keep their count of stepped rows
  // instead.
  if (on_row == nullptr && !sqlite3_stmt_readonly(statement)) rows = sqlite3_changes64(handle_);
  LogStatement(sql, std::chrono::steady_clock::now() - started, rows);
  return rows;
}

Result<int64_t> Connection::Exec(std::string_view sql, std::span<const Value> args) {
  return Run(sql, args, nullptr);
}

Result<int64_t> Connection::Query(std::string_view sql, std::span<const Value> args,
                                  const std::function<Result<void>(const Row&)>& on_row) {
  return Run(sql, args, &on_row);
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(handle_); }

Result<std::unique_ptr<Connection>> Database::OpenConnection(const std::string& path, int flags) {
  // SQLite counts the memory it holds under one mutex of the process, taken on every allocation:
  // readers on many threads would queue on it. The count is never read here. The setting only
  // takes before SQLite's first use in the process; later it changes nothing.
  static const bool uncounted = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)uncounted;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error{ErrorKind::kDatabase,
                handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
    sqlite3_close(handle);
    return Fail(std::move(error));
  }
  // Other processes (tools, tests reading the file) may hold the file briefly.
  sqlite3_busy_timeout(handle, 5000);
  return std::unique_ptr<Connection>(new Connection(handle));
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, Journal journal) {
  CreatePrivately(path);
  auto connection = TRY(OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // Opening is lazy: reading the schema is what tells a database from any other file.
  TRY(connection->Exec("PRAGMA schema_version"));
  if (journal == Journal::kWriteAhead) {
    // A committed write then costs one append to the log instead of a rewrite of the journal
    // with two syncs; a crash of the process still loses nothing that was committed.
    TRY(connection->Exec("PRAGMA journal_mode=WAL"));
    TRY(connection->Exec("PRAGMA synchronous=NORMAL"));
  }
  return std::unique_ptr<Database>(new Database(std::move(connection), path, journal));
}

Result<std::unique_ptr<Database>> Database::OpenReadOnly(const std::string& path) {
  // A URI filename: "?" and "#" would end its path and "%" begin an escape.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  auto connection = TRY(OpenConnection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  TRY(connection->Exec("PRAGMA schema_version"));
  return std::unique_ptr<Database>(new Database(std::move(connection), path, Journal::kDefault));
}

Result<std::unique_ptr<Connection>> Database::TakeReader() {
  {
    platform::MutexLock lock(readers_mutex_);
    if (!readers_.empty()) {
      auto reader = std::move(readers_.back());
      readers_.pop_back();
      return reader;
    }
  }
  return OpenConnection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

void Database::GiveReader(std::unique_ptr<Connection> reader) {
  platform::MutexLock lock(readers_mutex_);
  readers_.push_back(std::move(reader));
}

}  // namespace platform::sql
