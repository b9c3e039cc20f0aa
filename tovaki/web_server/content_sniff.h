// The media type of a body told from its first bytes, for answers whose type nothing else states.
#pragma once

#include <string_view>

namespace tovaki::web_server {

// How many leading bytes SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The type of a body starting with `head` (its first kSniffLength bytes, or all of a shorter
// one) by the usual content-sniffing signatures: icons, BMP, GIF, WebP, PNG and JPEG pictures,
// gzip data and PDF by their magic bytes, HTML by its opening tag, other text (no control bytes
// but blanks) as "text/plain; charset=utf-8", and "application/octet-stream" for the rest.
std::string_view SniffContentType(std::string_view head);

}  // namespace tovaki::web_server
