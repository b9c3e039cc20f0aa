/*
 * Keeps the HTTP client and token behind one mutex; getters return copies made under the lock, so
 * a caller's client stays alive after a later replacement.
 */
#include "qiro/client.h"

#include <utility>

namespace qiro {

void Session::SetHttpClient(std::shared_ptr<platform::http::Client> client) {
  std::lock_guard lock(mutex_);
  http_client_ = std::move(client);
}

std::shared_ptr<platform::http::Client> Session::HttpClient() const {
  std::lock_guard lock(mutex_);
  return http_client_;
}

void Session::SetToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string Session::Token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

}  // namespace qiro
