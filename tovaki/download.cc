// The download methods of the interface.
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> DownloadMethods() { return {}; }

}  // namespace tovaki
