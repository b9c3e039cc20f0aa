// The real program, started in a scratch folder and driven through its engine socket.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "host_support.h"

namespace tovaki_test {
namespace {

// Looks at the entry itself, not at the target of a link. The mask drops the file type, so a
// folder's 040700 compares as 0700, and -1 for an absent entry equals no mode.
int Mode(const std::filesystem::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -1;
  return info.st_mode & 0777;
}

// Changes the database through a second connection while the host may have it open. A failed
// assertion leaves only this helper, not the test that called it.
void RunSql(const std::filesystem::path& database, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << statements;
  sqlite3_close(db);
}

// Members are destroyed in reverse order: the client closes, then the host is killed if it still
// runs, then the folder is deleted. The host holds a reference to installation_, so that member
// has to stay first.
class HostTest : public ::testing::Test {
 protected:
  // Assertions only leave this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE. The
  // new process is spawned before the old HostProcess is destroyed; a test that starts twice must
  // stop the first run beforehand.
  void Start(std::map<std::string, std::string> environment = {}) {
    host_ = std::make_unique<HostProcess>(installation_, std::move(environment));
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }

  Installation installation_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
};

TEST_F(HostTest, FirstStartCreatesTheDataFolderAndServesTheSocket) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto data = installation_.data();
  EXPECT_EQ(Mode(data), 0700);
  for (const char* folder : {"databases", "pictures", "pictures/remote", "download", "tmp"}) {
    EXPECT_EQ(Mode(data / folder), 0700) << folder;
  }
  EXPECT_TRUE(std::filesystem::exists(data / "databases/properties.db"));
  EXPECT_EQ(Mode(installation_.socket()), 0600);
  EXPECT_NE(host_->Stderr().find("初始化 : " + data.string() + "\n"), std::string::npos)
      << host_->Stderr();

  // The argument plays no part in the answer: null, a text and a number all give the data folder.
  for (const auto& argument :
       {platform::Value(), platform::Value("anything"), platform::Value(int32_t{5})}) {
    auto envelope = CallChannel(*client_, "method", {"dataLocal", argument});
    ASSERT_EQ(envelope.status, platform::EnvelopeStatus::kSuccess);
    EXPECT_EQ(envelope.result, platform::Value(data.string()));
  }
  // An unknown method on the channel gets its own status, distinct from an error.
  EXPECT_EQ(CallChannel(*client_, "method", {"other", platform::Value()}).status,
            platform::EnvelopeStatus::kNotImplemented);
  // Status 0 shows that the host handles the signal and exits by itself; being killed by it would
  // give -15.
  EXPECT_EQ(host_->Stop(SIGTERM), 0);
}

TEST_F(HostTest, SettingsAndHostRows) {
  ASSERT_NO_FATAL_FAILURE(Start({{"HOME", "/home/reader"}}));
  const std::string download = installation_.data().string() + "/download";
  // A regular file in the place of a folder, for the last mkdirs row.
  std::ofstream(installation_.bin() / "a-file") << "x";
  // `text` is the result when `ok` is true and the error message otherwise.
  struct Case {
    std::string method;
    std::string params;
    bool ok;
    std::string text;
  };
  // The rows run in order against one host and build on each other. After "k" is saved as empty,
  // loading it gives "" and no longer "fallback", so a stored empty value differs from an absent
  // one. The refused "yes" must leave downloadRunning at "true", which the next row checks. The
  // repeated mkdirs row shows that an existing folder is no error.
  const Case cases[] = {
      {"loadProperty", R"({"name":"k","defaultValue":"fallback"})", true, "fallback"},
      {"saveProperty", R"({"name":"k","value":""})", true, ""},
      {"loadProperty", R"({"name":"k","defaultValue":"fallback"})", true, ""},
      {"saveProperty", "not json", true, ""},
      {"loadProperty", R"({"NAME":"","defaultValue":"absent"})", true, ""},
      {"Login", "", false, "method not found : Login"},
      {"getHomeDir", "", true, "/home/reader"},
      {"downloadRunning", "", true, "true"},
      {"setDownloadRunning", "yes", false, "parsing \"yes\": invalid syntax"},
      {"downloadRunning", "", true, "true"},
      {"setDownloadRunning", "0", true, ""},
      {"downloadRunning", "", true, "false"},
      {"setDownloadRunning", "True", true, ""},
      {"downloadRunning", "", true, "true"},
      {"downloadImagePath", "comic/1/2", true, download + "/comic/1/2"},
      {"downloadImagePath", "./comic//x/../file.jpg", true, download + "/comic/file.jpg"},
      {"loadDownloadThreadCount", "", true, "1"},
      {"saveDownloadThreadCount", "four", false, "parsing \"four\": invalid syntax"},
      {"saveDownloadThreadCount", "4", true, ""},
      {"loadDownloadThreadCount", "", true, "4"},
      {"mkdirs", (installation_.bin() / "made/deep").string(), true, ""},
      {"mkdirs", (installation_.bin() / "made/deep").string(), true, ""},
      {"mkdirs", (installation_.bin() / "a-file/below").string(), false,
       "stat " + (installation_.bin() / "a-file/below").string() + ": Not a directory"},
  };
  // Rows are checked with EXPECT, so one wrong row does not hide those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto reply = Invoke(*client_, c.method, c.params);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.text);
    if (!reply.ok) {
      EXPECT_EQ(reply.error_code, "error");
    }
  }
  EXPECT_EQ(Mode(installation_.bin() / "made/deep"), 0700);
  // The method error is written on standard output with the method and the channel.
  EXPECT_NE(host_->Stdout().find("flatInvoke on channel method: Login: method not found : Login"),
            std::string::npos);
}

