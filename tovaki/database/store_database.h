// The one database of a store module.
#pragma once

#include <memory>
#include <string>

#include "platform/data/sqlite.h"

namespace tovaki::database {

// Holds the database a store module opens once at start-up. Open and Get follow the rules every
// store shares: a file that cannot be opened as a database stops start-up, and an operation of a
// store that was never opened is a failing read. Open runs before the store is used from other
// threads.
class StoreDatabase {
 public:
  // Opens `path` (creating the file when missing). Throws FatalError("failed to connect
  // database") when it cannot be opened as a database, with SQLite's error as its cause (also
  // written to standard error).
  void Open(const std::string& path,
            platform::sql::Journal journal = platform::sql::Journal::kDefault);

  // The open database. Throws FatalError("?") before Open, its cause saying so.
  platform::sql::Database& Get();

 private:
  std::unique_ptr<platform::sql::Database> database_;
};

}  // namespace tovaki::database
