#include "tovaki/web_server/kosync_account.h"

#include <cstdio>
#include <tuple>

#include "platform/data/json.h"
#include "platform/data/record.h"
#include "platform/net/crypto.h"
#include "tovaki/secrets.h"

namespace tovaki::web_server {
namespace {

// The clear text of the setting kKosyncAccountKey.
struct StoredAccount {
  std::string username;
  std::string key;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"username", "", &StoredAccount::username},
                      Field{"key", "", &StoredAccount::key}};
  }
};

// The addresses kept at most; past it, those whose failures all expired are dropped.
constexpr size_t kKeptAddresses = 1024;

}  // namespace

platform::Result<Registration> KosyncAccount::Register(properties::Store& settings,
                                                       std::string_view username,
                                                       std::string_view key) {
  auto allowed = properties::LoadBoolProperty(settings, kKosyncRegisterKey, false);
  if (!allowed || !*allowed) return Registration::kDisabled;
  if (username.empty() || key.empty()) return Registration::kInvalid;
  std::lock_guard lock(registering_);
  const std::string stored = properties::LoadProperty(settings, kKosyncAccountKey, "");
  if (!stored.empty()) {
    auto clear = secrets::Reveal(stored);
    auto account = clear
                       ? platform::ParseJson<StoredAccount>(*clear, platform::JsonMode::kInterface)
                       : platform::Result<StoredAccount>(std::unexpected(clear.error()));
    if (account && platform::crypto::ConstantTimeEqual(account->username, username)) {
      return Registration::kTaken;
    }
    return Registration::kDisabled;
  }
  StoredAccount account{std::string(username), std::string(key)};
  TRY(secrets::SaveSecretProperty(settings, kKosyncAccountKey, platform::ToJson(account)));
  return Registration::kCreated;
}

bool KosyncAccount::SignIn(properties::Store& settings, std::string_view username,
                           std::string_view key) {
  const std::string stored = properties::LoadProperty(settings, kKosyncAccountKey, "");
  if (stored.empty()) return false;
  std::string known_username, known_key;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (stored == stored_) {
      known_username = username_;
      known_key = key_;
      known = true;
    }
  }
  if (!known) {
    auto clear = secrets::Reveal(stored);
    if (!clear) {
      std::fprintf(stderr, "the saved %.*s cannot be read: %s\n",
                   static_cast<int>(kKosyncAccountKey.size()), kKosyncAccountKey.data(),
                   clear.error().message.c_str());
      return false;
    }
    auto account = platform::ParseJson<StoredAccount>(*clear, platform::JsonMode::kInterface);
    if (!account || account->username.empty() || account->key.empty()) return false;
    known_username = account->username;
    known_key = account->key;
    std::lock_guard lock(mutex_);
    stored_ = stored;
    username_ = std::move(account->username);
    key_ = std::move(account->key);
  }
  // Both compared whatever the first gives, so the time tells nothing of which one failed.
  const bool same_username = platform::crypto::ConstantTimeEqual(known_username, username);
  const bool same_key = platform::crypto::ConstantTimeEqual(known_key, key);
  return same_username & same_key;
}

void SignInLimit::Expire(std::deque<Clock::time_point>& failures, Clock::time_point now) {
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

std::optional<int64_t> SignInLimit::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(address);
  if (found == failures_.end()) return std::nullopt;
  Expire(found->second, now);
  if (found->second.size() < static_cast<size_t>(kFailures)) return std::nullopt;
  const auto wait = found->second.front() + kWindow - now;
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

void SignInLimit::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kKeptAddresses && !failures_.contains(address)) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      Expire(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  std::deque<Clock::time_point>& failures = failures_[address];
  Expire(failures, now);
  failures.push_back(now);
  // Only the last kFailures matter for a refusal.
  while (failures.size() > static_cast<size_t>(kFailures)) failures.pop_front();
}

}  // namespace tovaki::web_server
