#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "qiro/settings.h"
#include "support/scratch_app.h"
#include "tests/support/proxies.h"
#include "tests/support/test_server.h"
#include "tovaki/client.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using testing::ConnectProxy;
using testing::HttpServer;
using testing::HttpsServer;
using testing::Microsocks;
using testing::SilentListener;

// Only the URL is set; everything else keeps the defaults of Request.
platform::http::Request Get(std::string url) {
  platform::http::Request request;
  request.url = std::move(url);
  return request;
}

// "/hello" echoes the Host header, which shows the name a request was made for even though every
// name ends at the same local server. "/" is what the ping methods ask for.
void HelloRoutes(testing::TestServer& server) {
  server.Handle("GET", "/hello", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("hello " + request.get_header_value("Host"), "text/plain");
  });
  server.Handle("GET", "/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("root", "text/plain");
  });
}

// An empty text, a sign or a decimal point makes this false.
bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A fresh settings store, a fake of the service's front end at 127.0.0.1 and transports built by
// InitClient. Every connection the tests make stays on the loopback: the switch key starts at 2
// (entry 2 is the fake) and the bootstrap goes to a port where nobody listens.
class NetworkTest : public ::testing::Test {
 protected:
  // The front end has to be started before its address is stored, and the context has to exist
  // before Init writes to its store.
  void SetUp() override {
    scratch_.emplace(ContextOptions());
    HelloRoutes(front_end_);
    front_end_.Start();
    Init({{"switchAddress", "2"}, {"switchAddress2", front_end_.address()}});
  }

  // Servers and proxies local to a test are gone by now, so the clients are taken off a proxy that
  // no longer exists.
  void TearDown() override { app().transport().changeProxyUrl(""); }

  // The options of the test's context: its bootstrap connections go to BootstrapDestination().
  tovaki::AppOptions ContextOptions() {
    tovaki::AppOptions options = testing::TestAppOptions();
    options.transport.bootstrap_destination = BootstrapDestination();
    return options;
  }

  // Where the bootstrap is served: by default a port where nobody listens.
  virtual std::string BootstrapDestination() {
    // Virtual and called from SetUp rather than a constructor, so the override in a derived
    // fixture takes effect.
    return "127.0.0.1:" + std::to_string(testing::FreePort());
  }

  App& app() { return scratch_->app(); }
  Transport& transport() { return app().transport(); }

  // Stores `settings` and runs InitClient over them.
  void Init(const std::map<std::string, std::string>& settings) {
    // Keys that are not named keep their stored value, so a second Init adds to the first. A
    // failed ASSERT leaves only this function.
    for (const auto& [key, value] : settings)
      ASSERT_TRUE(properties::SaveProperty(app().properties(), key, value));
    transport().InitClient(app().properties());
  }

  platform::Result<std::string> Call(std::string_view method, std::string_view params = "") {
    return FlatInvoke(app(), method, params);
  }

  // A service request through the installed service client.
  platform::Result<platform::http::Response> Service(const std::string& path) {
    // The name under .invalid has no public address, so an answer proves that the connection went
    // to the switch key's entry.
    return transport().ServiceClient()->Send(Get("https://api.qiro.invalid" + path));
  }

  // Optional because the context is built in SetUp, and one test replaces it with a fresh one.
  std::optional<testing::ScratchApp> scratch_;
  HttpsServer front_end_;
};

TEST_F(NetworkTest, SwitchKeyTwoReachesTheReplacedEntryUnderTheServiceName) {
  auto response = Service("/hello");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "hello api.qiro.invalid");

  // Image hosts under the service's domains are redirected like the API host.
  auto image = transport().ServiceClient()->Send(Get("https://img1.qiro.invalid/hello"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->body, "hello img1.qiro.invalid");
  EXPECT_EQ(front_end_.request_count(), 2u);
}

