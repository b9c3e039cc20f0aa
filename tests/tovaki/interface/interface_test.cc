/*
 * Talks to the interface server over real loopback connections and checks status, headers and body
 * as a browser page would get them. SetUp starts the server and cuts port and secret out of its
 * address; Cookie trades the secret for a session, which tests keep in cookie_ for their later
 * requests. Some answers are compared with FlatInvoke, which calls the same method without HTTP.
 * The last test needs no server: it pulls event streams by hand to fill a queue.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_app.h"
#include "support/test_images.h"
#include "tests/tovaki/interface/http_support.h"
#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/interface/event_stream.h"
#include "tovaki/tovaki.h"

namespace tovaki::testing {
namespace {

void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before a request asks for them.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the real one is read back afterwards. A failed
    // ASSERT in SetUp keeps the test body from running.
    auto address = app().interface().Start(0);
    ASSERT_TRUE(address) << address.error().message;
    address_ = *address;
    port_ = app().interface().port();
    secret_ = address_.substr(address_.find('#') + 1);
  }

  App& app() { return scratch_.app(); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What a changing request must carry: the X-Tovaki header and the server's own origin. Leaving
  // out the first or giving a foreign origin yields 403 in AccessTable.
  std::string ChangeHeaders() const { return "X-Tovaki: 1\r\nOrigin: " + Origin() + "\r\n"; }

  // A session cookie, traded as the page trades the secret.
  std::string Cookie() {
    HttpReply reply = Exchange(port_, "POST", "/api/session", ChangeHeaders(),
                               "{\"secret\":\"" + secret_ + "\"}");
    EXPECT_EQ(reply.status, 204) << reply.head << reply.body;
    std::smatch match;
    // Kept in a variable because `match` points into this text, so it must outlive the reading of
    // match[1]. The pattern has to fit the whole header, so a missing HttpOnly or SameSite=Strict
    // fails the test.
    std::string set_cookie = reply.Header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(
        set_cookie, match,
        std::regex("tovaki_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/")))
        << set_cookie;
    return "Cookie: tovaki_session=" + match[1].str() + "\r\n";
  }

  HttpReply CallMethod(const std::string& method, const std::string& params) {
    // Header lines carry their own "\r\n", so they can simply be joined. While cookie_ is empty
    // the call goes out without a session.
    return Exchange(port_, "POST", "/api/call/" + method, cookie_ + ChangeHeaders(), params);
  }

  ScratchApp scratch_;
  std::string address_;
  std::string secret_;
  int port_ = 0;
  std::string cookie_;
};

TEST_F(InterfaceTest, AnswersItsAddressThroughTheMethodTable) {
  EXPECT_TRUE(std::regex_match(address_, std::regex("http://127\\.0\\.0\\.1:[0-9]+/#[0-9a-f]{64}")))
      << address_;
  auto answered = FlatInvoke(app(), "interfaceAddress", "");
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, address_);
  // After Stop the method has no address to give and answers with an error. Exchange reports
  // status 0 when it gets no reply.
  app().interface().Stop();
  auto stopped = FlatInvoke(app(), "interfaceAddress", "");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Exchange(port_, "GET", "/").status, 0);  // nothing listens any more
}

// Each row: a request and the status it must get. Rows that need the session get the cookie.
TEST_F(InterfaceTest, AccessTable) {
  cookie_ = Cookie();
  std::string wrong_cookie = "Cookie: tovaki_session=" + std::string(64, '0') + "\r\n";
  std::string port = std::to_string(port_);
  const Folders& folders = app().folders();
  WriteFile(folders.remote_image + "/ab/cd.png", std::string(64, 'x'));
  WriteFile(folders.data + "/secret.txt", "the settings");
  // The link lies inside the download folder and its target exists, so the 404 in its row cannot
  // come from a missing file; it depends on where the link leads.
  std::filesystem::create_symlink(folders.data + "/secret.txt", folders.download + "/planted.jpg");
  std::filesystem::create_directories(folders.download + "/comic");
  struct Row {
    std::string what, method, target, headers, body;
    int status;
  };
  const std::string session = cookie_;
  const std::string change = ChangeHeaders();
  // 401 stands for a missing or wrong session or secret, 403 for a missing X-Tovaki or a foreign
  // origin, and 421 for a Host that is not the server's own, even on "/", which needs no session.
  // Refused picture paths get 404, the same as an unknown route. Events are asked for just without
  // a cookie, because an open stream would keep Exchange reading until its time limit.
  const std::vector<Row> rows = {
      {"page without session", "GET", "/", "", "", 200},
      {"page of the shell's own address", "GET", "/downloads", "", "", 200},
      {"library", "GET", "/vendor/vue.js", "", "", 200},
      {"session check without cookie", "GET", "/api/session", "", "", 401},
      {"session check with wrong cookie", "GET", "/api/session", wrong_cookie, "", 401},
      {"session check with cookie", "GET", "/api/session", session, "", 200},
      {"wrong secret", "POST", "/api/session", change,
       "{\"secret\":\"" + std::string(64, 'a') + "\"}", 401},
      {"secret without X-Tovaki", "POST", "/api/session", "Origin: " + Origin() + "\r\n",
       "{\"secret\":\"" + secret_ + "\"}", 403},
      {"call without cookie", "POST", "/api/call/methodNames", change, "", 401},
      {"call with wrong cookie", "POST", "/api/call/methodNames", wrong_cookie + change, "", 401},
      {"call", "POST", "/api/call/methodNames", session + change, "", 200},
      {"call from localhost", "POST", "/api/call/methodNames",
       session + "X-Tovaki: 1\r\nOrigin: http://localhost:" + port + "\r\nHost: localhost:" + port +
           "\r\n",
       "", 200},
      {"call without X-Tovaki", "POST", "/api/call/methodNames",
       session + "Origin: " + Origin() + "\r\n", "", 403},
      {"call from another site", "POST", "/api/call/methodNames",
       session + "X-Tovaki: 1\r\nOrigin: http://evil.example\r\n", "", 403},
      {"call from another port", "POST", "/api/call/methodNames",
       session + "X-Tovaki: 1\r\nOrigin: http://127.0.0.1:1\r\n", "", 403},
      {"call as GET", "GET", "/api/call/methodNames", session, "", 405},
      {"unknown method", "POST", "/api/call/noSuchMethod", session + change, "", 404},
      {"wrong host", "GET", "/api/session", session + "Host: evil.example:" + port + "\r\n", "",
       421},
      {"rebound name", "GET", "/", "Host: rebound.example:" + port + "\r\n", "", 421},
      {"host of another port", "GET", "/", "Host: 127.0.0.1:1\r\n", "", 421},
      {"events without cookie", "GET", "/api/events", "", "", 401},
      {"picture without cookie", "GET", "/api/picture?path=" + folders.remote_image + "/ab/cd.png",
       "", "", 401},
      {"picture", "GET", "/api/picture?path=" + folders.remote_image + "/ab/cd.png", session, "",
       200},
      {"picture outside the data folder", "GET", "/api/picture?path=/etc/hostname", session, "",
       404},
      {"picture climbing out", "GET",
       "/api/picture?path=" + folders.remote_image + "/../secret.txt", session, "", 404},
      {"picture escaped climbing out", "GET",
       "/api/picture?path=" + folders.download + "%2F..%2Fsecret.txt", session, "", 404},
      {"settings database", "GET", "/api/picture?path=" + folders.databases + "/properties.db",
       session, "", 404},
      {"link planted inside", "GET", "/api/picture?path=" + folders.download + "/planted.jpg",
       session, "", 404},
      {"folder as picture", "GET", "/api/picture?path=" + folders.download + "/comic", session, "",
       404},
      {"folders without cookie", "GET", "/api/folders?path=/", "", "", 401},
      {"folders", "GET", "/api/folders?path=/", session, "", 200},
      {"unknown route", "GET", "/api/nothing", session, "", 404},
  };
  for (const Row& row : rows) {
    HttpReply reply = Exchange(port_, row.method, row.target, row.headers, row.body);
    EXPECT_EQ(reply.status, row.status) << row.what << "\n" << reply.head << "\n" << reply.body;
    // Without this header a browser does not let scripts of other sites read the answer, so it
    // must be missing from successes and errors alike.
    EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin")) << row.what;
    if (row.status >= 400) {
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << row.what;
      EXPECT_TRUE(reply.body.starts_with("{\"message\":\"")) << row.what << ": " << reply.body;
    }
  }
}

TEST_F(InterfaceTest, CallsAnswerTheResultOrTheMethodsError) {
  cookie_ = Cookie();
  HttpReply saved =
      CallMethod("saveProperty", "{\"name\":\"proxy\",\"value\":\"socks5://127.0.0.1:1\"}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  // The stored value comes back as bare text without JSON quotes, and its type says text/plain.
  // methodNames below returns JSON and is labelled as such.
  HttpReply loaded = CallMethod("loadProperty", "{\"name\":\"proxy\",\"defaultValue\":\"\"}");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, "socks5://127.0.0.1:1");
  EXPECT_EQ(loaded.Header("Content-Type"), "text/plain; charset=utf-8");
  HttpReply names = CallMethod("methodNames", "");
  EXPECT_EQ(names.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(names.body.find("\"interfaceAddress\""), std::string::npos);
  HttpReply failed = CallMethod("setDownloadRunning", "maybe");
  EXPECT_EQ(failed.status, 422);
  // The same bad argument goes to the method directly, so the expected message is taken from the
  // method itself and the test does not depend on its wording.
  auto direct = FlatInvoke(app(), "setDownloadRunning", "maybe");
  ASSERT_FALSE(direct);
  EXPECT_EQ(
      failed.body,
      platform::ToJson(std::map<std::string, std::string>{{"message", direct.error().message}}));
  HttpReply unknown = CallMethod("noSuchMethod", "");
  EXPECT_EQ(unknown.body, "{\"message\":\"method not found : noSuchMethod\"}");
}

TEST_F(InterfaceTest, PictureIsServedWithItsTypeAndALongLifetime) {
  cookie_ = Cookie();
  std::vector<uint8_t> png = TestPng(8, 8);
  std::string bytes(png.begin(), png.end());
  // A name with a blank and a non-ASCII letter, percent-encoded as the page encodes it.
  WriteFile(app().folders().download + "/c 1/é.png", bytes);
  // The blank becomes %20 and "é" its two UTF-8 bytes, %C3%A9. The slashes stay as they are.
  std::string path = app().folders().download + "/c%201/%C3%A9.png";
  HttpReply reply = Exchange(port_, "GET", "/api/picture?path=" + path, cookie_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytes);
  EXPECT_EQ(reply.Header("Content-Type"), "image/png");
  // 31536000 seconds are 365 days.
  EXPECT_EQ(reply.Header("Cache-Control"), "max-age=31536000, immutable");
}

TEST_F(InterfaceTest, FoldersListsSortedSubFolderNamesOnly) {
  cookie_ = Cookie();
  std::string root = app().folders().tmp + "/browse";
  // "c/inner" creates c as well, and shows that just the direct children are listed: c appears in
  // the answer, inner does not.
  for (const char* name : {"b", "a", ".hidden", "c/inner"}) {
    std::filesystem::create_directories(root + "/" + name);
  }
  WriteFile(root + "/file.txt", "not a folder");
  std::filesystem::create_directory_symlink(root + "/a", root + "/link");
  struct Row {
    std::string query;
    int status;
    std::string body;
  };
  // In the second row "/c/../" is resolved before the answer is built, so path and parent equal
  // those of the first row, and hidden=1 adds ".hidden", which sorts before the letters. The link
  // to a folder is listed, the file is not. The row for "/" has no expected body, because the
  // folders there differ between machines.
  const std::vector<Row> rows = {
      {"path=" + root, 200,
       "{\"path\":\"" + root + "\",\"parent\":\"" + app().folders().tmp +
           "\",\"folders\":[\"a\",\"b\",\"c\",\"link\"]}"},
      {"path=" + root + "/c/../&hidden=1", 200,
       "{\"path\":\"" + root + "\",\"parent\":\"" + app().folders().tmp +
           "\",\"folders\":[\".hidden\",\"a\",\"b\",\"c\",\"link\"]}"},
      {"path=/", 200, ""},
      {"path=" + root + "/file.txt", 422, "{\"message\":\"not a folder: " + root + "/file.txt\"}"},
      {"path=" + root + "/none", 422,
       "{\"message\":\"cannot read " + root + "/none: No such file or directory\"}"},
      {"path=relative", 422, "{\"message\":\"not an absolute path: relative\"}"},
  };
  for (const Row& row : rows) {
    HttpReply reply = Exchange(port_, "GET", "/api/folders?" + row.query, cookie_);
    EXPECT_EQ(reply.status, row.status) << row.query << ": " << reply.body;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.body, row.body) << row.query;
    }
  }
  // The root has no parent, and the answer says so with null instead of repeating "/".
  HttpReply top = Exchange(port_, "GET", "/api/folders?path=/", cookie_);
  EXPECT_NE(top.body.find("\"parent\":null"), std::string::npos) << top.body;
}

TEST_F(InterfaceTest, EveryPageAndTheBridgeReceiveEveryEvent) {
  cookie_ = Cookie();
  std::vector<std::string> bridge;
  std::mutex bridge_mutex;
  app().events().SetEventSendFunction([&](const std::string& text) {
    std::lock_guard lock(bridge_mutex);
    bridge.push_back(text);
  });
  StreamingReply first(port_, "/api/events", cookie_);
  StreamingReply second(port_, "/api/events", cookie_);
  // Both opening lines are awaited before an event is sent, so neither page can miss the first
  // one. In an event stream "retry" is the time in milliseconds before a browser connects again.
  ASSERT_NE(first.WaitFor("retry: 2000\n\n"), std::string::npos) << first.received();
  ASSERT_NE(second.WaitFor("retry: 2000\n\n"), std::string::npos) << second.received();
  EXPECT_NE(first.received().find("Content-Type: text/event-stream"), std::string::npos);
  // A raw line break would end the "data:" line of an event stream, so the content has to travel
  // as JSON, where the break is escaped. The search below therefore stops at "line one".
  onEvent(app(), "EXPORT", "line one\nline two");
  onEvent(app(), "DOWNLOAD", "{\"id\":\"c\"}");
  for (StreamingReply* stream : {&first, &second}) {
    // Chunked: the two events may come in one chunk or two, so each is looked for alone.
    size_t at = stream->WaitFor("data: {\"content\":\"line one");
    ASSERT_NE(at, std::string::npos) << stream->received();
    // Searching from `at` also checks the order: DOWNLOAD has to come after EXPORT in both
    // streams.
    EXPECT_NE(stream->WaitFor("\"function\":\"DOWNLOAD\"}\n\n", at), std::string::npos);
  }
  {
    std::lock_guard lock(bridge_mutex);
    EXPECT_EQ(bridge.size(), 2u);
  }
  // The callback refers to `bridge` and its mutex, which are locals of this test, so it is taken
  // out before they go.
  app().events().SetEventSendFunction(nullptr);
  // Stopping ends the streams instead of waiting for them.
  app().interface().Stop();
  EXPECT_TRUE(first.WaitForEnd());
  EXPECT_TRUE(second.WaitForEnd());
}

// A page that stops reading is dropped once its queue is full; the sender never waits.
TEST(EventStreamsTest, ListenerTooFarBehindIsDroppedWithoutBlockingTheSender) {
  EventChannel channel;
  interface::EventStreams streams(channel);
  // `stream` is not read until the loop is over, so its queue fills up. `reading` shows that a
  // slow listener does not cost the others their events.
  platform::http::BodyStream stream = streams.Open();
  platform::http::BodyStream reading = streams.Open();
  char buffer[65536];
  auto first = reading(buffer);
  ASSERT_TRUE(first);
  // With <= the loop sends kMaxQueuedEvents + 1 events, one more than the queue of the idle stream
  // may hold.
  for (size_t i = 0; i <= interface::EventStreams::kMaxQueuedEvents; ++i) {
    channel.Send("EXPORT", std::to_string(i));
    if (i % 1024 == 0) {
      // The one that reads keeps up.
      while (true) {
        auto got = reading(buffer);
        ASSERT_TRUE(got);
        // After every 1024th event this reads on until that event's number turns up. The quotes
        // belong to the search, so "1024" is not found inside "10240".
        if (std::string_view(buffer, *got).find("\"" + std::to_string(i) + "\"") !=
            std::string_view::npos) {
          break;
        }
      }
    }
  }
  ASSERT_TRUE(stream(buffer));  // the opening line
  // Zero bytes without an error mean the body has ended. The idle listener still gets its opening
  // line and then the end, not the events that had piled up.
  auto ended = stream(buffer);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0u);
  streams.CloseAll();
}

}  // namespace
}  // namespace tovaki::testing
