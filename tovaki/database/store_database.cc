#include "tovaki/database/store_database.h"

namespace tovaki::database {

void StoreDatabase::Open(const std::string& path, platform::sql::Journal journal) {
  auto database = platform::sql::Database::Open(path, journal);
  if (!database) platform::Fatal("failed to connect database", database.error());
  database_ = std::move(*database);
}

platform::sql::Database& StoreDatabase::Get() {
  if (!database_) {
    platform::Fatal("?", platform::Error{platform::ErrorKind::kDatabase, "the store is not open"});
  }
  return *database_;
}

}  // namespace tovaki::database
