// The route of a test's context to a stand-in of the comic service.
#pragma once

#include <string>

#include "tovaki/app.h"

namespace tovaki::testing {

// Sends the service client of `app` to `address` ("127.0.0.1:<port>") through the alternative
// endpoint 2, as a user who chose that endpoint would, and signs it in with `token` (empty:
// signed out). A setting that cannot be saved fails the test.
void RouteServiceTo(App& app, const std::string& address, const std::string& token);

}  // namespace tovaki::testing