TEST_F(NetworkTest, KeysOutsideTheTableLeaveTheServiceAddress) {
  for (const char* key : {"0", "11", "-1"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(Call("setSwitchAddress", key).has_value());
    EXPECT_EQ(Call("getSwitchAddress").value(), key);
    EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress", ""), key);
    auto response = Service("/hello");
    ASSERT_FALSE(response.has_value());
    // A resolver that cannot answer in time says "Resolving timed out": the name did not resolve.
    EXPECT_THAT(response.error().message, ::testing::ContainsRegex("[Rr]esolv"));
  }
  EXPECT_EQ(front_end_.request_count(), 0u);
}

// The certificate is checked against the host in the URL, not against the address the entry points
// to. The server here has one for other.invalid only.
TEST_F(NetworkTest, ACertificateForAnotherNameFails) {
  HttpsServer other({"other.invalid"});
  HelloRoutes(other);
  other.Start();
  transport().ReplaceAlternativeEndpoint(2, other.address());
  auto response = Service("/hello");
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("api.qiro.invalid"), std::string::npos)
      << response.error().message;
  // The TLS handshake fails first, so no HTTP request is ever sent.
  EXPECT_EQ(other.request_count(), 0u);
}

// Switch key 2 is active, yet this client looks the service name up and fails. The request to
// localhost shows that the client itself works, and it is the only one counted.
TEST_F(NetworkTest, TheGeneralClientIsNeverRedirected) {
  auto response = transport().GeneralClient()->Send(Get("https://api.qiro.invalid/hello"));
  ASSERT_FALSE(response.has_value());
  auto local = transport().GeneralClient()->Send(
      Get("https://localhost:" + std::to_string(front_end_.port()) + "/hello"));
  ASSERT_TRUE(local.has_value()) << local.error().message;
  EXPECT_EQ(front_end_.request_count(), 1u);
}

TEST_F(NetworkTest, SettersSaveAndApplyOnlyWhatParses) {
  struct Case {
    std::string setter, getter, key, param, error, value_after;
  };
  // The cases share one context and run in order, so a refused value must leave the result of the
  // case before it: "x" and "" leave the 2 from SetUp. Integers may have a base prefix and
  // underscores, so "0b1_0" is binary 10, which is 2.
  const Case cases[] = {
      {"setSwitchAddress", "getSwitchAddress", "switchAddress", "x",
       R"(parsing "x": invalid syntax)", "2"},
      {"setSwitchAddress", "getSwitchAddress", "switchAddress", "", R"(parsing "": invalid syntax)",
       "2"},
      {"setSwitchAddress", "getSwitchAddress", "switchAddress", "0x6", "", "6"},
      {"setSwitchAddress", "getSwitchAddress", "switchAddress", "0b1_0", "", "2"},
      {"setImageSwitchAddress", "getImageSwitchAddress", "imageSwitchAddress", "1.5",
       R"(parsing "1.5": invalid syntax)", "1"},
      {"setImageSwitchAddress", "getImageSwitchAddress", "imageSwitchAddress", "7", "", "7"},
      {"setUseApiClientLoadImage", "getUseApiClientLoadImage", "useApiClientLoadImage", "maybe",
       R"(parsing "maybe": invalid syntax)", "true"},
      {"setUseApiClientLoadImage", "getUseApiClientLoadImage", "useApiClientLoadImage", "F", "",
       "false"},
      {"setUseApiClientLoadImage", "getUseApiClientLoadImage", "useApiClientLoadImage", "1", "",
       "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter + " " + c.param);
    std::string stored_before = properties::LoadProperty(app().properties(), c.key, "<none>");
    auto result = Call(c.setter, c.param);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, "");
      // The parsed value is stored, not the text that was passed: "0x6" becomes "6" and "F"
      // becomes "false".
      EXPECT_EQ(properties::LoadProperty(app().properties(), c.key, "<none>"), c.value_after);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(properties::LoadProperty(app().properties(), c.key, "<none>"), stored_before);
    }
    EXPECT_EQ(Call(c.getter).value(), c.value_after);
  }
}

