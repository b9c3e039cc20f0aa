// The game site's download pages: plain web pages, fetched as a desktop browser would.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "qiro/client.h"

namespace qiro {

// The User-Agent the game site's pages are asked for with.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/92.0.4515.131 Safari/537.36";

// The body of a GET of `url` (an absolute address) sent with the HTTP client of `session` under
// kBrowserUserAgent, without the service's headers or signature. The HTTP status is not looked
// at. Errors: the request cannot be built, "no service client" before the session's SetHttpClient,
// the transport's. Thread-safe.
platform::Result<std::string> GamePageBody(Session& session, std::string_view url);

}  // namespace qiro
