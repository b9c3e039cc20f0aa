/*
 * Opens the database in the constructor, where failure throws, so a constructed store holds an
 * open database until moved from.
 */
#include "tovaki/database/store_database.h"

namespace tovaki::database {

StoreDatabase::StoreDatabase(const std::string& path, platform::sql::Journal journal) {
  auto database = platform::sql::Database::Open(path, journal);
  if (!database) platform::Fatal("failed to connect database", database.error());
  database_ = std::move(*database);
}

}  // namespace tovaki::database