TEST_F(HostTest, MalformedCallArgumentsAreParamsErrors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  using platform::Value;
  using platform::ValueMap;
  // Each shape breaks one expectation: a key is absent, a value is not a text, or the argument is
  // no map at all. Most name a method that works when called properly, so the refusal comes from
  // the shape.
  const Value shapes[] = {
      Value(ValueMap{{Value("method"), Value("getHomeDir")}}),
      Value(ValueMap{{Value("method"), Value("getHomeDir")}, {Value("params"), Value(int32_t{1})}}),
      Value(ValueMap{{Value("params"), Value("")}}),
      Value(ValueMap{{Value("method"), Value(int64_t{2})}, {Value("params"), Value("")}}),
      Value(platform::ValueList{Value("getHomeDir"), Value("")}),
      Value("getHomeDir"),
      Value(),
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(platform::DebugString(shape));
    // Goes through CallChannel because Invoke would build a well-formed map.
    auto envelope = CallChannel(*client_, "method", {"flatInvoke", shape});
    ASSERT_EQ(envelope.status, platform::EnvelopeStatus::kError);
    EXPECT_EQ(envelope.error_code, "error");
    EXPECT_EQ(envelope.error_message, "params error");
    EXPECT_TRUE(envelope.error_details.IsNull());
  }
}

TEST_F(HostTest, AFatalErrorIsAnErrorReplyAndTheHostGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Invoke(*client_, "saveProperty", R"({"name":"k","value":"v"})").ok);
  // Removing the table behind the host's back makes its next query fail. The save before it proves
  // that the store worked until then.
  RunSql(installation_.data() / "databases/properties.db", "DROP TABLE properties");
  auto reply = Invoke(*client_, "loadProperty", R"({"name":"k"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_code, "error");
  // The client gets only "?"; the report and the stack trace go to the host's standard output.
  EXPECT_EQ(reply.text, "?");
  // A call that does not depend on the dropped table still works on the same connection.
  EXPECT_TRUE(Invoke(*client_, "getHomeDir", "").ok);
  std::string out = host_->Stdout();
  auto report = out.find("fatal error in flatInvoke on channel method: loadProperty: ?\n");
  ASSERT_NE(report, std::string::npos) << out;
  // The report is 60 characters long without its newline, so the search starts right behind it and
  // can only match the program's name in the trace that follows.
  EXPECT_NE(out.find("tovaki", report + 60), std::string::npos) << "no stack trace";
}

