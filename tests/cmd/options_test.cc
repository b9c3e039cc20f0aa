/*
 * Checks how stored texts become a window size and start state, how a semicolon-separated text
 * becomes the engine's argument list, and what the assembled options contain. The fixture opens a
 * fresh settings store for each test in a folder named after the process id. The window tests
 * write raw texts with SaveProperty and read them back through LoadWindowSettings, while the
 * options test brings its own scratch application.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cmd/plugin.h"
#include "support/scratch_app.h"
#include "tovaki/database/properties/properties.h"

namespace cmd {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("options_test_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The store is optional so that it can be opened only once its folder exists.
    settings_.emplace(tovaki::properties::InitDBConnect(folder_.string()));
  }
  void TearDown() override {
    // The store is closed before its folder is deleted.
    settings_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  std::optional<tovaki::properties::Store> settings_;
};

TEST_F(OptionsTest, WindowSizeFallsBackForMissingAndBadValues) {
  struct Case {
    std::string width, height;  // "-" leaves the key absent
    int expected_width, expected_height;
  };
  // All rows share one store, so "-" means absent only in the first row; later it would keep the
  // previous value. Zero, negative and unreadable numbers fall back to 600 and 900, each side on
  // its own. A number too large for an int is capped: 99999999999 becomes 2147483647.
  const Case cases[] = {
      {"-", "-", 600, 900},
      {"800", "700", 800, 700},
      {"wide", "0", 600, 900},
      {"-5", "-1", 600, 900},
      {"", "", 600, 900},
      {"0x20", " 700", 600, 900},
      {"1024", "99999999999", 1024, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width + " x " + c.height);
    if (c.width != "-") {
      ASSERT_TRUE(tovaki::properties::SaveProperty(*settings_, "window_width", c.width));
    }
    if (c.height != "-") {
      ASSERT_TRUE(tovaki::properties::SaveProperty(*settings_, "window_height", c.height));
    }
    WindowSettings settings = LoadWindowSettings(*settings_);
    EXPECT_EQ(settings.width, c.expected_width);
    EXPECT_EQ(settings.height, c.expected_height);
  }
}

TEST_F(OptionsTest, FullScreenFollowsTheBooleanWords) {
  // Nothing is stored yet, so this is the default.
  EXPECT_EQ(LoadWindowSettings(*settings_).start_state, platform::StartState::kNormal);
  // Only certain spellings count: "TRUE" maximizes, but the mixed "tRUE" and the word "yes" do
  // not.
  const std::pair<std::string, platform::StartState> cases[] = {
      {"true", platform::StartState::kMaximized}, {"TRUE", platform::StartState::kMaximized},
      {"1", platform::StartState::kMaximized},    {"t", platform::StartState::kMaximized},
      {"false", platform::StartState::kNormal},   {"yes", platform::StartState::kNormal},
      {"", platform::StartState::kNormal},        {"tRUE", platform::StartState::kNormal},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(tovaki::properties::SaveProperty(*settings_, "full_screen", stored));
    EXPECT_EQ(LoadWindowSettings(*settings_).start_state, expected);
  }
}

TEST_F(OptionsTest, EngineArgumentsStartWithTheProgramNamePlace) {
  EXPECT_EQ(EngineArguments("--disable-dart-asserts;--disable-observatory"),
            (std::vector<std::string>{"", "--disable-dart-asserts", "--disable-observatory"}));
  // Splitting an empty text still gives one empty piece, which follows the empty first place and
  // makes two entries. Empty pieces between separators are kept as well.
  EXPECT_EQ(EngineArguments(""), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(EngineArguments("--a;;--b"), (std::vector<std::string>{"", "--a", "", "--b"}));
}

TEST_F(OptionsTest, OptionsCarryThePluginsInOrderAndTheSocket) {
  tovaki::testing::ScratchApp scratch;
  // Declared after `scratch`, so the plugins built from its application are destroyed before it.
  auto options = BuildOptions(scratch.app());
  ASSERT_EQ(options.plugins.size(), 3u);
  EXPECT_NE(dynamic_cast<TovakiPlugin*>(options.plugins[0].get()), nullptr);
  EXPECT_EQ(options.socket_path, scratch.data_folder() + "/engine.sock");
  EXPECT_EQ(options.engine_arguments.front(), "");
  EXPECT_EQ(options.product_name, "tovaki");
}

}  // namespace
}  // namespace cmd
