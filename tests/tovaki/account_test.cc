// The account methods against the fake service, reached through the program's own transport and
// its endpoint switch.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/crypto.h"
#include "qiro/client.h"
#include "support/scratch_app.h"
#include "tests/support/fake_qiro.h"
#include "tests/support/sqlite_file.h"
#include "tests/tovaki/service_support.h"
#include "tovaki/client.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/secrets.h"
#include "tovaki/tovaki.h"
#include "tovaki/utils/time.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakeQiro;

// Times are in milliseconds, as utils::Timestamp() gives them: a day is 86,400,000.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
// Compared byte for byte, so the leading and trailing spaces belong to the expected message.
constexpr std::string_view kMissingCredentials = " 需要设定用户名和密码 ";

// Gives each test its own app and its own fake service, joined by the app's endpoint setting.
// Tests act through Call as a user interface would, and look past it with Stored, which shows a
// property as it lies in the store.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("account_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left files behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (root_ / "user-data").c_str(), 1);

    // The program's own route to the service: the alternative endpoint 2 points at the fake.
    testing::RouteServiceTo(app(), fake_.address(), "");
  }

  void TearDown() override {
    // Drops the clients' idle connections so that the fake can stop at once.
    app().transport().changeProxyUrl("");
    // A variable that was unset before must be unset again, since an empty value is not the same
    // as none.
    if (old_data_home_) {
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
  }

  // A method's result, or "error: <message>".
  std::string Call(std::string_view method, std::string_view params = "") {
    // Success and failure both become text, so one comparison checks either. Methods with nothing
    // to answer, such as the setters, give an empty string.
    auto result = FlatInvoke(app(), method, params);
    return result ? *result : "error: " + result.error().message;
  }

  // Goes through the program's own setters, so the password is stored protected. A failed ASSERT
  // leaves this helper, not the test that called it.
  void StoreCredentials(std::string_view email = FakeQiro::kEmail,
                        std::string_view password = FakeQiro::kPassword) {
    ASSERT_EQ(Call("setUsername", email), "");
    ASSERT_EQ(Call("setPassword", password), "");
  }

  // Leaves the store as a login at `token_time` would.
  void StoreSession(const std::string& token, int64_t token_time) {
    // The token is saved as a protected secret and its time as a plain property, so a test can age
    // a token without touching it.
    ASSERT_TRUE(secrets::SaveSecretProperty(app().properties(), "token", token));
    ASSERT_TRUE(properties::SaveTokenTime(app().properties(), token_time));
  }

  std::string Stored(std::string_view key) {
    // The fallback tells a key that was never written from one saved as an empty string, which is
    // what clearToken leaves.
    return properties::LoadProperty(app().properties(), key, "<none>");
  }
  int64_t StoredTokenTime() { return properties::LoadTokenTime(app().properties()).value_or(-1); }

  App& app() { return scratch_.app(); }

  fs::path root_;
  std::optional<std::string> old_data_home_;
  testing::ScratchApp scratch_;
  // Declared after the app and therefore destroyed before it, while the app's clients still exist;
  // TearDown has to drop their connections first.
  FakeQiro fake_;
};

