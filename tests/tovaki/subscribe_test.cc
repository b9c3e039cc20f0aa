// Subscriptions and their update runs against the fake service, with the real library and cache
// database files.
#include "tovaki/subscribe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/time.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tests/support/fake_qiro.h"
#include "tests/support/wait.h"
#include "tests/tovaki/service_support.h"
#include "tovaki/browsing.h"
#include "tovaki/database/comic_center/comic_subscribe.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using comic_center::ComicSubscribe;
using platform::Time;
using testing::FakeQiro;

constexpr int64_t kHour = 60 * 60;
constexpr int64_t kDay = 24 * kHour;
constexpr std::string_view kLimitError = "error: 订阅数量已达上限(10个)";

std::string Envelope(const json& data) {
  return json{{"code", 200}, {"message", "success"}, {"data", data}}.dump();
}

// The test options with a short pause between requests, unless `pause` says otherwise.
AppOptions Options(std::chrono::milliseconds pause = 10ms) {
  AppOptions options = testing::TestAppOptions();
  options.subscriptions.pause = pause;
  return options;
}

// Points the service client of `app` at `fake`, signed in.
void UseFake(App& app, FakeQiro& fake) {
  testing::RouteServiceTo(app, fake.address(), fake.IssueToken());
}

// The subscription of `id` in `app`, or an empty one.
ComicSubscribe Load(App& app, const std::string& id) {
  auto subscribe = comic_center::LoadSubscribed(app.comic_center(), id);
  return subscribe && *subscribe ? **subscribe : ComicSubscribe{};
}

