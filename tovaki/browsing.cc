// The browsing methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> BrowsingMethods() { return {}; }

}  // namespace tovaki
