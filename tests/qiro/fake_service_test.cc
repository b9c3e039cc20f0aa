// The fake service's own check of the header set and signature: every other test of the service
// client relies on it to find faulty requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "qiro/protocol.h"
#include "qiro/settings.h"
#include "tests/support/fake_qiro.h"

namespace qiro {
namespace {

using tovaki::testing::ServiceProtocolFault;

// Builds a request as the client does, signed out, and returns its headers in the container that
// the fake's check takes. The path comes without a leading slash, while the check gets the request
// target with one.
httplib::Headers SignedHeaders(std::string_view method, std::string_view path) {
  auto request = NewRequest(method, fmt::format("{}{}", settings::ApiBase(), path), std::nullopt);
  EXPECT_TRUE(request.has_value());
  Session session;  // signed-out
  header(session, *request);
  httplib::Headers headers;
  for (const auto& [name, value] : request->headers) headers.emplace(name, value);
  return headers;
}

void Replace(httplib::Headers& headers, const std::string& name, const std::string& value) {
  // The headers are a multimap, so emplacing without the erase would send the name twice and trip
  // another fault.
  headers.erase(name);
  headers.emplace(name, value);
}

TEST(FakeServiceCheckTest, FindsEveryKindOfFaultInTheHeaderSet) {
  // Two seconds ahead is near enough to now to pass the time check, so only the signature can give
  // the change away.
  const std::string later = std::to_string(std::time(nullptr) + 2);
  struct Case {
    std::string name;
    std::function<void(httplib::Headers&)> spoil;
    // The method given to the check, not to the signing, which uses GET throughout; `POST` with
    // untouched headers thus makes a signature that does not match.
    std::string method = "GET";
    std::string fault;  // a prefix of the fault; empty: none
  } cases[] = {
      {"untouched", [](httplib::Headers&) {}, "GET", ""},
      {"empty token dropped by the parser", [](httplib::Headers& h) { h.erase("Authorization"); },
       "GET", ""},
      {"lower-case name",
       [](httplib::Headers& h) {
         // Copied before the erase, which destroys the entry it is read from.
         std::string value = h.find("App-Build-Version")->second;
         h.erase("App-Build-Version");
         h.emplace("app-build-version", value);
       },
       "GET", "header name app-build-version is not canonical"},
      {"missing nonce", [](httplib::Headers& h) { h.erase("Nonce"); }, "GET",
       "missing header Nonce"},
      {"sent twice", [](httplib::Headers& h) { h.emplace("Accept", "x"); }, "GET",
       "header Accept sent 2 times"},
      {"other api key", [](httplib::Headers& h) { Replace(h, "Api-Key", "0"); }, "GET",
       "header Api-Key is \"0\""},
      {"empty quality", [](httplib::Headers& h) { Replace(h, "Image-Quality", ""); }, "GET",
       "header Image-Quality is empty"},
      {"time not decimal", [](httplib::Headers& h) { Replace(h, "Time", "12a"); }, "GET",
       "header Time is \"12a\""},
      {"stale time", [](httplib::Headers& h) { Replace(h, "Time", "1700000000"); }, "GET",
       "header Time 1700000000 is far from now"},
      {"time changed after signing", [&](httplib::Headers& h) { Replace(h, "Time", later); }, "GET",
       "signature "},
      {"signed for another method", [](httplib::Headers&) {}, "POST", "signature "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = SignedHeaders("GET", "comics/c-1/eps?page=2");
    c.spoil(headers);
    std::string fault = ServiceProtocolFault(c.method, "/comics/c-1/eps?page=2", headers);
    // An empty prefix would match any fault with StartsWith, so a faultless case needs its own
    // exact comparison.
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_THAT(fault, ::testing::StartsWith(c.fault));
    }
  }
  // The query is signed as well: headers made for page 2 do not fit a request for page 3.
  auto headers = SignedHeaders("GET", "comics/c-1/eps?page=2");
  EXPECT_THAT(ServiceProtocolFault("GET", "/comics/c-1/eps?page=3", headers),
              ::testing::StartsWith("signature "));
}

}  // namespace
}  // namespace qiro