// UseFake, and collects the events of `app` while it lives.
class ServiceSetUp {
 public:
  ServiceSetUp(App& app, FakeQiro& fake) : app_(app) {
    UseFake(app, fake);
    app.events().SetEventSendFunction([this](const std::string& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  ~ServiceSetUp() {
    app_.events().SetEventSendFunction({});
    app_.qiro().SetToken("");
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  App& app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class SubscribeTest : public ::testing::Test {
 protected:
  explicit SubscribeTest(std::chrono::milliseconds pause = 10ms) : scratch_(Options(pause)) {}

  void TearDown() override { EXPECT_TRUE(fake_.faults().empty()) << fake_.faults().front(); }

  App& app() { return scratch_.app(); }

  std::string Call(std::string_view method, std::string_view params = "") {
    auto result = FlatInvoke(app(), method, params);
    return result ? *result : "error: " + result.error().message;
  }

  // The service answers the details of `id` with `eps` episodes, and the cached copy is gone.
  void ServiceHas(const std::string& id, int eps, const std::string& title = "") {
    fake_.Override("comics/" + id, 200,
                   Envelope({{"comic",
                              {{"_id", id},
                               {"title", title.empty() ? "Comic " + id : title},
                               {"epsCount", eps},
                               {"categories", json::array({"A"})},
                               {"tags", json::array()}}}}));
    ASSERT_TRUE(ComicInfoCleanCache(app(), id));
  }

  // Stores a subscription of `id` last caught up or refreshed at `updated`.
  void Subscribed(const std::string& id, Time updated, int eps = 3, int new_eps = 0) {
    ComicSubscribe subscribe;
    subscribe.id = id;
    subscribe.title = "stored " + id;
    subscribe.eps_count = eps;
    subscribe.subscribe_time = Time::FromUnix(1'600'000'000);
    subscribe.update_subscribe_time = updated;
    subscribe.new_ep_count = new_eps;
    ASSERT_TRUE(comic_center::UpdateSubscribe(app().comic_center(), subscribe));
  }

  ComicSubscribe Load(const std::string& id) { return tovaki::Load(app(), id); }

  std::vector<std::string> Ids(const std::string& all) {
    std::vector<std::string> ids;
    for (const auto& subscribe : json::parse(all)) ids.push_back(subscribe["id"]);
    return ids;
  }

  testing::ScratchApp scratch_;
  testing::SqliteFile library_{scratch_.databases() + "/comic_center.db"};
  FakeQiro fake_;
  ServiceSetUp service_{app(), fake_};
};

TEST_F(SubscribeTest, AddingStoresTheCachedDetailsAndTheMethodsReadAndRemoveThem) {
  ASSERT_TRUE(json::accept(Call("comicInfoA", "c-1")));  // cached before
  const int64_t before = Time::Now().UnixSeconds();
  EXPECT_EQ(Call("addSubscribed", "c-1"), "");
  EXPECT_EQ(Call("addSubscribed", "c-2"), "");
  EXPECT_EQ(fake_.Count("comics/c-1"), 1u);  // the subscription took the cached details
  EXPECT_EQ(fake_.Count("comics/c-2"), 1u);

  const std::string text = Call("loadSubscribed", "c-1");
  const json subscribe = json::parse(text);
  // As written: the details, then the three subscription keys.
  EXPECT_TRUE(text.starts_with(R"({"id":"c-1","createdAt":)")) << text;
  EXPECT_NE(text.find(R"("commentsCount":2,"subscribeTime":")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(,"newEpCount":0})")) << text;
  EXPECT_EQ(subscribe["title"], "Comic c-1");
  EXPECT_EQ(subscribe["epsCount"], 3);
  EXPECT_EQ(subscribe["categories"], R"(["Romance","Comedy"])");
  EXPECT_EQ(subscribe["subscribeTime"], subscribe["updateSubscribeTime"]);
  EXPECT_GE(Time::ParseRfc3339(subscribe["subscribeTime"].get<std::string>())->UnixSeconds(),
            before);

  EXPECT_EQ(Call("loadSubscribed", "c-9"), "");
  EXPECT_EQ(Ids(Call("allSubscribed")), (std::vector<std::string>{"c-1", "c-2"}));
  EXPECT_EQ(Call("removeSubscribed", "c-1"), "");
  EXPECT_EQ(Call("removeSubscribed", "c-1"), "");  // none left is no error
  EXPECT_EQ(Call("loadSubscribed", "c-1"), "");
  EXPECT_EQ(Ids(Call("allSubscribed")), (std::vector<std::string>{"c-2"}));
}

TEST_F(SubscribeTest, SubscribingAgainRestartsTheSubscription) {
  Subscribed("c-1", Time::FromUnix(1'700'000'000), 3, 5);
  const int64_t before = Time::Now().UnixSeconds();
  EXPECT_EQ(Call("addSubscribed", "c-1"), "");
  const ComicSubscribe subscribe = Load("c-1");
  EXPECT_EQ(subscribe.new_ep_count, 0);
  EXPECT_EQ(subscribe.title, "Comic c-1");
  EXPECT_GE(subscribe.subscribe_time.UnixSeconds(), before);
  EXPECT_EQ(subscribe.update_subscribe_time, subscribe.subscribe_time);
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_subscribes"), "1");
}

TEST_F(SubscribeTest, TenSubscriptionsAreTheLimitEvenForOneAlreadySubscribed) {
  for (int i = 1; i <= 9; ++i) Subscribed("c-" + std::to_string(i), Time::Now());
  EXPECT_EQ(Call("addSubscribed", "c-10"), "");
  fake_.ClearRecord();
  for (const std::string id : {"c-11", "c-1", "c-10"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Call("addSubscribed", id), kLimitError);
  }
  EXPECT_TRUE(fake_.requests().empty());  // refused before any request
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_subscribes"), "10");

  EXPECT_EQ(Call("removeSubscribed", "c-3"), "");
  EXPECT_EQ(Call("addSubscribed", "c-11"), "");
}

TEST_F(SubscribeTest, AServiceFailureWhenAddingStoresNothing) {
  fake_.Override("comics/c-1", 400, R"({"code":400,"error":"1014","message":"comic not found"})");
  EXPECT_EQ(Call("addSubscribed", "c-1"), "error: comic not found");
  EXPECT_EQ(Call("allSubscribed"), "[]");
}

TEST_F(SubscribeTest, RemovingAllLeavesAnEmptyCompactedTable) {
  for (int i = 1; i <= 10; ++i) Subscribed("c-" + std::to_string(i), Time::Now());
  // Bulk that the delete leaves as free pages until the file is compacted.
  library_.Exec("UPDATE comic_subscribes SET description = printf('%.100000c', 'x')");
  EXPECT_EQ(Call("removeAllSubscribed"), "");
  EXPECT_EQ(Call("allSubscribed"), "[]");
  EXPECT_EQ(library_.One("PRAGMA freelist_count"), "0");
  EXPECT_LT(
      std::stoll(library_.One("PRAGMA page_count")) * std::stoll(library_.One("PRAGMA page_size")),
      200'000);
  EXPECT_EQ(Call("removeAllSubscribed"), "");
}

TEST_F(SubscribeTest, AFailedDeleteIsTheErrorOfTheRemovals) {
  library_.Exec("DROP TABLE comic_subscribes");
  for (const char* method : {"removeSubscribed", "removeAllSubscribed"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Call(method, "c-1"), "error: no such table: comic_subscribes");
  }
  EXPECT_EQ(Call("loadSubscribed", "c-1"), "");  // a failed read reads as none
}

// ---- the update run ----

TEST_F(SubscribeTest, ARunWithoutSubscriptionsSendsNoEvent) {
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(Call("updateSubscribedForce"), "");
  EXPECT_TRUE(service_.events().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SubscribeTest, ARunAnnouncesItsEndAlsoWhenNothingWasDue) {
  Subscribed("c-1", Time::Now());
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(service_.events(),
            std::vector<std::string>{R"({"content":"","function":"SUBSCRIBE_UPDATED_GO"})"});
  EXPECT_TRUE(fake_.requests().empty());
}

// The due test compares whole seconds: more than 86400 of them since the last update. The run
// takes its clock once, so the cases are laid out around the second it starts in; should it start
// in another (a very slow machine), the layout is made again around a later second.
TEST_F(SubscribeTest, OnlySubscriptionsNotUpdatedForMoreThanADayAreDue) {
  struct Case {
    const char* id;
    int64_t seconds_before;  // of the update before the run's second
    int64_t nanos;
    int32_t offset;
    bool due;
  };
  const Case cases[] = {
      {"ten-days", 10 * kDay, 0, 0, true},
      {"a-day-and-a-second", kDay + 1, 0, 0, true},
      // Less than a day before the run's instant, but a whole second more than a day before.
      {"a-day-and-a-second-less-a-fraction", kDay + 1, 999'000'000, 0, true},
      {"shown-east", kDay + 1, 0, 9 * kHour, true},
      {"exactly-a-day", kDay, 0, 0, false},
      {"a-day-less-a-fraction", kDay, 1'000'000, 0, false},
      {"23-hours", 23 * kHour, 0, 0, false},
      {"shown-west", kDay, 0, -5 * kHour, false},
  };
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "the run never started in the planned second";
    library_.Exec("DELETE FROM comic_subscribes");
    const int64_t second = Time::Now().UnixSeconds() + 1;
    for (const auto& c : cases) {
      Subscribed(c.id, Time::FromUnix(second - c.seconds_before, c.nanos, c.offset));
    }
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(second)));
    ASSERT_EQ(Call("updateSubscribed"), "");
    // The refreshed ones carry the run's clock.
    const int64_t run_second = Load("ten-days").update_subscribe_time.UnixSeconds();
    if (run_second != second) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      const ComicSubscribe subscribe = Load(c.id);
      EXPECT_EQ(subscribe.update_subscribe_time.UnixSeconds() == second, c.due);
      EXPECT_EQ(subscribe.title,
                c.due ? "Comic " + std::string(c.id) : "stored " + std::string(c.id));
    }
    break;
  }

  // Forced, every subscription is refreshed, the 23-hour one included.
  EXPECT_EQ(Call("updateSubscribedForce"), "");
  EXPECT_EQ(Load("23-hours").title, "Comic 23-hours");
  EXPECT_EQ(Load("exactly-a-day").title, "Comic exactly-a-day");
}

TEST_F(SubscribeTest, NewEpisodesAddUpAtRefreshesAndCatchingUpClearsThem) {
  ServiceHas("c-1", 10);
  EXPECT_EQ(Call("addSubscribed", "c-1"), "");
  const auto age = [&](int64_t seconds) {
    const Time now = Time::Now();
    library_.Exec("UPDATE comic_subscribes SET update_subscribe_time = '" +
                  Time::FromUnix(now.UnixSeconds() - seconds).DatabaseText() + "'");
  };

  age(2 * kDay);
  ServiceHas("c-1", 12);
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(Load("c-1").new_ep_count, 2);
  EXPECT_EQ(Load("c-1").eps_count, 12);

  // Fewer episodes than before take from the count.
  age(2 * kDay);
  ServiceHas("c-1", 11);
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(Load("c-1").new_ep_count, 1);

  // Details still in the response cache bring no news.
  age(2 * kDay);
  fake_.Override("comics/c-1", 200,
                 Envelope({{"comic", {{"_id", "c-1"}, {"title", "new"}, {"epsCount", 20}}}}));
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(Load("c-1").new_ep_count, 1);
  EXPECT_EQ(Load("c-1").eps_count, 11);

  // Opening the comic afterwards (from the cache) counts as catching up: the next run takes the
  // history's details and visit, and fetches nothing since the catch-up makes it recent.
  age(kHour);
  ASSERT_TRUE(json::accept(Call("comicInfo", "c-1")));
  library_.Exec("UPDATE comic_views SET title = 'as read'");
  const size_t requests = fake_.requests().size();
  EXPECT_EQ(Call("updateSubscribed"), "");
  const ComicSubscribe caught_up = Load("c-1");
  EXPECT_EQ(caught_up.new_ep_count, 0);
  EXPECT_EQ(caught_up.title, "as read");
  EXPECT_EQ(caught_up.update_subscribe_time.DatabaseText(),
            library_.One("SELECT last_view_time FROM comic_views WHERE id = 'c-1'"));
  EXPECT_EQ(fake_.requests().size(), requests);
}

TEST_F(SubscribeTest, AVisitInTheSameSecondAsTheUpdateIsNoCatchUp) {
  const Time updated = Time::FromUnix(1'700'000'000, 100'000'000);
  Subscribed("c-1", updated, 3, 4);
  ASSERT_TRUE(json::accept(Call("comicInfo", "c-1")));
  library_.Exec("UPDATE comic_views SET last_view_time = '" +
                Time::FromUnix(1'700'000'000, 900'000'000).DatabaseText() + "'");
  // Long enough ago to be due: the refresh comes from the cache of the opening.
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_EQ(Load("c-1").new_ep_count, 4);
}

TEST_F(SubscribeTest, AFailedRefreshIsLoggedAndTheRunGoesOn) {
  Subscribed("c-1", Time::FromUnix(1'600'000'000));
  Subscribed("c-2", Time::FromUnix(1'600'000'001));
  fake_.Override("comics/c-1", 400, R"({"code":400,"error":"1014","message":"comic not found"})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Call("updateSubscribed"), "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("c-1"), std::string::npos) << log;
  EXPECT_NE(log.find("comic not found"), std::string::npos) << log;
  EXPECT_EQ(Load("c-1").title, "stored c-1");
  EXPECT_EQ(Load("c-2").title, "Comic c-2");
  EXPECT_EQ(service_.events().size(), 1u);
}

TEST_F(SubscribeTest, AFailedSubscriptionListIsFatal) {
  library_.Exec("DROP TABLE comic_subscribes");
  for (const char* method : {"allSubscribed", "addSubscribed", "updateSubscribed"}) {
    SCOPED_TRACE(method);
    EXPECT_THROW((void)FlatInvoke(app(), method, "c-1"), platform::FatalError);
  }
}

// The program's own pause of one second follows each request.
class SubscribePauseTest : public SubscribeTest {
 protected:
  SubscribePauseTest() : SubscribeTest(SubscriptionOptions{}.pause) {}
};

TEST_F(SubscribePauseTest, EveryRequestIsFollowedByAPause) {
  Subscribed("c-1", Time::FromUnix(1'600'000'000));
  Subscribed("c-2", Time::FromUnix(1'600'000'001));
  Subscribed("c-3", Time::Now());  // not due: no pause
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("updateSubscribed"), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// A context that goes away ends the runs under way at their pause, without waiting it out.
TEST(SubscribeStopTest, DestroyingTheContextEndsARunInItsPause) {
  testing::ScratchDatabases folder;
  FakeQiro fake;
  auto app = std::make_unique<App>(folder.path(), Options(std::chrono::hours(1)));
  std::mutex mutex;
  std::vector<std::string> events;
  UseFake(*app, fake);
  app->events().SetEventSendFunction([&](const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  });
  {
    for (const std::string id : {"c-1", "c-2"}) {
      ComicSubscribe subscribe;
      subscribe.id = id;
      subscribe.update_subscribe_time = Time::FromUnix(1'600'000'000);
      ASSERT_TRUE(comic_center::UpdateSubscribe(app->comic_center(), subscribe));
    }
    std::string result = "<running>";
    App& context = *app;
    std::thread run(
        [&] { result = FlatInvoke(context, "updateSubscribedForce", "").value_or("?"); });
    // In the pause once the first refresh is stored.
    EXPECT_TRUE(testing::WaitUntil([&] { return !Load(*app, "c-1").title.empty(); }))
        << "the first refresh was never stored";
    app.reset();
    run.join();
    EXPECT_EQ(result, "");
    EXPECT_EQ(fake.Count("comics/c-1"), 1u);
    EXPECT_EQ(fake.Count("comics/c-2"), 0u);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fake.faults().empty());
}

TEST(SubscriptionUpdatesTest, AStoppedHolderRefusesRunsAndEndsPausesAtOnce) {
  SubscriptionUpdates updates(SubscriptionOptions{.pause = std::chrono::hours(1)});
  auto run = updates.Begin();
  ASSERT_TRUE(run);
  std::thread stopper([&] { updates.Stop(); });
  EXPECT_FALSE(run->Pause());  // cut short by the stop
  EXPECT_TRUE(run->Stopped());
  run.reset();
  stopper.join();
  EXPECT_FALSE(updates.Begin());
}

}  // namespace
}  // namespace tovaki