// The store is written directly here, past the setters and their checks, so InitClient has to cope
// with whatever text it finds.
TEST_F(NetworkTest, InitClientAppliesTheStoredSettings) {
  Init({{"switchAddress", "0x6"},
        {"imageSwitchAddress", "4"},
        {"useApiClientLoadImage", "false"},
        {"switchAddress2", "127.0.0.2:443"},
        {"switchAddress3", "127.0.0.3:443"}});
  EXPECT_EQ(Call("getSwitchAddress").value(), "6");
  EXPECT_EQ(Call("getImageSwitchAddress").value(), "4");
  EXPECT_EQ(Call("getUseApiClientLoadImage").value(), "false");
  EXPECT_EQ(transport().AlternativeEndpoint(2), "127.0.0.2:443");
  EXPECT_EQ(transport().AlternativeEndpoint(3), "127.0.0.3:443");

  // Unreadable values count as 0 and false; empty entries keep the built-in ones.
  Init({{"switchAddress", "zz"},
        {"imageSwitchAddress", "zz"},
        {"useApiClientLoadImage", "zz"},
        {"switchAddress2", ""},
        {"switchAddress3", ""}});
  // Unreadable is not the same as absent: without stored values these three are 3, 1 and true, as
  // the next test shows.
  EXPECT_EQ(Call("getSwitchAddress").value(), "0");
  EXPECT_EQ(Call("getImageSwitchAddress").value(), "0");
  EXPECT_EQ(Call("getUseApiClientLoadImage").value(), "false");
  // Keys count from 1 and the table from 0, so entry 2 is element 1.
  EXPECT_EQ(transport().AlternativeEndpoint(2), std::string(qiro::settings::Endpoints()[1]));
  EXPECT_EQ(transport().AlternativeEndpoint(3), std::string(qiro::settings::Endpoints()[2]));
}

TEST_F(NetworkTest, DefaultsWithoutStoredSettings) {
  // The new context has an empty store, and InitClient is not run on it, so the getters return the
  // values the transport starts with.
  scratch_.reset();
  scratch_.emplace(ContextOptions());
  EXPECT_EQ(Call("getSwitchAddress").value(), "3");
  EXPECT_EQ(Call("getImageSwitchAddress").value(), "1");
  EXPECT_EQ(Call("getUseApiClientLoadImage").value(), "true");
  EXPECT_EQ(Call("getProxy").value(), "");
}

TEST_F(NetworkTest, SocksProxiesCarryServiceRequestsToTheChosenEndpoint) {
  Microsocks open_proxy;
  Microsocks closed_proxy("reader", "secret");
  // The second proxy demands a name and password. The last case gives a wrong password and must
  // fail instead of falling back to a direct connection.
  const std::pair<std::string, bool> cases[] = {
      {"socks5://" + open_proxy.address(), true},
      {"socks5h://" + open_proxy.address(), true},
      {"socks5://reader:secret@" + closed_proxy.address(), true},
      {"socks5h://reader:secret@" + closed_proxy.address(), true},
      {"socks5h://reader:wrong@" + closed_proxy.address(), false},
  };
  for (const auto& [proxy, reaches] : cases) {
    SCOPED_TRACE(proxy);
    // Makes the count below belong to this case alone.
    front_end_.ClearRecord();
    ASSERT_TRUE(Call("setProxy", proxy).has_value());
    EXPECT_EQ(Call("getProxy").value(), proxy);
    auto response = Service("/hello");
    EXPECT_EQ(response.has_value(), reaches) << (response ? "" : response.error().message);
    // Checked before the general client sends its request, which reaches the same server and would
    // be counted too.
    EXPECT_EQ(front_end_.request_count(), reaches ? 1u : 0u);
    // Uses the front end's own URL, because the general client is not redirected from the service
    // name.
    auto general = transport().GeneralClient()->Send(Get(front_end_.url() + "/hello"));
    EXPECT_EQ(general.has_value(), reaches) << (general ? "" : general.error().message);
  }
}

