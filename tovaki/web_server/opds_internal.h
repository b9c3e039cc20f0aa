// What the catalogue's files share: the handlers behind Opds (opds.h), the answers they build
// and the escaping of the parts of a link. For tovaki/web_server/opds*.cc only.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/http_server.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server::opds {

using platform::http::ServerRequest;
using platform::http::ServerResponse;

inline constexpr std::string_view kNavigationType =
    "application/atom+xml;profile=opds-catalog;kind=navigation";
inline constexpr std::string_view kAcquisitionType =
    "application/atom+xml;profile=opds-catalog;kind=acquisition";
inline constexpr std::string_view kCbzType = "application/vnd.comicbook+zip";

// Which downloads an acquisition feed lists.
enum class Shelf { kAll, kRecentlyRead, kSearch };

ServerResponse NavigationFeed();
ServerResponse AcquisitionFeed(const Library& library, const ServerRequest& request, Shelf shelf);
ServerResponse SearchDescription();
// `rest` is "<id>/<n>".
ServerResponse Page(const Library& library, const ServerRequest& request, std::string_view rest);
ServerResponse Cbz(const Library& library, std::string_view comic_id);

// Whether `id` can name a comic in a path: not empty, no "/", no control byte, not "." or "..".
bool IsPathId(std::string_view id);

ServerResponse Answer(int status, std::string body, std::string_view type);
ServerResponse NotFound();
ServerResponse Failure(const platform::Error& error);  // 500 with the error's text

}  // namespace tovaki::web_server::opds
