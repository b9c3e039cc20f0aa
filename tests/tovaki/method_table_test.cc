// The method table as FlatInvoke builds it from the rows of every area.
#include "tovaki/method_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovaki {
namespace {

MethodRow Row(std::string_view name) {
  return {name, forms::None([name] { return std::string(name); })};
}

TEST(MethodTableTest, ANameListedTwiceIsRefusedNotDropped) {
  MethodTable table = MethodTable::Build({Row("one"), Row("two")});
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(table.Find("two"), nullptr);
  EXPECT_EQ(table.Find("three"), nullptr);

  try {
    (void)MethodTable::Build({Row("one"), Row("two"), Row("one")});
    ADD_FAILURE() << "no error";
  } catch (const platform::FatalError& error) {
    EXPECT_STREQ(error.what(), "method one is listed twice in the method table");
  }
  // The program's own table has no such name.
  EXPECT_NO_THROW(MethodTable::OfAllAreas());
}

}  // namespace
}  // namespace tovaki
