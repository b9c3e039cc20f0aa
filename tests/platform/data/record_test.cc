/*
 * Checks that a record's Fields() list can be read at compile time and walked at run time. Derived
 * puts its own field after those of Base; the static assertions read the list through kFieldsOf,
 * and the test applies each member pointer to a live record through ForEachField.
 */
#include "platform/data/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Base {
  std::string id;
  int count = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", "id", &Base::id, FieldRole::kPrimaryKey},
                      Field{"count", "count_column", &Base::count}};
  }
};

struct Derived : Base {
  bool done = false;
  static constexpr auto Fields() {
    return std::tuple_cat(Base::Fields(), std::tuple{Field{"", "done", &Derived::done}});
  }
};

// The field list is a compile-time constant, so walking it costs no construction at run time.
static_assert(std::get<1>(kFieldsOf<Derived>).column == "count_column");
static_assert(std::get<2>(kFieldsOf<Derived>).json.empty());
static_assert(FieldCount<Derived>() == 3);

TEST(RecordTest, ForEachFieldWalksBaseFieldsFirstInDeclaredOrder) {
  Derived record;
  record.id = "a";
  record.count = 7;
  record.done = true;
  std::vector<std::string> walked;
  ForEachField<Derived>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    std::string value;
    // The lambda is instantiated for each field type, so the choice must be made at compile time:
    // std::to_string has no overload for std::string. The bool is promoted to int, hence done=1.
    if constexpr (std::is_same_v<T, std::string>) {
      value = record.*field.member;
    } else {
      value = std::to_string(record.*field.member);
    }
    walked.push_back(std::string(field.column) + "=" + value);
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"id=a", "count_column=7", "done=1"}));
}

}  // namespace
}  // namespace platform
