// The subscription methods of the interface and the update run.
#include "tovaki/subscribe.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/data/json.h"
#include "tovaki/app.h"
#include "tovaki/browsing.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_subscribe.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/method_table.h"

namespace tovaki {

SubscriptionUpdates::Run::~Run() {
  if (updates_ == nullptr) return;
  std::lock_guard lock(updates_->mutex_);
  --updates_->runs_;
  updates_->changed_.notify_all();
}

bool SubscriptionUpdates::Run::Pause() {
  std::unique_lock lock(updates_->mutex_);
  return !updates_->changed_.wait_for(lock, updates_->options_.pause,
                                      [this] { return updates_->stopped_; });
}

bool SubscriptionUpdates::Run::Stopped() const {
  std::lock_guard lock(updates_->mutex_);
  return updates_->stopped_;
}

std::optional<SubscriptionUpdates::Run> SubscriptionUpdates::Begin() {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  ++runs_;
  return Run(this);
}

void SubscriptionUpdates::Stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return runs_ == 0; });
}

namespace {

using platform::Result;
using platform::Time;

constexpr std::string_view kLimitReached = "订阅数量已达上限(10个)";
constexpr size_t kMaxSubscriptions = 10;
constexpr int64_t kDaySeconds = 24 * 60 * 60;

std::vector<comic_center::ComicSubscribe> AllOrDie(comic_center::Store& library) {
  auto all = comic_center::ListAllSubscribed(library);
  if (!all) platform::Fatal(all.error().message);
  return std::move(*all);
}

// Replaces the copy of the details in `subscribe`, its id included, by `details`.
void pushQiroComicInfo(comic_center::ComicSubscribe& subscribe,
                       const qiro::records::ComicInfo& details) {
  static_cast<comic_center::ComicInfo&>(subscribe) = LibraryComicInfo(details);
}

// A run's diagnostics have no caller to go to: the run answers empty text whatever happens.
void LogFailure(std::string_view what, std::string_view comic_id, const platform::Error& error) {
  std::fprintf(stderr, "%s",
               fmt::format("订阅{}失败 : {} : {}\n", what, comic_id, error.message).c_str());
}

// Subscribes to `comic_id` anew (a subscription it had restarts) with its details through the
// response cache.
Result<void> addSubscribed(App& app, std::string_view comic_id) {
  // A comic already subscribed counts as well: the limit holds before anything is fetched.
  if (AllOrDie(app.comic_center()).size() >= kMaxSubscriptions) {
    return platform::Fail(platform::ErrorKind::kInvalidInput, std::string(kLimitReached));
  }
  const CachedComicInfo details = TRY(comicInfoInner(app, comic_id));
  comic_center::ComicSubscribe subscribe;
  pushQiroComicInfo(subscribe, details.comic);
  subscribe.subscribe_time = Time::Now();
  subscribe.update_subscribe_time = subscribe.subscribe_time;
  subscribe.new_ep_count = 0;
  return comic_center::UpdateSubscribe(app.comic_center(), subscribe);
}

// The interface reads empty text as "not subscribed", also when the read itself failed.
std::string loadSubscribed(comic_center::Store& library, std::string_view comic_id) {
  auto subscribe = comic_center::LoadSubscribed(library, comic_id);
  if (!subscribe || !*subscribe) return {};
  return platform::ToJson(**subscribe);
}

std::string allSubscribed(comic_center::Store& library) {
  return platform::ToJson(AllOrDie(library));
}

Result<void> removeSubscribed(comic_center::Store& library, std::string_view comic_id) {
  return comic_center::RemoveSubscribed(library, comic_id);
}

Result<void> removeAllSubscribed(comic_center::Store& library) {
  return comic_center::RemoveAllSubscribed(library);
}

// Catches up the subscriptions the user opened since their last update, then refreshes those in
// `scope` from the details through the response cache, pausing after each request; announces
// the end unless there was nothing to update or the context stopped the run.
void UpdateRun(App& app, UpdateScope scope) {
  auto run = app.subscription_updates().Begin();
  if (!run) return;
  auto& library = app.comic_center();
  auto subscribes = AllOrDie(library);
  if (subscribes.empty()) return;

  std::vector<std::string> ids;
  ids.reserve(subscribes.size());
  for (const auto& subscribe : subscribes) ids.push_back(subscribe.id);
  auto views = comic_center::ViewLogsOf(library, ids);
  if (!views) platform::Fatal(views.error().message);
  std::unordered_map<std::string, const comic_center::ComicView*> views_by_id;
  for (const auto& view : *views) views_by_id.emplace(view.id, &view);

  const Time now = Time::Now();
  for (auto& subscribe : subscribes) {
    if (run->Stopped()) return;
    if (auto found = views_by_id.find(subscribe.id); found != views_by_id.end()) {
      const comic_center::ComicView& view = *found->second;
      if (subscribe.update_subscribe_time.UnixSeconds() < view.last_view_time.UnixSeconds()) {
        static_cast<comic_center::ComicInfo&>(subscribe) =
            static_cast<const comic_center::ComicInfo&>(view);
        subscribe.update_subscribe_time = view.last_view_time;
        subscribe.new_ep_count = 0;
        if (auto stored = comic_center::UpdateSubscribe(library, subscribe); !stored) {
          LogFailure("追更", subscribe.id, stored.error());
        }
      }
    }
    const bool due =
        scope == UpdateScope::kAll ||
        now.UnixSeconds() > subscribe.update_subscribe_time.UnixSeconds() + kDaySeconds;
    if (!due) continue;
    if (auto details = comicInfoInner(app, subscribe.id); !details) {
      LogFailure("更新", subscribe.id, details.error());
    } else {
      subscribe.new_ep_count +=
          static_cast<int32_t>(details->comic.eps_count) - subscribe.eps_count;
      subscribe.update_subscribe_time = now;
      pushQiroComicInfo(subscribe, details->comic);
      if (auto stored = comic_center::UpdateSubscribe(library, subscribe); !stored) {
        LogFailure("更新", subscribe.id, stored.error());
      }
    }
    if (!run->Pause()) return;
  }
  onEvent(app, "SUBSCRIBE_UPDATED_GO", "");
}

void updateSubscribed(App& app) { UpdateRun(app, UpdateScope::kDue); }
void updateSubscribedForce(App& app) { UpdateRun(app, UpdateScope::kAll); }

}  // namespace

std::vector<MethodRow> SubscribeMethods() {
  return {
      {"addSubscribed", forms::Text(addSubscribed)},
      {"loadSubscribed", forms::Text(loadSubscribed)},
      {"allSubscribed", forms::None(allSubscribed)},
      {"removeSubscribed", forms::Text(removeSubscribed)},
      {"removeAllSubscribed", forms::None(removeAllSubscribed)},
      {"updateSubscribed", forms::None(updateSubscribed)},
      {"updateSubscribedForce", forms::None(updateSubscribedForce)},
  };
}

}  // namespace tovaki
