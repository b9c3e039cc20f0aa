// The reading history shared through a history file on a WebDAV server, for the callers beside
// the method `mergeHistoriesFromWebDav` that hold the account elsewhere (the browser interface
// keeps one saved).
#pragma once

#include <string>
#include <tuple>

#include "platform/base/result.h"
#include "platform/data/record.h"
#include "tovaki/database/comic_center/comic_center.h"

namespace tovaki {

// Where the history file lies and how to sign in to its server: the parameter of
// `mergeHistoriesFromWebDav`.
struct WebDavHistoryFile {
  std::string root;  // the collection's address; a final "/" is added when missing
  std::string username;
  std::string password;
  std::string file;  // the file's path below the root

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"root", "", &WebDavHistoryFile::root},
        Field{"username", "", &WebDavHistoryFile::username},
        Field{"password", "", &WebDavHistoryFile::password},
        Field{"file", "", &WebDavHistoryFile::file},
    };
  }
};

// One sync run: merges the file's entries into `library`, newest visit winning (a missing file
// merges nothing), then replaces the file with the newest 1000 entries. Fails with the WebDAV
// client's error for the request that failed ("webdav: GET <file>: 401 Unauthorized"), the
// file's decoding error ("history file <file>: ...") or the library's; what was merged before a
// failure stays merged, and the old file stays until the new one replaces it. Runs on the
// calling thread.
platform::Result<void> MergeHistoriesFromWebDav(comic_center::Store& library,
                                                const WebDavHistoryFile& account);

}  // namespace tovaki
