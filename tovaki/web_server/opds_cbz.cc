// The catalogue's acquisition: a comic as one CBZ, built while it is sent.
#include "tovaki/web_server/opds_internal.h"

namespace tovaki::web_server::opds {

ServerResponse Cbz(const Library&, std::string_view) { return NotFound(); }

}  // namespace tovaki::web_server::opds
