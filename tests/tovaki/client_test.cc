/*
 * Checks which host:port addresses a Transport redirects, which table entry a key picks, and how
 * ImageServer maps its keys. Keys count from 1 while the built-in arrays count from 0, so the
 * expectations index with key - 1 and try keys just outside the range. The last endpoint test
 * swaps an entry while other threads read it through ServiceDestination.
 */
#include "tovaki/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qiro/settings.h"

namespace tovaki {
namespace {

TEST(ServiceRedirectTest, MatchesServiceHostsButNotTheBareDomains) {
  // The port matters as well as the host: img.qiro-alt.invalid matches on 80 and 443,
  // img.qiro-second.invalid on 443 but not on 80. Matching is case-sensitive.
  const std::pair<std::string, bool> cases[] = {
      {"api.qiro.invalid:443", true},        {"img1.qiro.invalid:443", true},
      {"api.qiro.invalid:8080", true},       {"xqiro.invalid:443", true},
      {"qiro.invalid:443", false},           {"qiro.invalid", false},
      {"API.QIRO.INVALID:443", false},       {"img.qiro-alt.invalid:443", true},
      {"img.qiro-alt.invalid:80", true},     {"qiro-alt.invalid:443", false},
      {"img.qiro-second.invalid:443", true}, {"img.qiro-second.invalid:80", false},
      {"qiro-second.invalid:443", false},    {"192.0.2.100:80", false},
      {"games.example:443", false},          {"", false},
  };
  for (const auto& [address, redirected] : cases) {
    EXPECT_EQ(IsServiceAddress(address), redirected) << address;
  }
}

TEST(ServiceRedirectTest, SendsServiceHostsToTheEntryOfTheKey) {
  Transport transport;
  const auto& built_in = qiro::settings::Endpoints();
  EXPECT_EQ(transport.ServiceDestination("api.qiro.invalid:443", 1), std::string(built_in[0]));
  EXPECT_EQ(transport.ServiceDestination("api.qiro.invalid:443", 6),
            std::string(qiro::settings::Endpoints()[5]));
  EXPECT_EQ(transport.ServiceDestination("api.qiro.invalid:443", 10), std::string(built_in[9]));
  for (int64_t key : {0, 11, -1}) {
    EXPECT_EQ(transport.ServiceDestination("api.qiro.invalid:443", key), std::nullopt) << key;
  }
  EXPECT_EQ(transport.ServiceDestination("qiro.invalid:443", 1), std::nullopt);
  EXPECT_EQ(transport.ServiceDestination("localhost:443", 1), std::nullopt);
}

TEST(EndpointTableTest, OnlyEntriesTwoAndThreeAreReplaceable) {
  Transport transport;
  const auto& built_in = qiro::settings::Endpoints();
  // Every key is written, yet only 2 and 3 may change; the other calls must leave the built-in
  // entry in place.
  for (int64_t key = 1; key <= 10; ++key)
    transport.ReplaceAlternativeEndpoint(key, "127.0.0.9:443");
  for (int64_t key = 1; key <= 10; ++key) {
    std::string expected = key == 2 || key == 3 ? "127.0.0.9:443" : std::string(built_in[key - 1]);
    EXPECT_EQ(transport.AlternativeEndpoint(key), expected) << key;
  }
  EXPECT_EQ(transport.AlternativeEndpoint(0), std::nullopt);
  EXPECT_EQ(transport.AlternativeEndpoint(11), std::nullopt);
}

TEST(EndpointTableTest, ReadersSeeAWholeEntryWhileItIsReplaced) {
  Transport transport;
  // The two values differ in length as well as in letter, so a read that mixed them would equal
  // neither.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20'000; ++i) transport.ReplaceAlternativeEndpoint(2, i % 2 ? a : b);
    done = true;
  });
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::string seen = transport.ServiceDestination("api.qiro.invalid:443", 2).value_or("");
        // The built-in entry is allowed because a reader may run before the first replacement. A
        // missing destination becomes "" and counts as torn.
        if (seen != a && seen != b && seen != qiro::settings::Endpoints()[1]) ++torn;
      }
    });
  }
  // The writer sets done as its last act, which is what lets the reader loops end.
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(ImageServerTest, KeysOneToSix) {
  for (int64_t key = 1; key <= 6; ++key) {
    EXPECT_EQ(ImageServer(key), qiro::settings::ImageServers()[key - 1]) << key;
  }
  EXPECT_EQ(ImageServer(0), std::nullopt);
  EXPECT_EQ(ImageServer(7), std::nullopt);
}

}  // namespace
}  // namespace tovaki
