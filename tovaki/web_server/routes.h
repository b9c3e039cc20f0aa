// The LAN reading server's routes: its pages, a JSON view of the finished downloads, the
// downloaded picture files, the catalogue for reading apps under "/opds/" (opds.h) and the
// e-reader progress sync under "/kosync/" (kosync.h).
//
// Paths are matched after cleaning (a request whose path cleaning changes is redirected to the
// cleaned one); the longest matching pattern wins, a pattern ending in "/" matching every path
// below it and the others only themselves.
#pragma once

#include <memory>
#include <string>

#include "platform/net/http_server.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/picture_crcs.h"
#include "tovaki/web_server/comic_digests.h"
#include "tovaki/web_server/comic_pages.h"
#include "tovaki/web_server/feed_pages.h"
#include "tovaki/web_server/finished_shelf.h"
#include "tovaki/web_server/kosync_account.h"
#include "tovaki/web_server/scaled_pages.h"
#include "tovaki/web_server/shrink_slots.h"

namespace tovaki::web_server {

// What the routes read: the library and the folder whose files "/downloadResource/" serves,
// with what the server keeps between requests (shared by copies).
struct Library {
  comic_center::Store& store;
  std::string download_folder;
  std::shared_ptr<FinishedShelf> finished = std::make_shared<FinishedShelf>();
  std::shared_ptr<ComicPages> comic_pages = std::make_shared<ComicPages>();
  std::shared_ptr<ScaledPages> scaled_pages = std::make_shared<ScaledPages>();
  std::shared_ptr<ShrinkSlots> shrink_slots = std::make_shared<ShrinkSlots>();
  std::shared_ptr<FeedPages> feed_pages = std::make_shared<FeedPages>();
  std::shared_ptr<PictureCrcs> crcs = std::make_shared<PictureCrcs>();
  // The settings, which hold the e-reader sync account; null: nobody can register or sign in.
  properties::Store* settings = nullptr;
  std::shared_ptr<ComicDigests> digests =
      std::make_shared<ComicDigests>(store, download_folder, crcs);
  std::shared_ptr<KosyncState> kosync = std::make_shared<KosyncState>();
};

// The answer to `request`. Never fails: a library error is answered as its route states (500
// with the error's text, null or "{}"), a missing file with 404. Reads only, under the library's
// own lock or, for "/allDownloads.json", on a reading connection, but for "/kosync/", which
// writes reading positions; any thread.
platform::http::ServerResponse Route(const Library& library,
                                     const platform::http::ServerRequest& request);

}  // namespace tovaki::web_server
