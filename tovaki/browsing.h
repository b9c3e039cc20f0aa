// The cached service reads that the downloads and the subscriptions share with the browsing
// methods.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "qiro/records.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;

// The library's copy of the service's details `comic`, under the service's own id: the two lists
// as the texts of JSON arrays, the thumbnail's three fields, the counts narrowed to 32 bits as the
// history and the subscriptions keep them.
comic_center::ComicInfo LibraryComicInfo(const qiro::records::ComicInfo& comic);

// A comic's details and the JSON text they were read from or saved as.
struct CachedComicInfo {
  qiro::records::ComicInfo comic;
  std::string json;
};

// The details of `comic_id` from the response cache ("COMIC_INFO$<id>", fresh for 7 days), else
// fetched from the service and saved there. Errors: the service's, and the decode error of a
// cached text that is not a comic's details. Any thread; a failing cache read throws
// FatalError("?").
platform::Result<CachedComicInfo> comicInfoInner(App& app, std::string_view comic_id);

// Episode page `page` of `comic_id` through the response cache, under the key and expiry of the
// `comicEpPage` method ("COMIC_EP_PAGE$<id>$<page>", 2 hours). Errors as for comicInfoInner.
platform::Result<qiro::records::EpPage> epPageInner(App& app, std::string_view comic_id,
                                                    int64_t page);

// Forgets the cached details of `comic_id`. Returns the database error.
platform::Result<void> ComicInfoCleanCache(App& app, std::string_view comic_id);

}  // namespace tovaki
