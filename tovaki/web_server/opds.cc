/*
 * Picks the answer for a catalogue path and builds the plain answers its handlers share. Whole
 * names are compared first, then the "pse/" and "cbz/" prefixes, whose remainder goes on to the
 * handler; what matches nothing is a 404. Query parameters are not looked at here: the feeds read
 * them from the request.
 */
#include "tovaki/web_server/opds.h"

#include <utility>

#include "tovaki/web_server/opds_internal.h"

namespace tovaki::web_server {
namespace opds {

bool IsPathId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // Read as unsigned, since bytes of UTF-8 text from 0x80 up would be negative in a signed char
  // and fail the control character test.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ServerResponse Answer(int status, std::string body, std::string_view type) {
  ServerResponse response;
  response.status = status;
  // An empty type sends no Content-Type at all, as NotFound does.
  if (!type.empty()) response.headers.emplace_back("Content-Type", std::string(type));
  response.body = std::move(body);
  return response;
}

ServerResponse NotFound() { return Answer(404, "", ""); }

ServerResponse Failure(const platform::Error& error) {
  return Answer(500, error.message, "text/plain; charset=utf-8");
}

}  // namespace opds

platform::http::ServerResponse Opds(const Library& library,
                                    const platform::http::ServerRequest& request,
                                    std::string_view rest) {
  using namespace opds;
  if (rest.empty()) return NavigationFeed();
  if (rest == "all") return AcquisitionFeed(library, request, Shelf::kAll);
  if (rest == "recent") return AcquisitionFeed(library, request, Shelf::kRecentlyRead);
  if (rest == "search") return AcquisitionFeed(library, request, Shelf::kSearch);
  if (rest == "search.xml") return SearchDescription();
  if (rest.starts_with("pse/")) return Page(library, request, rest.substr(4));
  if (rest.starts_with("cbz/")) return Cbz(library, rest.substr(4));
  return NotFound();
}

}  // namespace tovaki::web_server
