#include "qiro/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/data/json.h"
#include "qiro/client.h"
#include "qiro/operations.h"
#include "qiro/records.h"
#include "qiro/settings.h"
#include "tests/qiro/service_fixture.h"
#include "tests/support/test_server.h"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowers ASCII letters only, whatever the locale, so bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// Matches the name exactly, including case, because the header tests depend on canonical spelling.
// The "<absent>" result keeps a missing header apart from one sent with an empty value.
std::string HeaderValue(const platform::http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// Takes the time as an argument because the signature covers it; a fixed time is what makes the
// digests below repeatable.
platform::http::Request SignedAt(std::string_view method, std::string_view path, int64_t time) {
  auto request = NewRequest(method, fmt::format("{}{}", settings::ApiBase(), path), std::nullopt);
  EXPECT_TRUE(request.has_value()) << request.error().message;
  Session session;  // signed-out
  header(session, *request, time);
  return *request;
}

// The lower-case hexadecimal HMAC-SHA256 of `text` under the built-in signing key, computed by
// OpenSSL apart from the code under test, for whatever key the build holds.
std::string IndependentSignature(std::string_view text) {
  std::string_view key = settings::SigningKey();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size),
            nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The digests below were computed apart from this code, for the build's placeholder keys.
bool PlaceholderKeys() {
  // The fixed digests hold only for this exact set of keys. With other settings the digest
  // comparison is skipped, while the remaining signature checks still run.
  return settings::SigningKey() ==
             "placeholder-signing-key-of-exactly-sixty-three-bytes-0123456789" &&
         settings::ApiKey() == "0123456789ABCDEF0123456789ABC" &&
         settings::Nonce() == "0123456789abcdef0123456789abcdef";
}

TEST(SignatureTest, SignsTheLowerCasedTargetTimeNonceMethodAndApiKey) {
  struct Case {
    std::string method;
    std::string path;
    std::string signed_target;  // as it stands in the signed text
    std::string digest;
  } cases[] = {
      {"GET", "comics/random", "comics/random",
       "1e501d4e22026d6d7634948581b18f8124ecf29a2002c8bbea6553b6f058233a"},
      // The escape stays upper-case on the request line, lower-case in the signed text.
      {"GET", "comics?c=%E5%A5%B3&s=ua&page=1", "comics?c=%e5%a5%b3&s=ua&page=1",
       "e651c09f9434e2b8cdf959dde1e25fa0d9acd991959c91607b10e9b1cb22cf98"},
      {"POST", "users/punch-in", "users/punch-in",
       "927d4a10e7812d93a75447609dcf1baf61488f26bb4c38619332453db6700275"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto request = SignedAt(c.method, c.path, 1700000000);
    EXPECT_EQ(request.url, fmt::format("{}{}", settings::ApiBase(), c.path));
    std::string text = fmt::format("{}1700000000{}{}{}", c.signed_target, settings::Nonce(),
                                   Lower(c.method), Lower(settings::ApiKey()));
    EXPECT_EQ(SignedText(c.path, "1700000000", c.method), text);
    EXPECT_EQ(HeaderValue(request, "Signature"), Signature(c.path, "1700000000", c.method));
    EXPECT_EQ(HeaderValue(request, "Signature"), IndependentSignature(text));
    EXPECT_EQ(HeaderValue(request, "Time"), "1700000000");
    if (PlaceholderKeys()) {
      EXPECT_EQ(HeaderValue(request, "Signature"), c.digest);
    }
  }
}

TEST(HeaderTest, SetsTheWholeSetOnceWithCanonicalNamesReplacingEarlierValues) {
  Session session;
  auto request = NewRequest("GET", fmt::format("{}categories", settings::ApiBase()), std::nullopt);
  ASSERT_TRUE(request.has_value());
  // Two names are seeded in the wrong case. Replacement therefore has to ignore case: an exact
  // match would leave "accept" beside "Accept" and "TIME" beside "Time". X-Other is not part of
  // the set and must survive.
  request->headers = {{"accept", "text/html"}, {"TIME", "1"}, {"X-Other", "kept"}};
  session.SetToken("token-abc");
  header(session, *request, 1700000000);
  // Clearing the token after header() shows that the request holds the token as it was at the time
  // of the call; Authorization is still "token-abc" below.
  session.SetToken("");

  std::vector<std::string> names;
  for (const auto& [name, value] : request->headers) names.push_back(name);
  // Sorted because the order of the headers is not under test. ElementsAre then demands the exact
  // list, so a duplicate or an extra name fails: fourteen set by header() plus X-Other.
  std::ranges::sort(names);
  EXPECT_THAT(names,
              ElementsAre("Accept", "Api-Key", "App-Build-Version", "App-Channel", "App-Platform",
                          "App-Uuid", "App-Version", "Authorization", "Content-Type",
                          "Image-Quality", "Nonce", "Signature", "Time", "User-Agent", "X-Other"));
  EXPECT_EQ(HeaderValue(*request, "Accept"),
            fmt::format("application/vnd.{}.v1+json", settings::Domains()[0]));
  EXPECT_EQ(HeaderValue(*request, "Time"), "1700000000");
  EXPECT_EQ(HeaderValue(*request, "Authorization"), "token-abc");
  EXPECT_EQ(HeaderValue(*request, "Image-Quality"), "original");
  EXPECT_EQ(HeaderValue(*request, "App-Version"), "2.2.1.2.3.3");
  EXPECT_EQ(HeaderValue(*request, "Content-Type"), "application/json; charset=UTF-8");
}

// Valid escapes stay as they are, while a broken one is refused and quoted from the percent sign
// on, as in "%zz", "%2" or a lone "%". A "#" becomes %23, since it would otherwise start a
// fragment. Dots are escaped only when they form a whole path segment, so ".." turns into %2E%2E
// but "a..b" is kept. A second "?" is left alone, and DEL (0x7f) counts as a control character.
TEST(NewRequestTest, EscapesWhatARequestLineCannotCarryAndRefusesWhatItCannotMean) {
  struct Case {
    std::string path;
    std::string target_or_error;
  } cases[] = {
      {"comics/a b", "/comics/a%20b"},
      {"comics/a&b=c", "/comics/a&b=c"},
      {"comics/漫画", "/comics/%E6%BC%AB%E7%94%BB"},
      {"comics/a#b", "/comics/a%23b"},
      {"comics/../users", "/comics/%2E%2E/users"},
      {"comics/./x", "/comics/%2E/x"},
      {"comics/a..b", "/comics/a..b"},
      {"comics?c=%E5%A5%B3&s=ua", "/comics?c=%E5%A5%B3&s=ua"},
      {"comics?s=a b&page=1", "/comics?s=a%20b&page=1"},
      {"comics?t=纯", "/comics?t=%E7%BA%AF"},
      {"comics/a?b?c", "/comics/a?b?c"},
      {"", "/"},
      {"comics/%zz", "invalid URL escape \"%zz\""},
      {"comics/50%", "invalid URL escape \"%\""},
      {"comics?page=1%2", "invalid URL escape \"%2\""},
      {"comics/a\nb", "invalid control character in URL"},
      {std::string("comics/a\x7f", 9), "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = NewRequest("GET", "https://api.qiro.invalid/" + c.path, std::nullopt);
    // A leading slash marks an expected target; anything else is an expected error text. This
    // works because none of the error texts begins with a slash.
    if (c.target_or_error.starts_with("/")) {
      ASSERT_TRUE(request.has_value()) << request.error().message;
      EXPECT_EQ(request->url, "https://api.qiro.invalid" + c.target_or_error);
    } else {
      ASSERT_FALSE(request.has_value()) << request->url;
      EXPECT_EQ(request.error().message, c.target_or_error);
    }
  }
}

// Adds nothing to ServiceTest, whose session() and fake() the tests use; it only gives these tests
// their own suite name.
class ProtocolTest : public ServiceTest {};

TEST_F(ProtocolTest, HeaderNamesGoOnTheWireInCanonicalForm) {
  ASSERT_TRUE(getToQiro(session(), "comics/random").has_value());
  auto sent = fake().LastRequest("comics/random");
  ASSERT_TRUE(sent.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : sent->headers) names.push_back(name);
  for (const char* name : {"Accept", "App-Channel", "App-Version", "App-Uuid", "App-Platform",
                           "App-Build-Version", "Content-Type", "User-Agent", "Image-Quality",
                           "Api-Key", "Time", "Nonce", "Authorization", "Signature"}) {
    // Exactly one is required, so both a missing header and one sent twice fail, and the whole
    // list of names is printed.
    EXPECT_EQ(std::ranges::count(names, name), 1)
        << name << " among " << ::testing::PrintToString(names);
  }
}

// An empty token does not stop the call on the client side: the error text is the fake's own
// refusal, so the request did reach it.
TEST_F(ProtocolTest, AnEmptyTokenIsSentAndRefusedByTheService) {
  session().SetToken("");
  auto answer = getToQiro(session(), "categories");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, tovaki::testing::FakeQiro::kUnauthorized);
}

// Accepts one connection on 127.0.0.1, keeps the request head exactly as it came off the wire and
// answers with an empty envelope.
class OneRequestWire {
 public:
  OneRequestWire() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which
    // port it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("wire: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, after listener_ is listening and every member is initialised, because Serve()
    // uses listener_ and head_ straight away.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneRequestWire() {
    // Joined before the close because Serve() may still be polling or accepting on listener_. If
    // no client ever connects, this waits until the poll gives up after ten seconds.
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  // The request line and headers, once the request has been answered.
  std::string head() {
    // Waits for Serve() to finish, so call it after the request has been sent. The joinable() test
    // allows repeated calls and leaves the destructor nothing to join.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void Serve() {
    pollfd waiting{listener_, POLLIN, 0};
    // Bounds the wait for a connection to 10,000 ms, so a test that stops before sending still
    // ends. A timeout gives 0 and an error -1; both leave head_ empty.
    if (poll(&waiting, 1, 10'000) != 1) return;
    int connection = accept(listener_, nullptr, nullptr);
    char buffer[4096];
    // The head may arrive in several reads and the blank line may be split between two of them, so
    // the search covers all the text gathered so far, not just the latest buffer.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = read(connection, buffer, sizeof(buffer));
      if (got <= 0) break;
      head_.append(buffer, static_cast<size_t>(got));
    }
    // Content-Length must match the body: {"code":200} is 12 bytes. Change one and the other has
    // to follow.
    std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"code\":200}";
    (void)!write(connection, reply.data(), reply.size());
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST(WireTest, HeadersGoOutCanonicalAndAnEmptyTokenAsAnEmptyValue) {
  Session session;
  OneRequestWire wire;
  auto client = platform::http::Client::Create({});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto request =
      NewRequest("GET", fmt::format("http://127.0.0.1:{}/comics?c=%E5%A5%B3&page=1", wire.port()),
                 std::nullopt);
  ASSERT_TRUE(request.has_value());
  session.SetToken("");
  // No fixed time is passed, since this test looks at header names and the empty token, not at the
  // digest.
  header(session, *request);
  // Must come before wire.head(), which would otherwise block until the listening thread gave up
  // waiting for a connection.
  auto response = (*client)->Send(*request);
  ASSERT_TRUE(response.has_value()) << response.error().message;

  std::string head = wire.head();
  EXPECT_TRUE(head.starts_with("GET /comics?c=%E5%A5%B3&page=1 HTTP/1.1\r\n")) << head;
  // The line has to end directly after the colon. This tells an empty header from one that was
  // dropped on the way out.
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization:\r\n"));
  // Counting on a lower-cased copy catches a second header that differs only in case, such as one
  // added by the HTTP client itself. The check on the original text covers the canonical spelling.
  std::string lower = Lower(head);
  for (const char* name : {"Accept", "App-Channel", "App-Version", "App-Uuid", "App-Platform",
                           "App-Build-Version", "Content-Type", "User-Agent", "Image-Quality",
                           "Api-Key", "Time", "Nonce", "Authorization", "Signature"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(head, HasSubstr(fmt::format("\r\n{}:", name)));
    size_t count = 0;
    // The line break before the name and the colon after it pin the whole name, so "Accept" does
    // not also count an "Accept-Encoding" line.
    for (size_t at = lower.find("\r\n" + Lower(name) + ":"); at != std::string::npos;
         at = lower.find("\r\n" + Lower(name) + ":", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << head;
  }
}

TEST_F(ProtocolTest, PostWithoutBodyStillCarriesContentTypeAndSignsPost) {
  auto answer = bodyRequestToQiro(session(), BodyMethod::kPost, "users/punch-in", std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto sent = fake().LastRequest("users/punch-in");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->body, "");
  EXPECT_EQ(sent->Header("Content-Type"), "application/json; charset=UTF-8");
  // The fake checked the signature over "post"; a GET signature would not pass.
  EXPECT_NE(sent->Header("Signature"), Signature("users/punch-in", sent->Header("Time"), "GET"));
  // Recomputed with the Time value that was actually sent, because the digest covers it and the
  // clock may have moved on since.
  EXPECT_EQ(sent->Header("Signature"), Signature("users/punch-in", sent->Header("Time"), "POST"));
}

TEST_F(ProtocolTest, PutSendsItsBodyAndSignsPut) {
  auto answer =
      bodyRequestToQiro(session(), BodyMethod::kPut, "users/profile", R"({"slogan":"hi"})");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto sent = fake().LastRequest("users/profile");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->method, "PUT");
  // The body has to arrive byte for byte as it was passed in, with no re-encoding.
  EXPECT_EQ(sent->body, R"({"slogan":"hi"})");
}

TEST_F(ProtocolTest, QueryEscapesAreSignedLowerCaseWhileTheRequestLineKeepsThem) {
  ASSERT_TRUE(getToQiro(session(), "comics?c=%E5%A5%B3&s=ua&page=1").has_value());
  // The fake is asked by path alone, without leading slash or query, although the recorded target
  // has both.
  auto sent = fake().LastRequest("comics");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->target, "/comics?c=%E5%A5%B3&s=ua&page=1");
  EXPECT_THAT(SignedText("comics?c=%E5%A5%B3&s=ua&page=1", "1", "GET"),
              StartsWith("comics?c=%e5%a5%b3"));
}

// The normal value is "original". Since the signed text holds no Image-Quality, swapping in "low"
// leaves the signature valid, and a count of 1 shows that the value was replaced rather than
// added.
TEST_F(ProtocolTest, QualityReplacesImageQualityAndStaysOutOfTheSignature) {
  auto answer = getToQiroWithQuality(session(), "comics/c-1/order/1/pages?page=1", "low");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto sent = fake().LastRequest("comics/c-1/order/1/pages");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->headers.count("Image-Quality"), 1u);
  EXPECT_EQ(sent->Header("Image-Quality"), "low");
}

// The HTTP status plays no part: status 500 with code 200 succeeds, and status 200 with code 400
// fails. Code may be the text "200", a numeric message is turned into text, and a missing message
// gives an empty error. The JSON offsets count the bytes read up to the failure: 0 for an empty
// body, 1 for a leading "<", and 27 for the truncated body, which is 27 bytes long.
TEST_F(ProtocolTest, TheEnvelopeCodeDecidesAndItsMessageIsTheError) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> error;  // nullopt: the raw body comes back
  } cases[] = {
      {"refusal with status 401", 401,
       R"({"code":401,"error":"1005","message":"unauthorized","detail":":("})", "unauthorized"},
      {"refusal with status 200", 200, R"({"code":400,"message":"参数错误"})", "参数错误"},
      {"refusal without message", 200, R"({"code":403,"error":"1003"})", ""},
      {"success despite status 500", 500, R"({"code":200,"message":"success","data":{}})",
       std::nullopt},
      {"code as text", 200, R"({"code":"200","data":{}})", std::nullopt},
      {"message as number", 200, R"({"code":500,"message":42})", "42"},
      {"html error page", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "invalid JSON at offset 1"},
      {"empty body", 200, "", "invalid JSON at offset 0"},
      {"truncated", 200, R"({"code":200,"message":"succ)", "invalid JSON at offset 27"},
      {"message of the wrong type", 200, R"({"code":500,"message":["no"]})",
       "not number or string"},
      {"code of the wrong type", 200, R"({"code":{"n":200}})",
       R"(cannot decode object into number member "code")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Override("comics/random", c.status, c.body);
    auto answer = getToQiro(session(), "comics/random");
    if (!c.error) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(*answer, c.body);
    } else {
      ASSERT_FALSE(answer.has_value()) << *answer;
      EXPECT_EQ(answer.error().message, *c.error);
    }
  }
}

TEST_F(ProtocolTest, DataThatIsAnEmptyArrayDecodesAsAnEmptyRecord) {
  fake().Override("users/profile", 200, R"({"code":200,"message":"success","data":[]})");
  auto profile = UserProfile(session());
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  // Compared through their JSON, which covers every encoded member at once.
  EXPECT_EQ(platform::ToJson(*profile), platform::ToJson(records::UserProfile{}));
}

TEST_F(ProtocolTest, FailsWithoutAnHttpClient) {
  session().SetHttpClient(nullptr);
  auto answer = getToQiro(session(), "comics/random");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "no service client");
  // The failure has to come before anything is sent, so the fake must have seen no request.
  EXPECT_EQ(fake().Count("comics/random"), 0u);
}

TEST_F(ProtocolTest, AStalledServiceEndsAtTheRequestLimit) {
  fake().Stall("comics/random");
  auto answer = getToQiro(session(), "comics/random");
  // Released before the first ASSERT, because a failing ASSERT leaves the test at once and would
  // skip the release.
  fake().ReleaseStalls();
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().message, StartsWith("Timeout was reached"));
  // One request in total: a timeout is not followed by a retry.
  EXPECT_EQ(fake().Count("comics/random"), 1u);
}

TEST_F(ProtocolTest, ACertificateForAnotherNameFails) {
  tovaki::testing::HttpsServer other({"other.invalid"});
  // A success envelope, so if the client did accept the certificate the call would succeed and the
  // test would fail.
  other.Fallback(200, R"({"code":200,"message":"success","data":{}})");
  other.Start();
  platform::http::ClientOptions options;
  options.whole_request_limit = settings::ServiceRequestLimit();
  options.extra_ca_file = std::string(settings::CaBundle());
  // Sends every connection to this server whatever host is asked for. The client still expects the
  // service's own name, but the certificate is made out to other.invalid.
  options.connect_rule = [to = other.address()](std::string_view) { return to; };
  auto client = platform::http::Client::Create(options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  session().SetHttpClient(*client);

  auto answer = getToQiro(session(), "comics/random");
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().message, HasSubstr("SSL")) << answer.error().message;
  // The handshake fails before any HTTP is exchanged, so neither the token nor the signature is
  // sent to the wrong server.
  EXPECT_EQ(other.request_count(), 0u);
}

}  // namespace
}  // namespace qiro
