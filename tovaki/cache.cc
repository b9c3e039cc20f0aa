// The cache methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> CacheMethods() { return {}; }

}  // namespace tovaki
