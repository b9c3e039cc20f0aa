// The routes of the interface server, on 127.0.0.1:<port>:
//   /, /index.html, /<page file>, /vendor/vue.js, /vendor/vue-router.js, /icon.png: the pages,
//       which need no session, so that a page opened without one can say how to get in
//   POST /api/session {"secret":...}: 204 with the session cookie, 401 for a wrong secret;
//   GET /api/session: 200 {} with a valid cookie, else 401
//   POST /api/call/<method>, the parameter text as the body: 200 with the result text, 422
//       {"message":...} with the method's error, 404 for an unknown method
//   GET /api/events: the event stream (tovaki/interface/event_stream.h)
//   GET /api/picture?path=<absolute path>: a file of the picture cache or the download folder
//   GET /api/folders?path=<absolute path>&hidden=1: the sub-folders of a folder
// Every request passes RefuseByOrigin first (tovaki/interface/access.h), and every /api/ route but
// /api/session needs the session cookie (401 {"message":...} without it). No answer carries a
// CORS header.
#pragma once

#include <atomic>

#include "platform/net/http_server.h"
#include "tovaki/interface/access.h"
#include "tovaki/interface/call_slots.h"
#include "tovaki/interface/event_stream.h"

namespace tovaki {
class App;
}

namespace tovaki::interface {

// What the routes of one running server share.
struct Context {
  App& app;
  Sessions& sessions;
  EventStreams& streams;
  CallSlots& calls;
  // The port listened on, set once Listen has bound it; a request that comes first waits for it.
  std::atomic<int> port{0};
};

// Answers `request`. Thread-safe.
platform::http::ServerResponse Route(Context& context,
                                     const platform::http::ServerRequest& request);

// The parts of Route, each answering a request that passed the access rule.

// The embedded page file of `path` ("/" is "/index.html"), or 404.
platform::http::ServerResponse PageFile(const platform::http::ServerRequest& request);
// The picture of the query's `path`, when it lies below the picture cache or the download folder
// of `app` with every link resolved, and is a regular file; 404 otherwise.
platform::http::ServerResponse Picture(App& app, const platform::http::ServerRequest& request);
// The sorted names of the sub-folders of the query's `path` (by default the home folder), hidden
// ones only with `hidden=1`; 422 with the reason for a path that is not an absolute folder that
// can be read.
platform::http::ServerResponse Folders(const platform::http::ServerRequest& request);

}  // namespace tovaki::interface
