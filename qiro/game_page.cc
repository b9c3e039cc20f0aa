/*
 * Fetches a page's body: the request is built before the client is looked up, so a malformed url
 * is reported even when no client is installed.
 */
#include "qiro/game_page.h"

#include <optional>

#include "qiro/client.h"
#include "qiro/protocol.h"

namespace qiro {

platform::Result<std::string> GamePageBody(Session& session, std::string_view url) {
  auto request = TRY(NewRequest("GET", url, std::nullopt));
  request.headers.emplace_back("User-Agent", std::string(kBrowserUserAgent));
  auto client = session.HttpClient();
  if (!client) return platform::Fail(platform::ErrorKind::kUnavailable, "no service client");
  auto response = TRY(client->Send(request));
  return std::move(response.body);
}

}  // namespace qiro
