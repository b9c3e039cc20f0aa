// The service transport methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> ClientMethods() { return {}; }

}  // namespace tovaki