// A token is reused when its age is strictly below one day. Every case must end with preLogin
// answering true and a client token the service accepts.
TEST_F(AccountTest, PreLoginReusesOnlyATokenYoungerThanOneDay) {
  struct Case {
    std::string name;
    int64_t age;  // of the saved token
    // When false, 0 is stored as the time, the same value clearToken leaves.
    bool saved_time;
    bool empty_token;
    bool reused;
  };
  // 23 hours is 82,800,000 ms, below the limit of 86,400,000. In the third case the age is exactly
  // the limit or a little more by the time preLogin reads the clock, so it must log in. The last
  // case has a recent time but no token, which must not count as a session.
  const std::vector<Case> cases = {
      {"23 hours old", 23 * kHour, true, false, true},
      {"one minute old", 60'000, true, false, true},
      {"exactly one day old", kDay, true, false, false},
      {"25 hours old", 25 * kHour, true, false, false},
      {"time cleared", 0, false, false, false},
      {"token cleared", kHour, true, true, false},
  };
  StoreCredentials();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecord();
    // Empties the client's token left by the previous case, so a match below proves that preLogin
    // loaded it from the store.
    app().qiro().SetToken("");
    const std::string saved = c.empty_token ? "" : fake_.IssueToken();
    const int64_t saved_time = c.saved_time ? utils::Timestamp() - c.age : 0;
    StoreSession(saved, saved_time);

    // Taken before the call, so the new token time can be bounded from both sides.
    const int64_t before = utils::Timestamp();
    EXPECT_EQ(Call("preLogin"), "true");

    if (c.reused) {
      // Reuse must neither contact the service nor renew the saved time; otherwise a token would
      // stay young for as long as it is used.
      EXPECT_TRUE(fake_.requests().empty());
      EXPECT_EQ(app().qiro().Token(), saved);
      EXPECT_EQ(StoredTokenTime(), saved_time);
    } else {
      EXPECT_EQ(fake_.Count("auth/sign-in"), 1u);
      EXPECT_EQ(fake_.requests().size(), 1u);
      const std::string fresh = app().qiro().Token();
      EXPECT_TRUE(fresh.starts_with("fake-token-")) << fresh;
      EXPECT_NE(fresh, saved);
      EXPECT_EQ(secrets::LoadSecretProperty(app().properties(), "token"), fresh);
      EXPECT_GE(StoredTokenTime(), before);
      EXPECT_LE(StoredTokenTime(), utils::Timestamp());
    }
    // The client's token works on the service either way.
    EXPECT_TRUE(json::parse(Call("userProfile")).is_object());
  }
  EXPECT_TRUE(fake_.faults().empty());
}

TEST_F(AccountTest, MissingCredentialsAreRefusedBeforeAnyRequest) {
  // Neither value, then just the email, then just the password: one missing half is enough to
  // refuse.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {std::string(FakeQiro::kEmail), ""}, {"", std::string(FakeQiro::kPassword)}};
  for (const auto& [email, password] : cases) {
    SCOPED_TRACE("email=" + email + " password=" + password);
    StoreCredentials(email, password);
    // login explains the refusal, while preLogin reduces the same condition to false.
    EXPECT_EQ(Call("login"), "error: " + std::string(kMissingCredentials));
    EXPECT_EQ(Call("preLogin"), "false");
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(Stored("token"), "<none>");
  EXPECT_EQ(Stored("token_time"), "<none>");
}

TEST_F(AccountTest, ARefusedLoginStoresNothingAndPreLoginAnswersFalse) {
  StoreCredentials(FakeQiro::kEmail, "wrong-password");
  // Two days old, so preLogin cannot reuse the token and has to try the wrong password as well.
  StoreSession("old-token", utils::Timestamp() - 2 * kDay);
  // The raw stored form is compared, so writing the same token again in a different protected form
  // would also show.
  const std::string stored_token = Stored("token");

  EXPECT_EQ(Call("login"), "error: " + std::string(FakeQiro::kBadCredentials));
  EXPECT_EQ(Call("preLogin"), "false");
  // One sign-in from login and one from preLogin: a refusal is not retried.
  EXPECT_EQ(fake_.Count("auth/sign-in"), 2u);
  EXPECT_EQ(Stored("token"), stored_token);
  EXPECT_LT(StoredTokenTime(), utils::Timestamp() - kDay);
  // The expired token must not reach the client when the login that should replace it fails.
  EXPECT_EQ(app().qiro().Token(), "");
}

TEST_F(AccountTest, LoginSendsTheStoredCredentialsAndKeepsTheTokenProtected) {
  StoreCredentials();
  ::testing::internal::CaptureStdout();
  const std::string answer = Call("login");
  // Ends the capture before the first assertion, so a failure message still reaches the real
  // output.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(answer, "");

  auto sign_in = fake_.LastRequest("auth/sign-in");
  ASSERT_TRUE(sign_in);
  // Compared as text, not as parsed JSON: json sorts its keys, so email comes before password in
  // the expected body.
  EXPECT_EQ(sign_in->body,
            json({{"email", FakeQiro::kEmail}, {"password", FakeQiro::kPassword}}).dump());
  const std::string token = app().qiro().Token();
  ASSERT_TRUE(token.starts_with("fake-token-")) << token;

  // At rest neither secret is readable; the getters answer clear text.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"token", token}, {"password", std::string(FakeQiro::kPassword)}};
  for (const auto& [key, clear] : secrets) {
    SCOPED_TRACE(key);
    // The stored form must differ from the clear text and carry the prefix of protected values,
    // and the captured log must not show the secret.
    EXPECT_NE(Stored(key), clear);
    EXPECT_TRUE(Stored(key).starts_with("tvk1:"));
    EXPECT_EQ(log.find(clear), std::string::npos);
  }
  // Nor do the database files hold them anywhere, journal included.
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    for (const auto& [key, clear] : secrets) {
      EXPECT_EQ(bytes.find(clear), std::string::npos) << key << " in " << entry.path();
    }
  }
  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);
  EXPECT_EQ(Call("getUsername"), FakeQiro::kEmail);
}

