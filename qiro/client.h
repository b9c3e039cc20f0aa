// The one service client of the process: the HTTP client every service request goes through and
// the session token those requests carry.
#pragma once

#include <memory>
#include <string>

#include "platform/net/http.h"

namespace qiro {

// Installs the HTTP client that carries every later service request (the transport code calls it
// whenever it rebuilds its transports). Thread-safe; requests already under way finish on the
// client they started with.
void SetHttpClient(std::shared_ptr<platform::http::Client> client);

// The installed HTTP client, or nullptr before the first SetHttpClient. Thread-safe.
std::shared_ptr<platform::http::Client> HttpClient();

// Replaces the session token sent in the `authorization` header of requests whose headers are
// built from now on. Thread-safe; a request never sees a half-written token.
void SetToken(std::string token);

// The current session token; empty until a login or a restored session sets it. Thread-safe.
std::string Token();

}  // namespace qiro
