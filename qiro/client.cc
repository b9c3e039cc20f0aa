#include "qiro/client.h"

#include <mutex>
#include <utility>

namespace qiro {
namespace {

// Both values are read once per request, far less often than the request itself costs, so one
// plain lock keeps them simple and whole.
std::mutex state_mutex;
std::shared_ptr<platform::http::Client> http_client;
std::string token;

}  // namespace

void SetHttpClient(std::shared_ptr<platform::http::Client> client) {
  std::lock_guard lock(state_mutex);
  http_client = std::move(client);
}

std::shared_ptr<platform::http::Client> HttpClient() {
  std::lock_guard lock(state_mutex);
  return http_client;
}

void SetToken(std::string new_token) {
  std::lock_guard lock(state_mutex);
  token = std::move(new_token);
}

std::string Token() {
  std::lock_guard lock(state_mutex);
  return token;
}

}  // namespace qiro
