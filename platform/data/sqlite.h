// The SQLite layer: one open database file, its lock, cached prepared statements and the
// statement log.
//
// Every statement run through a Connection is written to standard output as one line with its
// duration and the number of rows it affected or returned, flagged when slower than 200 ms. The
// line holds the statement text with its placeholders and never the bound values: the settings
// table keeps the password and the session token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sql {

// A value bound to a placeholder: NULL, integer, real or text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

enum class ColumnType { kNull, kInteger, kReal, kText, kBlob };

// The current row of a query; valid only inside the row callback.
class Row {
 public:
  // Columns are numbered from 0 in the order of the query's result. The readers convert as SQLite
  // does: Integer and Real of a text column read its leading number, of NULL 0.
  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  ColumnType Type(int column) const;
  int64_t Integer(int column) const;
  double Real(int column) const;
  // Text of the column (also the text form of a number); empty for NULL.
  std::string_view Text(int column) const;

 private:
  friend class Connection;
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
};

enum class StatementLog { kOn, kOff };

// Turns the statement log on or off for the whole process (it is on unless a benchmark turns it
// off). Any thread.
void SetStatementLog(StatementLog log);

// One open database file. Not thread-safe by itself: it is only reached through its Database's
// lock (Database::Locked, Database::Transaction). A failing statement's error carries SQLite's
// message, with kind kExists when a unique key (or primary key) is already taken and kDatabase
// otherwise; an error of the row callback is passed on as it is.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with `args` bound in order; returns the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {});
  // Runs a query and calls `on_row` for each row until it fails; returns the number of rows.
  Result<int64_t> Query(std::string_view sql, std::span<const Value> args,
                        const std::function<Result<void>(const Row&)>& on_row);
  // The rowid of the row most recently inserted on this connection; 0 before the first insert.
  int64_t LastInsertRowid() const;

 private:
  friend class Database;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Result<int64_t> Run(std::string_view sql, std::span<const Value> args,
                      const std::function<Result<void>(const Row&)>* on_row);
  Error LastError() const;

  sqlite3* handle_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// How commits reach the disk. kWriteAhead keeps a write-ahead log beside the file (-wal, -shm),
// synced at checkpoints: committed transactions survive a crash of the process, the last ones may
// be lost with the machine's power. kDefault keeps SQLite's rollback journal.
enum class Journal { kDefault, kWriteAhead };

// A database file with the one lock of the module that owns it. Every operation of that module
// runs inside Locked or Transaction, so operations never interleave; the lock is not re-entrant.
class Database {
 public:
  // Opens (or creates) the file and checks that it is an SQLite database. The error carries
  // SQLite's message (kind kDatabase).
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                Journal journal = Journal::kDefault);
  // Opens an existing database file for reading only, for a file that belongs to someone else:
  // the file is never created or touched (opened immutable: no lock, no journal or shared-memory
  // file beside it, also for a file in WAL mode, whose log is then not read), and every statement
  // that would change it fails. The error (kind kDatabase) carries SQLite's message: "unable to
  // open database file" for a missing path, "file is not a database" for another kind of file.
  static Result<std::unique_ptr<Database>> OpenReadOnly(const std::string& path);

  // Runs fn(Connection&) under the lock and returns what it returns.
  template <typename Fn>
  auto Locked(Fn&& fn) {
    GenerationBump bump(generation_);
    platform::MutexLock guard(mutex_);
    return fn(*connection_);
  }

  // A number that moves on when each Locked or Transaction call (the only ways to write) returns.
  // Data read (by any means) after this returned g, while it still returns g, is still current:
  // a copy of it may be kept under g. Any thread.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Runs fn(Connection&) on a read-only connection of its own, beside the writing one and without
  // its lock, when the file keeps a write-ahead log (whose readers never wait for the writer);
  // otherwise as Locked. `fn` must only read. Connections are opened as callers need them and
  // kept for the next; one that cannot be opened is the error. Any thread.
  template <typename Fn>
  auto Read(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (journal_ != Journal::kWriteAhead) {
      platform::MutexLock guard(mutex_);  // reads only, so the generation stays
      return fn(*connection_);
    }
    auto reader = TRY(TakeReader());
    auto result = fn(*reader);
    GiveReader(std::move(reader));
    return result;
  }

  // Runs fn(Connection&) under the lock inside one transaction: commits when fn's Result holds a
  // value, rolls back otherwise. Returns fn's error or the commit error.
  template <typename Fn>
  auto Transaction(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    GenerationBump bump(generation_);
    platform::MutexLock guard(mutex_);
    TRY(connection_->Exec("BEGIN"));
    auto result = fn(*connection_);
    if (!result) {
      (void)connection_->Exec("ROLLBACK");
      return result;
    }
    if (auto commit = connection_->Exec("COMMIT"); !commit) {
      (void)connection_->Exec("ROLLBACK");
      return std::unexpected(commit.error());
    }
    return result;
  }

 private:
  // Moves the generation on when the call it guards returns, after the lock is released, so a
  // write is counted only once it is committed (and even when fn throws).
  struct GenerationBump {
    std::atomic<uint64_t>& generation;
    ~GenerationBump() { generation.fetch_add(1, std::memory_order_acq_rel); }
  };

  Database(std::unique_ptr<Connection> connection, std::string path, Journal journal)
      : connection_(std::move(connection)), path_(std::move(path)), journal_(journal) {}
  // A connection to `path` opened with sqlite3_open_v2's `flags`, which waits for other
  // processes' locks; the error carries SQLite's message.
  static Result<std::unique_ptr<Connection>> OpenConnection(const std::string& path, int flags);
  Result<std::unique_ptr<Connection>> TakeReader() EXCLUDES(readers_mutex_);
  void GiveReader(std::unique_ptr<Connection> reader) EXCLUDES(readers_mutex_);

  platform::Mutex mutex_;
  std::atomic<uint64_t> generation_{0};
  const std::unique_ptr<Connection> connection_ PT_GUARDED_BY(mutex_);
  const std::string path_;
  const Journal journal_;
  platform::Mutex readers_mutex_;  // never held while a reader runs
  std::vector<std::unique_ptr<Connection>> readers_ GUARDED_BY(readers_mutex_);  // idle ones
};

}  // namespace platform::sql
