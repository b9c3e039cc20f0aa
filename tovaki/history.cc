// The reading history methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> HistoryMethods() { return {}; }

}  // namespace tovaki
