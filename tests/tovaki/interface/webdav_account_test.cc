// The WebDAV account the history page keeps: saved with its password sealed, answered without
// it, and synced with against a real WebDAV server (rclone).
#include "tovaki/interface/webdav_account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/crypto.h"
#include "support/scratch_app.h"
#include "support/webdav_servers.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/secrets.h"
#include "tovaki/tovaki.h"

namespace tovaki::interface {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUser[] = "reader";
// The colon and the letters outside ASCII make this a demanding password: it must come back byte
// for byte from the JSON form, the sealing and the server's login.
constexpr char kPassword[] = "dav:pässwörd-7Qx";

// Points XDG_DATA_HOME, where the secrets key lives, at `folder` while it lives.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::string& folder) {
    // Copied before setenv, since the pointer getenv returns may not outlive a change of the
    // environment.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  // A variable that was unset is unset again, not left as an empty string, which programs may
  // treat differently.
  ~ScopedDataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  // Empty when the variable was not set at all, as opposed to set to "".
  std::optional<std::string> old_;
};

// The files below `folder` whose bytes contain `text`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> holding;
  // Raw bytes are searched through every subfolder, so the text is found wherever it lies in a
  // file, in a database page as well as in plain text.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.find(text) != std::string::npos) holding.push_back(entry.path().string());
  }
  return holding;
}

// `object` is a copy, so the caller's form stays as it was. An existing key is replaced, a new one
// added.
json With(json object, const std::string& key, const json& value) {
  object[key] = value;
  return object;
}

// Each test gets its own server, key folder and app. Calls go in by method name with JSON text, as
// the page makes them, while Stored() looks at the saved properties behind them.
class WebDavAccountTest : public ::testing::Test {
 protected:
  App& app() { return scratch_.app(); }

  // Folds success and failure into one string, so a single comparison checks either. "" is a
  // success with nothing to answer.
  std::string Call(std::string_view method, const std::string& params = "") {
    auto result = FlatInvoke(app(), method, params);
    return result ? *result : "error: " + result.error().message;
  }
  std::string Save(const json& form) { return Call("saveWebDavAccount", form.dump()); }
  // The default empty password is the form of a page that does not ask for it again.
  json Account(const std::string& password = "") {
    return {{"root", server_.root()},
            {"username", kUser},
            {"file", "h/history.json"},
            {"password", password}};
  }
  // Reads the property without going through the account's methods, so a sealed password shows
  // here as it is stored.
  std::string Stored(std::string_view key) {
    return properties::LoadProperty(app().properties(), key, "<none>");
  }

  // The order of these members matters. The key folder must exist before XDG_DATA_HOME points at
  // it, and the variable must be set before the app starts. Destruction runs backwards, so the app
  // is gone before the variable is restored.
  testing::RcloneWebDav server_{kUser, kPassword};
  // The user's secrets key, outside the data folder.
  testing::ScratchDatabases user_data_{"_user"};
  ScopedDataHome data_home_{user_data_.path()};
  testing::ScratchApp scratch_;
};

TEST_F(WebDavAccountTest, ThePasswordIsSealedAndNeverAnswered) {
  // Compared as a whole object, so a "password" field in the answer would fail the test too.
  const json answered = {{"root", server_.root()},
                         {"username", kUser},
                         {"file", "h/history.json"},
                         {"passwordSaved", true}};
  EXPECT_EQ(json::parse(Save(Account(kPassword))), answered);
  EXPECT_EQ(json::parse(Call("loadWebDavAccount")), answered);
  EXPECT_TRUE(Stored(kWebDavPasswordKey).starts_with(secrets::kProtectedPrefix));
  // The prefix alone would not show that the password can be recovered; revealing it with the key
  // does.
  EXPECT_EQ(secrets::Reveal(Stored(kWebDavPasswordKey)).value_or("?"), kPassword);

  ASSERT_EQ(Call("mergeHistoriesFromSavedWebDav"), "");
  // An empty history is written as an empty array.
  EXPECT_EQ(server_.ReadFile("h/history.json").value_or("missing"), "[]");
  // Saved again without a password, as the page does on each sync: the saved one stays.
  EXPECT_EQ(json::parse(Save(Account())), answered);
  // Shows that the kept password still works: without it the server answers 401, as at the end of
  // this test.
  ASSERT_EQ(Call("mergeHistoriesFromSavedWebDav"), "");
  EXPECT_EQ(FilesHolding(scratch_.data_folder(), kPassword), std::vector<std::string>{});

  // Forgotten, the account stays without it.
  EXPECT_EQ(json::parse(Save(With(Account(), "forgetPassword", true))),
            With(answered, "passwordSaved", false));
  EXPECT_EQ(Stored(kWebDavPasswordKey), "");
  // The request still reaches the server, which refuses it. A lost account would give "no WebDAV
  // account is saved" instead.
  EXPECT_EQ(Call("mergeHistoriesFromSavedWebDav"),
            "error: webdav: GET h/history.json: 401 Unauthorized");
}

