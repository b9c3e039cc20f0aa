// The method table as FlatInvoke builds it from the rows of every area.
#include "tovaki/method_table.h"

#include <gtest/gtest.h>

#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

MethodRow Row(std::string_view name) {
  return {name, forms::None([name] { return std::string(name); })};
}

TEST(MethodTableTest, ANameListedTwiceIsRefusedNotDropped) {
  MethodTable table = BuildMethodTable({Row("one"), Row("two")});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("two")->second(""), "two");

  try {
    (void)BuildMethodTable({Row("one"), Row("two"), Row("one")});
    ADD_FAILURE() << "no error";
  } catch (const platform::FatalError& error) {
    EXPECT_STREQ(error.what(), "method one is listed twice in the method table");
  }
  // The program's own table has no such name.
  EXPECT_NO_THROW(PrepareMethodTable());
}

}  // namespace
}  // namespace tovaki
