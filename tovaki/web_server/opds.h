// The catalogue that reading apps browse: OPDS 1.2 feeds of the finished downloads with the Page
// Streaming Extension, each picture on its own (shrunk on request) and each comic as one CBZ,
// all under "/opds/".
//
// Every link is a relative reference, resolved against the feed that holds it, so the catalogue
// works under whatever address and prefix a reader reaches it by. Comic ids in paths are only
// looked up in the library; every file is opened inside the download folder, as the resource
// route opens it.
#pragma once

#include <string_view>

#include "platform/net/http_server.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server {

// The answer to a request whose cleaned path begins with "/opds/"; `rest` is the path after that
// prefix. Paths:
//   ""                  the navigation feed: all downloads, recently read, search;
//   "all", "recent"     acquisition feeds of 50 entries a page ("?page=" from 1);
//   "search.xml"        the OpenSearch description; "search?q=" its results, paged alike;
//   "pse/<id>/<n>"      the n-th picture (from 0) in reading order, "?width=" shrinking it;
//   "cbz/<id>"          the comic as a CBZ built while it is sent.
// Anything else, a page past the last and an unknown comic or picture answer 404; a library
// failure 500 with its text. Reads only; any thread.
platform::http::ServerResponse Opds(const Library& library,
                                    const platform::http::ServerRequest& request,
                                    std::string_view rest);

}  // namespace tovaki::web_server
