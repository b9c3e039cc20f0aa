/*
 * Checks that property secrets rest sealed, read back clear, and depend on a key file that is
 * created, guarded and reported on. Each fixture test owns a temporary folder that holds both the
 * property database and, through XDG_DATA_HOME, the key folder. The tests save and load through
 * the secret calls, then look past them at the raw property, the key file and the captured output.
 * XDG_DATA_HOME must be redirected before the first secret is sealed, or the key would land in the
 * real user's data folder.
 */
#include "tovaki/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/crypto.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki::secrets {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable on scope exit.
class ScopedEnv {
 public:
  // The old value is read before Set overwrites it. Only the pointer to the name is kept, so the
  // name must outlive the object, as string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  // Empty when the variable was not set at construction, so the destructor unsets it instead of
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

class SecretsTest : public ::testing::Test {
 protected:
  // Process id and test name together keep tests in parallel processes apart. XDG_DATA_HOME is
  // redirected in the initializer list, so it is already in force when the body opens the store.
  SecretsTest()
      : root_(fs::temp_directory_path() /
              ("secrets_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        cleanup_(Prepare(root_)),
        data_home_("XDG_DATA_HOME", (root_ / "user-data").string()) {
    store_.emplace(properties::InitDBConnect(root_.string()));
  }
  // The store goes first so that it no longer uses the files being deleted. XDG_DATA_HOME gets its
  // old value back afterwards, when data_home_ is destroyed.
  ~SecretsTest() override {
    store_.reset();
    fs::remove_all(root_);
  }

  // Returns a value only so that it can run in the initializer list, through cleanup_. Clearing
  // first drops what an earlier process with the same id may have left.
  static bool Prepare(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    return true;
  }

  properties::Store& store() { return *store_; }

  fs::path KeyFolderPath() const { return root_ / "user-data" / "tovaki"; }
  fs::path KeyFile() const { return KeyFolderPath() / "secrets.key"; }

  std::string Stored(std::string_view key) {
    return properties::LoadProperty(store(), key, "<none>");
  }

  static unsigned Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are written
  // before the mode becomes 0600. The key folder must exist already.
  void ReplaceKeyFile(std::string_view bytes) {
    fs::remove(KeyFile());
    std::ofstream(KeyFile(), std::ios::binary) << bytes;
    fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path root_;
  bool cleanup_;
  ScopedEnv data_home_;
  std::optional<properties::Store> store_;
};

TEST_F(SecretsTest, SavedSecretsAreStoredProtectedAndReadBackClear) {
  for (std::string_view key : {"password", "token"}) {
    SCOPED_TRACE(key);
    const std::string clear = std::string("clear-") + std::string(key) + "-口令";
    ASSERT_TRUE(SaveSecretProperty(store(), key, clear));
    const std::string stored = Stored(key);
    EXPECT_NE(stored, clear);
    EXPECT_TRUE(stored.starts_with("tvk1:")) << stored;
    EXPECT_EQ(stored.find(clear), std::string::npos);
    EXPECT_EQ(LoadSecretProperty(store(), key), clear);
  }
  // Sealing draws a fresh nonce, so equal secrets do not look equal at rest.
  ASSERT_TRUE(SaveSecretProperty(store(), "password", "same"));
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "same"));
  EXPECT_NE(Stored("password"), Stored("token"));
}

TEST_F(SecretsTest, KeyFolderAndFileGetExactModesWhateverTheUmask) {
  // A umask of 0 takes nothing off the modes requested at creation, so the exact modes below must
  // come from the code under test.
  const mode_t old_umask = ::umask(0);
  auto saved = SaveSecretProperty(store(), "password", "p");
  ::umask(old_umask);
  // Checked only once the umask is back, since a failed ASSERT leaves the test and the umask
  // belongs to the whole process.
  ASSERT_TRUE(saved);
  EXPECT_EQ(Mode(KeyFolderPath()), 0700u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  // No temporary file of the creation is left behind.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(KeyFolderPath())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SecretsTest, AKeyFolderLeftOpenIsClosedAgain) {
  // The folder exists with mode 0777 before the first save, so the save has to tighten a folder it
  // did not create.
  fs::create_directories(KeyFolderPath());
  fs::permissions(KeyFolderPath(), fs::perms::all);
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "t"));
  EXPECT_EQ(Mode(KeyFolderPath()), 0700u);
}

TEST_F(SecretsTest, ReopeningTheStoreKeepsTheSameKey) {
  ASSERT_TRUE(SaveSecretProperty(store(), "password", "kept"));
  const std::string key_bytes = [&] {
    std::ifstream in(KeyFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A second store opened on the same data reads the secret with the same key file.
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "also"));
  std::ifstream in(KeyFile(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key_bytes);
  // The new store is opened as the argument, before emplace destroys the old one.
  store_.emplace(properties::InitDBConnect(root_.string()));
  EXPECT_EQ(LoadSecretProperty(store(), "password"), "kept");
}

TEST_F(SecretsTest, ClearTextLeftByOlderDataIsReadThenResavedProtected) {
  ASSERT_TRUE(properties::SaveProperty(store(), "password", "legacy-password"));
  ASSERT_TRUE(properties::SaveProperty(store(), "token", "legacy-token"));
  EXPECT_EQ(LoadSecretProperty(store(), "password"), "legacy-password");
  EXPECT_EQ(LoadSecretProperty(store(), "token"), "legacy-token");

  ASSERT_TRUE(SaveSecretProperty(store(), "password", LoadSecretProperty(store(), "password")));
  EXPECT_TRUE(Stored("password").starts_with("tvk1:"));
  EXPECT_EQ(LoadSecretProperty(store(), "password"), "legacy-password");
}

TEST_F(SecretsTest, EmptyStaysEmptyAndNeedsNoKey) {
  ASSERT_TRUE(SaveSecretProperty(store(), "token", ""));
  EXPECT_EQ(Stored("token"), "");
  EXPECT_EQ(LoadSecretProperty(store(), "token"), "");
  EXPECT_EQ(LoadSecretProperty(store(), "password"), "");
  EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(SecretsTest, UnreadableValuesCountAsEmptyWithAWarningThatHidesTheValue) {
  ASSERT_TRUE(SaveSecretProperty(store(), "password", "the-real-secret"));
  const std::string good = Stored("password");
  // Index 12 is the eighth symbol after the five-character prefix. Swapping in 'A' or 'B' keeps
  // the text valid base64, so decoding still succeeds and only decryption can notice the change.
  std::string flipped = good;
  // A symbol well inside the text: the last ones may carry only padding bits.
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string stored;
    std::optional<std::string> key_file;  // replaces the key file when set
    std::string reason;
  };
  // "@@@@" fails in decoding, with byte 0 counted from after the prefix. "AAAA" decodes to just
  // three bytes. 32 bytes of 'k' have a key's length but are the wrong key, while 7 bytes already
  // fail as a key file.
  const std::vector<Case> cases = {
      {"damaged ciphertext", flipped, std::nullopt, "cannot decrypt"},
      {"not base64", "tvk1:@@@@", std::nullopt, "illegal base64 data at input byte 0"},
      {"too short", "tvk1:AAAA", std::nullopt, "cannot decrypt"},
      {"another user's key", good, std::string(32, 'k'), "cannot decrypt"},
      {"damaged key file", good, std::string(7, 'k'), "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept so that the end of the round can put it back: `good` opens only with the key that
    // sealed it.
    const std::string saved_key = [&] {
      std::ifstream in(KeyFile(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_TRUE(properties::SaveProperty(store(), "password", c.stored));
    if (c.key_file) ReplaceKeyFile(*c.key_file);

    ::testing::internal::CaptureStderr();
    const std::string read = LoadSecretProperty(store(), "password");
    const std::string warning = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read, "");
    EXPECT_NE(warning.find("password"), std::string::npos) << warning;
    EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
    EXPECT_EQ(warning.find("the-real-secret"), std::string::npos) << warning;
    EXPECT_EQ(warning.find(c.stored.substr(5)), std::string::npos) << warning;
    if (c.key_file) ReplaceKeyFile(saved_key);
  }
}

TEST_F(SecretsTest, AMissingKeyFileMakesProtectedValuesEmpty) {
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "t0ken"));
  fs::remove(KeyFile());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadSecretProperty(store(), "token"), "");
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("token"), std::string::npos) << warning;
  EXPECT_NE(warning.find("secrets.key"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("t0ken"), std::string::npos) << warning;
  // A later save creates a new key and works again.
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "fresh"));
  EXPECT_EQ(LoadSecretProperty(store(), "token"), "fresh");
}

