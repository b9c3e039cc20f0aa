// The account methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> AccountMethods() { return {}; }

}  // namespace tovaki