// Clearing affects the store alone: the running client keeps its session, and the next preLogin
// signs in again.
TEST_F(AccountTest, ClearTokenForcesALoginButKeepsTheClientToken) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");
  const std::string first = app().qiro().Token();

  EXPECT_EQ(Call("clearToken"), "");
  EXPECT_EQ(Stored("token"), "");
  EXPECT_EQ(Stored("token_time"), "0");
  EXPECT_EQ(app().qiro().Token(), first);

  fake_.ClearRecord();
  EXPECT_EQ(Call("preLogin"), "true");
  EXPECT_EQ(fake_.Count("auth/sign-in"), 1u);
  // A different token proves that the client took over the new login instead of keeping the old
  // session.
  EXPECT_NE(app().qiro().Token(), first);
}

// A wipe the settings store refuses (here a trigger, as a full disk would) is the call's error:
// the user must not believe a token that is still stored is gone.
TEST_F(AccountTest, ATokenWipeTheStoreRefusesIsTheError) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");
  const std::string stored = Stored("token");
  ASSERT_NE(stored, "");
  // Both triggers are needed, since a save may reach the table as an insert or as an update. They
  // are installed after the login, which has to store its token first.
  testing::SqliteFile(scratch_.databases() + "/properties.db")
      .Exec(
          "CREATE TRIGGER refuse_insert BEFORE INSERT ON properties "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON properties "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  // The text raised by the trigger must arrive unchanged as the call's error, with the stored
  // token left as it was.
  EXPECT_EQ(Call("clearToken"), "error: database or disk is full");
  EXPECT_EQ(Stored("token"), stored);
}

TEST_F(AccountTest, ClearTextSecretsOfOlderDataStillWorkAndAreProtectedWhenSavedAgain) {
  // Saving through properties instead of secrets leaves the values in clear text, without the
  // prefix.
  ASSERT_TRUE(
      properties::SaveProperty(app().properties(), "username", std::string(FakeQiro::kEmail)));
  ASSERT_TRUE(
      properties::SaveProperty(app().properties(), "password", std::string(FakeQiro::kPassword)));
  const std::string legacy_token = fake_.IssueToken();
  ASSERT_TRUE(properties::SaveProperty(app().properties(), "token", legacy_token));
  // One hour old, so preLogin must accept the clear token from the store without a request.
  ASSERT_TRUE(properties::SaveTokenTime(app().properties(), utils::Timestamp() - kHour));

  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);
  EXPECT_EQ(Call("preLogin"), "true");
  EXPECT_EQ(app().qiro().Token(), legacy_token);
  EXPECT_TRUE(fake_.requests().empty());

  ASSERT_EQ(Call("login"), "");
  // The login saves its new token protected. The password needs a save of its own, made below by
  // passing the getter's answer back to the setter.
  EXPECT_TRUE(Stored("token").starts_with("tvk1:"));
  ASSERT_EQ(Call("setPassword", Call("getPassword")), "");
  EXPECT_TRUE(Stored("password").starts_with("tvk1:"));
  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);
}