TEST_F(HostTest, AGarbageFrameClosesOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A bare socket beside client_, since the frame below has to be sent exactly as written.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, installation_.socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A frame of kind 1 whose payload is no method call.
  const uint8_t frame[] = {12, 0, 0, 0, 1, 7, 0, 0, 0, 1, 0, 'm', 0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  char byte;
  // The read blocks until the host closes its end, which shows up as 0 bytes.
  EXPECT_EQ(read(fd, &byte, 1), 0) << "the connection stays open";
  close(fd);
  EXPECT_TRUE(Invoke(*client_, "getHomeDir", "").ok);
}

TEST_F(HostTest, EventChannelAnswersListenAndCancel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The second "listen" checks that the stream can be opened again after a cancel.
  for (const char* method : {"listen", "cancel", "listen"}) {
    auto envelope = CallChannel(*client_, "flatEvent", {method, platform::Value()});
    EXPECT_EQ(envelope.status, platform::EnvelopeStatus::kSuccess) << method;
    EXPECT_TRUE(envelope.result.IsNull());
  }
}

TEST_F(HostTest, SecondStartKeepsWhatTheFirstStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Invoke(*client_, "saveProperty", R"({"name":"kept","value":"yes"})").ok);
  // This client is tied to the first process; Start connects a new one. Both runs use the data
  // folder of the same installation, which is why the value can survive.
  client_.reset();
  // SIGINT must end the host as cleanly as SIGTERM, with status 0.
  EXPECT_EQ(host_->Stop(SIGINT), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Invoke(*client_, "loadProperty", R"({"name":"kept"})").text, "yes");
  EXPECT_EQ(host_->Stop(SIGTERM), 0);
}

TEST_F(HostTest, MissingIconStopsStartBeforeAnythingIsServed) {
  std::filesystem::remove(installation_.bin() / "assets/icon.png");
  // Start is not used here because it demands a serving host.
  HostProcess host(installation_);
  // A host that hung would be killed at the limit and give -9, so 1 means it gave up by itself.
  EXPECT_EQ(host.Wait(), 1);
  // Taking everything from the last "getting" onwards also checks that nothing is printed after
  // the message. If the word is absent, substr throws and the test fails.
  EXPECT_EQ(host.Stdout().substr(host.Stdout().rfind("getting")),
            "getting images from icon provider: failed to open assets/icon.png: png: cannot read " +
                (installation_.bin() / "assets/icon.png").string() +
                ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(installation_.socket()));
}

TEST_F(HostTest, DamagedIconIsADecodeFailure) {
  // The file can be opened and read but holds no image, so the failure moves from opening to
  // decoding.
  std::ofstream(installation_.bin() / "assets/icon.png", std::ios::trunc) << std::string(64, 'x');
  HostProcess host(installation_);
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_NE(
      host.Stdout().find(
          "getting images from icon provider: failed to decode image: png: not a PNG image\n"),
      std::string::npos)
      << host.Stdout();
}

TEST_F(HostTest, ASettingsFileThatIsNotADatabaseStopsStartUp) {
  // No host has run yet, so the test has to create the folder that a first start would otherwise
  // make.
  std::filesystem::create_directories(installation_.data() / "databases");
  std::ofstream(installation_.data() / "databases/properties.db") << std::string(4096, 'x');
  HostProcess host(installation_);
  EXPECT_EQ(host.Wait(), 1);
  // This message is expected on standard error, while the icon failures are looked for on standard
  // output.
  EXPECT_NE(host.Stderr().find("failed to connect database\n"), std::string::npos) << host.Stderr();
  EXPECT_FALSE(std::filesystem::exists(installation_.socket()));
}

}  // namespace
}  // namespace tovaki_test