TEST_F(SecretsTest, ADamagedKeyFileFailsTheSaveWithoutTheValue) {
  fs::create_directories(KeyFolderPath());
  ReplaceKeyFile("short");
  auto saved = SaveSecretProperty(store(), "password", "never-shown");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "the secrets key " + KeyFile().string() + " is damaged");
  EXPECT_EQ(Stored("password"), "<none>");
}

TEST_F(SecretsTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // One slot per thread, sized beforehand, lets the threads store their results without a lock.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // No key file exists yet, so the threads race to create it. A value sealed with a key that
      // did not stay would fail to open below.
      auto value = Protect("secret-" + std::to_string(i));
      sealed[i] = value ? *value : "error: " + value.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(sealed[i]);
    auto opened = Reveal(sealed[i]);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, "secret-" + std::to_string(i));
  }
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(KeyFolderPath())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SecretsTest, SecretsNeverReachTheStatementLog) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(SaveSecretProperty(store(), "password", "log-probe-password"));
  ASSERT_TRUE(SaveSecretProperty(store(), "token", "log-probe-token"));
  EXPECT_EQ(LoadSecretProperty(store(), "password"), "log-probe-password");
  // Read while the capture is still on, so the log of this plain load is checked as well, for the
  // sealed text too.
  const std::string stored = Stored("token");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("log-probe"), std::string::npos) << log;
  EXPECT_EQ(log.find(stored), std::string::npos) << log;
}

TEST(SecretsKeyFolderTest, FollowsTheUserDataFolderRules) {
  {
    ScopedEnv data_home("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(KeyFolder().value(), "/srv/data/tovaki");
    EXPECT_EQ(KeyFilePath().value(), "/srv/data/tovaki/secrets.key");
  }
  ScopedEnv home("HOME", "/home/reader");
  // Unset, empty and relative values all fall back to .local/share under HOME.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/data")}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv data_home("XDG_DATA_HOME", value);
    EXPECT_EQ(KeyFolder().value(), "/home/reader/.local/share/tovaki");
  }
}

}  // namespace
}  // namespace tovaki::secrets