// A stored value that has the protected prefix but cannot be opened reads as empty, so login
// refuses it like a missing password and sends nothing.
TEST_F(AccountTest, AnUnreadableStoredPasswordCountsAsMissing) {
  ASSERT_EQ(Call("setUsername", FakeQiro::kEmail), "");
  ASSERT_TRUE(properties::SaveProperty(app().properties(), "password",
                                       "tvk1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Call("getPassword"), "");
  EXPECT_EQ(Call("login"), "error: " + std::string(kMissingCredentials));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // The warning must name the property, since the empty answer alone does not tell a damaged
  // password from one never set.
  EXPECT_NE(warnings.find("password"), std::string::npos) << warnings;
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AccountTest, StrictParametersThatDoNotDecodeSendNothing) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");
  fake_.ClearRecord();
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  // The offsets count the bytes read, including the one that fails. In "not json" the n could
  // begin null but the o cannot follow it, hence 2; "{" ends after 1 byte, and empty input gives
  // 0. The other cases are valid JSON of the wrong type, and their errors name the member where
  // there is one.
  const std::vector<Case> cases = {
      {"register", "not json", "error: invalid JSON at offset 2"},
      {"register", R"({"email":1})", "error: cannot decode number into text member \"email\""},
      {"register", "[]", "error: cannot decode array into object"},
      {"updatePassword", "", "error: invalid JSON at offset 0"},
      {"updatePassword", R"({"oldPassword":"a","newPassword":true})",
       "error: cannot decode bool into text member \"newPassword\""},
      {"resetPassword", "{", "error: invalid JSON at offset 1"},
      {"resetPassword", R"({"email":"a","questionNo":"1","answer":"x"})",
       "error: cannot decode string into integer member \"questionNo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(Call(c.method, c.params), c.error);
  }
  EXPECT_TRUE(fake_.requests().empty());
  // The failed updatePassword calls must leave the stored password alone too.
  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);
}

TEST_F(AccountTest, UpdatePasswordSavesTheNewPasswordOnlyOnceAccepted) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");

  // The refused change comes first, to show that the stored password is replaced after the service
  // agrees and not before.
  EXPECT_EQ(Call("updatePassword", R"({"oldPassword":"not-it","newPassword":"next-password"})"),
            "error: invalid old password");
  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);

  const std::string accepted =
      json({{"oldPassword", FakeQiro::kPassword}, {"newPassword", "next-password"}}).dump();
  EXPECT_EQ(Call("updatePassword", accepted), "");
  auto sent = fake_.LastRequest("users/password");
  ASSERT_TRUE(sent);
  // Parsed before comparing, so key order does not matter. The caller's oldPassword and
  // newPassword go out as old_password and new_password.
  EXPECT_EQ(json::parse(sent->body),
            json({{"new_password", "next-password"}, {"old_password", FakeQiro::kPassword}}));
  EXPECT_EQ(Call("getPassword"), "next-password");
  // The new password is stored protected, like one saved by setPassword.
  EXPECT_NE(Stored("password"), "next-password");

  // Later automatic logins use it.
  ASSERT_EQ(Call("clearToken"), "");
  EXPECT_EQ(Call("preLogin"), "true");
  EXPECT_EQ(json::parse(fake_.LastRequest("auth/sign-in")->body)["password"], "next-password");
}