TEST_F(NetworkTest, AnHttpProxyFailsServiceRequestsButCarriesPing) {
  // The proxy maps the service name to the front end, so a tunnel opened for that name arrives
  // there without a lookup.
  ConnectProxy proxy({{"api.qiro.invalid:443", front_end_.address()}});
  ASSERT_TRUE(Call("setProxy", "http://" + proxy.address()).has_value());
  for (const auto& client : {transport().ServiceClient(), transport().GeneralClient()}) {
    auto response = client->Send(Get("https://api.qiro.invalid/hello"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, "proxy: unknown scheme: http");
  }
  // Both clients refuse the scheme before connecting: the proxy saw no target.
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_EQ(front_end_.request_count(), 0u);

  auto milliseconds = Call("ping", "5");  // through the proxy the key plays no part
  ASSERT_TRUE(milliseconds.has_value()) << milliseconds.error().message;
  EXPECT_TRUE(IsDecimal(*milliseconds)) << *milliseconds;
  // The tunnel is asked for by host name, not by the address of a switch entry.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"api.qiro.invalid:443"});
  EXPECT_EQ(front_end_.request_count(), 1u);
}

// The stored key is 0, which cannot reach the service, so a successful ping proves that its own
// argument was used.
TEST_F(NetworkTest, PingTimesTheApiRootThroughTheGivenKey) {
  ASSERT_TRUE(Call("setSwitchAddress", "0").has_value());  // ping uses its own key, not this one
  auto milliseconds = Call("ping", "2");
  ASSERT_TRUE(milliseconds.has_value()) << milliseconds.error().message;
  EXPECT_TRUE(IsDecimal(*milliseconds)) << *milliseconds;
  auto seen = front_end_.requests().at(0);
  EXPECT_EQ(seen.target, "/");
  EXPECT_EQ(seen.Header("Host"), "api.qiro.invalid");
  EXPECT_EQ(seen.Header("api-key"), "") << "a plain request, without the service's headers";

  // Key 0 leaves the name to be looked up, which fails, and the front end's count stays at the one
  // earlier ping.
  auto unreachable = Call("ping", "0");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(front_end_.request_count(), 1u);
  EXPECT_EQ(Call("ping", "x").error().message, R"(parsing "x": invalid syntax)");
}

// Needs no front end of its own: each status gets a new server, and one context is pointed at them
// in turn.
TEST(PingStatusTest, FollowsRedirectsAndCallsErrorStatusesServerErrors) {
  AppOptions options = testing::TestAppOptions();
  options.transport.bootstrap_destination = "127.0.0.1:" + std::to_string(testing::FreePort());
  testing::ScratchApp scratch(std::move(options));
  App& app = scratch.app();
  struct Case {
    int status;
    std::string error;
  };
  // The limit lies between 399 and 400. The 302 case passes because the landing page it leads to
  // answers with success.
  const Case cases[] = {{200, ""},
                        {302, ""},
                        {204, ""},
                        {399, ""},
                        {400, "server error"},
                        {404, "server error"},
                        {500, "server error"},
                        {599, "server error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpsServer server;
    int status = c.status;
    server.Handle("GET", "/", [status](const httplib::Request&, httplib::Response& response) {
      if (status == 302) {
        response.set_redirect("/landing", 302);
      } else {
        response.status = status;
      }
    });
    server.Handle("GET", "/landing", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("landed", "text/plain");
    });
    server.Start();
    // Every server has its own address, so it is stored and InitClient run again before each ping.
    ASSERT_TRUE(properties::SaveProperty(app.properties(), "switchAddress2", server.address()));
    app.transport().InitClient(app.properties());
    auto result = FlatInvoke(app, "ping", "2");
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(IsDecimal(*result)) << *result;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
    if (c.status == 302) {
      // Shows that the redirect was followed, not just accepted as a status below 400.
      EXPECT_EQ(server.requests().back().target, "/landing");
    }
  }
}

TEST_F(NetworkTest, PingRefusesProxiesItCannotUse) {
  // setProxy takes an address it cannot use without complaint; the error appears when something
  // tries to connect through it.
  ASSERT_TRUE(Call("setProxy", "ftp://127.0.0.1:21").has_value());
  EXPECT_EQ(Call("ping", "2").error().message, "not support proxy scheme :ftp");
  ASSERT_TRUE(Call("setProxy", "socks5://a b").has_value());
  EXPECT_TRUE(Call("ping", "2").error().message.starts_with("proxy: cannot parse address: "));
  // The clients built for an address that does not parse fail every request with the reason.
  auto response = Service("/hello");
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message.starts_with("proxy: cannot parse address: "));
  EXPECT_EQ(front_end_.request_count(), 0u);
}

