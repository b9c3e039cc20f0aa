// The account of the e-reader progress sync protocol and the limit on failed sign-ins.
//
// The server keeps one account, made through the protocol's registration while the setting
// "kosync_register" is "true". Its user name and key (the MD5 hex of the password, as apps
// send it) are stored together in the setting "kosync_account", protected by the secrets store
// (tovaki/secrets.h): neither is ever kept in the clear on disk or written to a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/result.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki::web_server {

inline constexpr std::string_view kKosyncRegisterKey = "kosync_register";
inline constexpr std::string_view kKosyncAccountKey = "kosync_account";

enum class Registration {
  kCreated,
  kDisabled,  // the setting does not allow it, or the account exists under another name
  kTaken,     // the account exists under this name
  kInvalid,   // a name or key is empty
};

class KosyncAccount {
 public:
  // Makes the account `username` with `key` when registration is allowed and no account exists.
  // Fails with the secrets store's or the settings' error. Thread-safe: of racing registrations
  // one is created.
  platform::Result<Registration> Register(properties::Store& settings, std::string_view username,
                                          std::string_view key);

  // Whether `username` and `key` are the account's, compared in a time that does not depend on
  // how much of them matches. No account, or one that cannot be read, signs nobody in.
  // Thread-safe; the settings are read without this object's lock held.
  bool SignIn(properties::Store& settings, std::string_view username, std::string_view key);

 private:
  std::mutex registering_;  // held by Register only, across its read and write
  std::mutex mutex_;        // guards the three below only
  // The stored value the two below were revealed from, so that it is revealed once.
  std::string stored_;
  std::string username_;
  std::string key_;
};

// Counts failed sign-ins per client address: one that failed kFailures times within kWindow is
// turned away until the oldest of them is kWindow old. Thread-safe.
class SignInLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};

  // When `address` may not try now, the whole seconds until it may (at least 1).
  std::optional<int64_t> Refused(const std::string& address, Clock::time_point now);
  // Counts a failure of `address` at `now`.
  void Failed(const std::string& address, Clock::time_point now);

 private:
  // Drops the failures of `address` older than the window.
  static void Expire(std::deque<Clock::time_point>& failures, Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

// What the protocol keeps between requests.
struct KosyncState {
  KosyncAccount account;
  SignInLimit sign_in_limit;
};

}  // namespace tovaki::web_server