TEST_F(AccountTest, UpdateAvatarSendsTheBytesAsAJpegDataAddress) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");
  // The opening bytes of a JFIF picture. Ten bytes encode to 16 characters ending in "==", and the
  // truncated case below relies on that padding.
  const std::vector<uint8_t> picture = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  const std::string base64 = platform::crypto::Base64Encode(picture);

  EXPECT_EQ(Call("updateAvatar", base64), "");
  auto sent = fake_.LastRequest("users/avatar");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "PUT");
  EXPECT_EQ(json::parse(sent->body), json({{"avatar", "data:image/jpeg;base64," + base64}}));

  fake_.ClearRecord();
  // The space at index 3 is the first illegal byte.
  EXPECT_EQ(Call("updateAvatar", "not base64!"), "error: illegal base64 data at input byte 3");
  // Without the last "=" 15 characters remain, and the error points at 15, the end of the input.
  // Decoding comes before sending, so neither bad picture causes a request.
  EXPECT_EQ(Call("updateAvatar", base64.substr(0, base64.size() - 1)),
            "error: illegal base64 data at input byte " + std::to_string(base64.size() - 1));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AccountTest, AccountOperationsAnswerTheServiceRecordsAsJson) {
  StoreCredentials();
  ASSERT_EQ(Call("login"), "");

  const json profile = json::parse(Call("userProfile"));
  EXPECT_EQ(profile["email"], FakeQiro::kEmail);
  EXPECT_EQ(profile["isPunched"], false);

  // The answer is compared whole, so an extra or renamed field fails the test.
  EXPECT_EQ(json::parse(Call("punchIn")),
            json({{"status", "ok"}, {"punchInLastDay", "2024-03-09"}}));

  EXPECT_EQ(Call("updateSlogan", "今天也看漫画"), "");
  EXPECT_EQ(json::parse(fake_.LastRequest("users/profile")->body),
            json({{"slogan", "今天也看漫画"}}));

  // The parameter is the bare email, not JSON. The answer is compared as text, which also fixes
  // the order of its fields.
  EXPECT_EQ(Call("forgotPassword", FakeQiro::kEmail),
            R"({"question1":"pet","question2":"city","question3":"food"})");
  EXPECT_EQ(json::parse(fake_.LastRequest("auth/forgot-password")->body),
            json({{"email", FakeQiro::kEmail}}));

  // questionNo is a number here; the same member given as a string is refused before sending.
  EXPECT_EQ(
      Call("resetPassword", R"({"email":"reader@qiro.invalid","questionNo":2,"answer":"cat"})"),
      R"({"password":"reset-password-1"})");
  EXPECT_EQ(json::parse(fake_.LastRequest("auth/reset-password")->body),
            json({{"answer", "cat"}, {"email", "reader@qiro.invalid"}, {"questionNo", 2}}));
  // The password the service set is the user's to take over; the stored one stays.
  EXPECT_EQ(Call("getPassword"), FakeQiro::kPassword);

  const std::string registration =
      R"({"email":"new@qiro.invalid","password":"pw","name":"N","birthday":"2000-01-01",)"
      R"("gender":"bot","answer1":"a","answer2":"b","answer3":"c","question1":"q1",)"
      R"("question2":"q2","question3":"q3"})";
  EXPECT_EQ(Call("register", registration), "");
  // The body must equal the caller's text byte for byte, so the members keep the order used above
  // and none is added or dropped.
  EXPECT_EQ(fake_.LastRequest("auth/register")->body, registration);
  EXPECT_TRUE(fake_.faults().empty());
}

TEST_F(AccountTest, ServiceRefusalsArriveAsTheServiceMessage) {
  // No login: the client carries no token the fake issued.
  EXPECT_EQ(Call("userProfile"), "error: " + std::string(FakeQiro::kUnauthorized));
  // A read and two writes are tried, so the service's own message must come through on each of
  // these paths.
  EXPECT_EQ(Call("punchIn"), "error: " + std::string(FakeQiro::kUnauthorized));
  EXPECT_EQ(Call("updateSlogan", "x"), "error: " + std::string(FakeQiro::kUnauthorized));
}

}  // namespace
}  // namespace tovaki
