// The e-reader progress sync protocol under "/kosync/", so that e-reader apps keep their reading
// positions on this server (and the history, kosync_progress.h) and pick up those read here. An
// app's "custom sync server" is then http://<address>:<port>/kosync, the address one of
// LanAddresses() (lan_server.h).
//
// Every answer is JSON ("application/json"), whatever media type the request accepts. Paths:
//   POST "users/create"      {"username","password"}: the one account (kosync_account.h);
//                            201 {"username"}, 402 {"code":2005} while registration is off,
//                            402 {"code":2002} for the existing name, 403 {"code":2003} for a
//                            missing or empty field.
//   GET  "users/auth"        200 {"authorized":"OK"}, else 401 {"code":2001}.
//   PUT  "syncs/progress"    {"document","progress","percentage","device","device_id"}: stores the
//                            position; 200 {"document","timestamp"} (Unix seconds).
//   GET  "syncs/progress/<document>"  the last position, with its "timestamp", or {}.
// The last three sign in with the headers "x-auth-user" and "x-auth-key"; a client address that
// failed SignInLimit::kFailures times within a minute gets 429 until the oldest failure is a
// minute old. Another method on a path answers 405, an unknown path 404.
#pragma once

#include <string_view>

#include "platform/net/http_server.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server {

// The answer to a request whose cleaned path begins with "/kosync/"; `rest` is the path after
// that prefix. A library failure answers 500 with its text. Any thread.
platform::http::ServerResponse Kosync(const Library& library,
                                      const platform::http::ServerRequest& request,
                                      std::string_view rest);

}  // namespace tovaki::web_server
