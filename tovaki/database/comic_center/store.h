// The open library database, for the operation files of the comic_center module only.
#pragma once

#include "platform/sqlite.h"

namespace tovaki::comic_center {

// The database opened by InitDBConnect. Throws FatalError("?") before it is open.
platform::sql::Database& Store();

}  // namespace tovaki::comic_center