// A password an older page saved in the clear still syncs, and the first read seals it.
TEST_F(WebDavAccountTest, AClearPasswordLeftByAnOlderPageIsSealedAtFirstRead) {
  // Either method may be the first to read the account, so each gets its own pass, and the
  // properties are written in the clear again before it.
  for (const std::string method : {"mergeHistoriesFromSavedWebDav", "loadWebDavAccount"}) {
    SCOPED_TRACE(method);
    const std::pair<std::string_view, std::string> old_page[] = {{kWebDavRootKey, server_.root()},
                                                                 {kWebDavUsernameKey, kUser},
                                                                 {kWebDavPasswordKey, kPassword},
                                                                 {kWebDavFileKey, "history.json"}};
    for (const auto& [key, value] : old_page) {
      // Written directly as properties, because saveWebDavAccount would seal the password.
      ASSERT_TRUE(properties::SaveProperty(app().properties(), key, value));
    }
    const std::string answer = Call(method);
    if (method == "loadWebDavAccount") {
      EXPECT_EQ(json::parse(answer), (json{{"root", server_.root()},
                                           {"username", kUser},
                                           {"file", "history.json"},
                                           {"passwordSaved", true}}));
    } else {
      EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(Stored(kWebDavPasswordKey).starts_with(secrets::kProtectedPrefix)) << answer;
    EXPECT_EQ(secrets::Reveal(Stored(kWebDavPasswordKey)).value_or("?"), kPassword);
    // A sealed property is not enough: the earlier clear bytes must not linger elsewhere in the
    // data folder's files either.
    EXPECT_EQ(FilesHolding(scratch_.data_folder(), kPassword), std::vector<std::string>{});
  }
  EXPECT_EQ(server_.ReadFile("history.json").value_or("missing"), "[]");
}

TEST_F(WebDavAccountTest, ErrorsOfTheSavedAccount) {
  const std::vector<uint8_t> other_key = platform::crypto::RandomBytes(32);
  struct Case {
    std::string name;
    std::optional<json> saved;  // none: nothing saved
    std::string error;
    // When true, the key file is overwritten after the account is saved.
    bool key_lost = false;
  };
  // The cases share one app, so their order counts: "nothing_saved" must run before any account is
  // saved, and "key_lost" comes last because it leaves a foreign key behind.
  const Case cases[] = {
      {"nothing_saved", std::nullopt, "no WebDAV account is saved"},
      {"no_address", With(Account(kPassword), "root", ""), "no WebDAV account is saved"},
      {"wrong_password", Account("wrong"), "webdav: GET h/history.json: 401 Unauthorized"},
      {"key_lost", Account(kPassword),
       "the saved WebDAV password cannot be read (type it again): cannot decrypt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) {
      // Saving does not check the account: an empty address or a wrong password is accepted here
      // and reported only by the sync.
      ASSERT_FALSE(Save(*c.saved).starts_with("error:"));
    }
    if (c.key_lost) {
      // The temporary stream is closed at the end of this statement, so the new key is on disk
      // before the merge reads it.
      std::ofstream(secrets::KeyFilePath().value(), std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(other_key.data()),
                 std::streamsize(other_key.size()));
    }
    EXPECT_EQ(Call("mergeHistoriesFromSavedWebDav"), "error: " + c.error);
    // A lost key does not matter when the password is handed over in the clear, so that case is
    // left out, as is the one without an address.
    if (c.saved && !c.key_lost && !(*c.saved)["root"].get<std::string>().empty()) {
      // The same run as the method given the account each time.
      EXPECT_EQ(Call("mergeHistoriesFromWebDav", c.saved->dump()), "error: " + c.error);
    }
  }
  // None of the failed syncs left a file on the server.
  EXPECT_FALSE(server_.ReadFile("h/history.json"));
}

}  // namespace
}  // namespace tovaki::interface
