// The one database of a store module.
#pragma once

#include <memory>
#include <string>

#include "platform/data/sqlite.h"

namespace tovaki::database {

// The database a store module opens at start-up, owned by the application context (tovaki/app.h)
// and closed when it goes. Each store derives its own type from it, so that an operation cannot be
// handed the wrong store. Any thread may use an open store; it is moved only before that.
class StoreDatabase {
 public:
  // Opens `path` (creating the file when missing). Throws FatalError("failed to connect
  // database") when it cannot be opened as a database, with SQLite's error as its cause (also
  // written to standard error).
  explicit StoreDatabase(const std::string& path,
                         platform::sql::Journal journal = platform::sql::Journal::kDefault);

  StoreDatabase(StoreDatabase&&) = default;
  StoreDatabase& operator=(StoreDatabase&&) = default;

  // The open database with the store's one lock.
  platform::sql::Database& Get() { return *database_; }

 private:
  std::unique_ptr<platform::sql::Database> database_;
};

}  // namespace tovaki::database