TEST_F(NetworkTest, PingImgKnowsSixServers) {
  // The values just outside the range 1 to 6 and a negative one are refused before anything is
  // sent.
  for (const char* key : {"7", "0", "-1"}) {
    EXPECT_EQ(Call("pingImg", key).error().message, "not found addr") << key;
  }
  EXPECT_EQ(front_end_.request_count(), 0u);

  // Direct probes are not redirected: the image server's own name does not resolve.
  EXPECT_FALSE(Call("pingImg", "1").has_value());
  EXPECT_EQ(front_end_.request_count(), 0u);

  // Through a SOCKS proxy, service hosts go to the current switch key's entry.
  Microsocks proxy;
  ASSERT_TRUE(Call("setProxy", "socks5://" + proxy.address()).has_value());
  auto milliseconds = Call("pingImg", "1");
  ASSERT_TRUE(milliseconds.has_value()) << milliseconds.error().message;
  EXPECT_TRUE(IsDecimal(*milliseconds)) << *milliseconds;
  // The switch key is still 2 from SetUp, so the probe ends at the front end while its Host header
  // names the image server. Nothing was recorded before it, so it is request 0.
  EXPECT_EQ(front_end_.requests().at(0).Header("Host"), "img1.qiro.invalid");
}

TEST_F(NetworkTest, AStalledServiceRequestEndsAtTheTimeLimit) {
  HttpsServer stalled;
  std::mutex mutex;
  std::condition_variable signal;
  bool released = false;
  // The handler blocks until `released` is set, and that happens only after Send has returned, so
  // nothing but the client's time limit can end the request.
  stalled.Handle("GET", "/stall", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return released; });
    response.set_content("late", "text/plain");
  });
  stalled.Start();
  transport().ReplaceAlternativeEndpoint(2, stalled.address());
  auto response = Service("/stall");
  {
    // The handler must be let go before the assertions: a failed ASSERT returns from the test at
    // once and would leave it waiting.
    std::lock_guard lock(mutex);
    released = true;
  }
  signal.notify_all();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message.starts_with("Timeout was reached"))
      << response.error().message;
}

// Neither probe nor plain GET has a whole-request limit of the service's length: a server that
// accepts and never answers ends them at their own short limits, with the time-limit error.
TEST_F(NetworkTest, ProbesAndThePlainGetEndWhenTheServerNeverAnswers) {
  SilentListener silent;
  // Ping reaches the silent server through key 3; the plain GET below takes its address in the
  // URL, as that client ignores switch entries.
  transport().ReplaceAlternativeEndpoint(3, silent.address());
  auto ping = Call("ping", "3");
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(ping.error().message.starts_with("Timeout was reached")) << ping.error().message;

  auto get = Call("defaultHttpClientGet", "http://" + silent.address() + "/");
  ASSERT_FALSE(get.has_value());
  // The number of seconds comes from the same setting the client uses, so the expected text
  // follows a change of the limit.
  EXPECT_EQ(get.error().message, fmt::format("Timeout was reached: nothing received for {} seconds",
                                             qiro::settings::StallLimit().count()));
}

// Adds a bootstrap server that answers, with a list of addresses each test chooses through Serve
// before calling reload or reset.
class BootstrapTest : public NetworkTest {
 protected:
  // The route is added in the constructor because the base SetUp already starts this server while
  // it builds the context.
  BootstrapTest() {
    bootstrap_.Handle("GET", "/init", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // The list is pasted in as JSON text, so it must be a complete array. The lock is needed
      // because the handler runs on a thread of the server.
      response.set_content(
          R"({"status":"ok","addresses":)" + addresses_json_ + R"(,"waka":"","adKeyword":""})",
          "application/json");
    });
  }

  void Serve(std::string addresses_json) {
    std::lock_guard lock(mutex_);
    addresses_json_ = std::move(addresses_json);
  }

  // The bootstrap server runs before the context that connects to it is built.
  std::string BootstrapDestination() override {
    // Called through ContextOptions while SetUp builds the context, because the address is known
    // only once the server is running.
    bootstrap_.Start();
    return bootstrap_.address();
  }

  std::mutex mutex_;
  std::string addresses_json_ = "[]";
  // Declared last so that it is destroyed first, before the mutex and the list that its handler
  // uses.
  HttpServer bootstrap_;
};

