#include "tests/tovaki/service_support.h"

#include <gtest/gtest.h>

#include "tovaki/database/properties/properties.h"

namespace tovaki::testing {

void RouteServiceTo(App& app, const std::string& address, const std::string& token) {
  EXPECT_TRUE(properties::SaveProperty(app.properties(), "switchAddress2", address));
  EXPECT_TRUE(properties::SaveProperty(app.properties(), "switchAddress", "2"));
  app.transport().InitClient(app.properties());
  app.qiro().SetToken(token);
}

}  // namespace tovaki::testing
