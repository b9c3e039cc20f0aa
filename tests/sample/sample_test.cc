// The sample program as a person stops it: with Ctrl+C or a plain kill.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sample_host.h"

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// The stand-in's certificate and whatever else the run writes to its temporary folder go with it.
TEST(SampleTest, AStoppedSampleLeavesNothingInTheTemporaryFolder) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    SampleHost host;
    EXPECT_EQ(Entries(host.temporary_folder()).size(), 1u);
    const auto status = host.Stop(signal);
    ASSERT_TRUE(status.has_value()) << "the sample did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << host.Stderr();
    EXPECT_EQ(Entries(host.temporary_folder()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovaki::testing