TEST_F(BootstrapTest, ReloadWithOneAddressReplacesEntryTwoOnly) {
  // The answer gives no port; ":443" is added before the address is applied and stored. With one
  // address, entry 3 and its stored setting stay untouched.
  Serve(R"(["127.0.0.5"])");
  ASSERT_TRUE(Call("reloadSwitchAddress").has_value());
  EXPECT_EQ(transport().AlternativeEndpoint(2), "127.0.0.5:443");
  EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress2", ""), "127.0.0.5:443");
  EXPECT_EQ(transport().AlternativeEndpoint(3), std::string(qiro::settings::Endpoints()[2]));
  EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress3", "<none>"), "<none>");
  EXPECT_EQ(bootstrap_.requests().at(0).target, "/init");
}

TEST_F(BootstrapTest, ReloadWithTwoAddressesReplacesBoth) {
  // The first address goes to entry 2 and the second to entry 3. The third is dropped.
  Serve(R"(["127.0.0.5","127.0.0.6","127.0.0.7"])");
  ASSERT_TRUE(Call("reloadSwitchAddress").has_value());
  EXPECT_EQ(transport().AlternativeEndpoint(2), "127.0.0.5:443");
  EXPECT_EQ(transport().AlternativeEndpoint(3), "127.0.0.6:443");
  EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress3", ""), "127.0.0.6:443");
}

TEST_F(BootstrapTest, ResetPutsBackTheFixedFrontEndsTheAnswerCountsFor) {
  // Reset looks only at how many addresses come back. One address resets entry 2 to element 6 of
  // the table, and entry 3 keeps the value set here.
  Serve(R"(["127.0.0.5"])");
  transport().ReplaceAlternativeEndpoint(3, "127.0.0.3:443");
  ASSERT_TRUE(Call("resetSwitchAddress").has_value());
  EXPECT_EQ(transport().AlternativeEndpoint(2), std::string(qiro::settings::Endpoints()[6]));
  EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress2", ""),
            std::string(qiro::settings::Endpoints()[6]));
  EXPECT_EQ(transport().AlternativeEndpoint(3), "127.0.0.3:443");
}

TEST_F(BootstrapTest, ResetWithTwoAddressesResetsBoth) {
  // These are not addresses at all, which shows that their content is not used. Two of them also
  // reset entry 3, to element 7.
  Serve(R"(["a","b"])");
  ASSERT_TRUE(Call("resetSwitchAddress").has_value());
  EXPECT_EQ(transport().AlternativeEndpoint(2), std::string(qiro::settings::Endpoints()[6]));
  EXPECT_EQ(transport().AlternativeEndpoint(3), std::string(qiro::settings::Endpoints()[7]));
  EXPECT_EQ(properties::LoadProperty(app().properties(), "switchAddress3", ""),
            std::string(qiro::settings::Endpoints()[7]));
}

TEST_F(BootstrapTest, AnEmptyAnswerChangesNothing) {
  // An empty list is a success for both methods, not an error. Entry 2 still holds the front end
  // from SetUp and entry 3 its built-in value.
  Serve("[]");
  ASSERT_TRUE(Call("reloadSwitchAddress").has_value());
  ASSERT_TRUE(Call("resetSwitchAddress").has_value());
  EXPECT_EQ(transport().AlternativeEndpoint(2), front_end_.address());
  EXPECT_EQ(transport().AlternativeEndpoint(3), std::string(qiro::settings::Endpoints()[2]));
}

// Nobody listens at the bootstrap address of the plain fixture. The failure is reported to the
// caller, and both entries keep what they had.
TEST_F(NetworkTest, AnUnreachableBootstrapLeavesTheEntries) {
  transport().ReplaceAlternativeEndpoint(3, "127.0.0.3:443");
  for (const char* method : {"reloadSwitchAddress", "resetSwitchAddress"}) {
    SCOPED_TRACE(method);
    auto result = Call(method);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("Couldn't connect to server"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(transport().AlternativeEndpoint(2), front_end_.address());
    EXPECT_EQ(transport().AlternativeEndpoint(3), "127.0.0.3:443");
  }
}

TEST_F(NetworkTest, ImageAddressFollowsTheImageSettings) {
  ASSERT_TRUE(Call("setImageSwitchAddress", "1").has_value());
  // With key 1 the server passed in is replaced by the image host, and "/static/" is put before
  // the path. The space in the name is left unescaped.
  auto fetch = transport().ImageAddress("https://own.example", "tobeimg/a b.jpg");
  EXPECT_EQ(fetch.url, "https://img1.qiro.invalid/static/tobeimg/a b.jpg");
  EXPECT_EQ(fetch.client, transport().ServiceClient());

  ASSERT_TRUE(Call("setImageSwitchAddress", "0").has_value());
  // Key 0 keeps the caller's own server, and the flag set to false chooses the general client.
  // Before this the flag had its default, true, which gave the service client.
  ASSERT_TRUE(Call("setUseApiClientLoadImage", "false").has_value());
  fetch = transport().ImageAddress("https://own.example", "p.jpg");
  EXPECT_EQ(fetch.url, "https://own.example/static/p.jpg");
  EXPECT_EQ(fetch.client, transport().GeneralClient());
}

TEST_F(NetworkTest, SetProxyReplacesBothClients) {
  auto service = transport().ServiceClient();
  auto general = transport().GeneralClient();
  // The proxy is already empty, and both clients are still rebuilt. The empty value is stored as
  // well, so the key is no longer absent.
  ASSERT_TRUE(Call("setProxy", "").has_value());
  EXPECT_NE(transport().ServiceClient(), service);
  EXPECT_NE(transport().GeneralClient(), general);
  EXPECT_EQ(properties::LoadProperty(app().properties(), "proxy", "<none>"), "");
  ASSERT_TRUE(Service("/hello").has_value());  // requests go on after the change
}

TEST_F(NetworkTest, ClientIpSetListsNonLoopbackIpv4Addresses) {
  auto listed = Call("clientIpSet");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // A machine with nothing but loopback addresses gives an empty list, which is valid.
  if (listed->empty()) return;
  size_t start = 0;
  // For "a,bb" start goes 0, 2, 5 and the loop ends past the size of 4. The comparison includes
  // the size, so a trailing comma gives an empty last piece, which fails the address check.
  while (start <= listed->size()) {
    size_t end = listed->find(',', start);
    if (end == std::string::npos) end = listed->size();
    std::string address = listed->substr(start, end - start);
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
    start = end + 1;
  }
}

TEST_F(NetworkTest, DefaultHttpClientGetReadsAnyBodyWithoutTheServiceRules) {
  HttpServer plain;
  plain.Fallback(404, "gone");
  plain.Start();
  // Both the service and general clients would fail with this proxy, so the answer below shows
  // that the plain GET does not use it. The 404 is still a success and returns its body.
  ASSERT_TRUE(Call("setProxy", "ftp://127.0.0.1:21").has_value());  // not used by this client
  EXPECT_EQ(Call("defaultHttpClientGet", plain.url() + "/missing").value(), "gone");

  auto refused =
      Call("defaultHttpClientGet", "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("Couldn't connect to server"), std::string::npos);
  // Service hosts are not redirected.
  EXPECT_FALSE(Call("defaultHttpClientGet", "https://api.qiro.invalid/hello").has_value());
  EXPECT_EQ(front_end_.request_count(), 0u);
}

}  // namespace
}  // namespace tovaki
