// The service client: the HTTP client every service request goes through and the session token
// those requests carry. Every request function of this library takes the session it goes through;
// the program holds one (tovaki's application context), a test or benchmark its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/net/http.h"

namespace qiro {

// Every member function is thread-safe.
class Session {
 public:
  // Installs the HTTP client that carries every later service request (the transport code calls
  // it whenever it rebuilds its transports). Requests already under way finish on the client they
  // started with.
  void SetHttpClient(std::shared_ptr<platform::http::Client> client);

  // The installed HTTP client, or nullptr before the first SetHttpClient.
  std::shared_ptr<platform::http::Client> HttpClient() const;

  // Replaces the session token sent in the `authorization` header of requests whose headers are
  // built from now on; a request never sees a half-written token.
  void SetToken(std::string token);

  // The current session token; empty until a login or a restored session sets it.
  std::string Token() const;

 private:
  // Both values are read once per request, far less often than the request itself costs, so one
  // plain lock keeps them simple and whole.
  mutable std::mutex mutex_;
  std::shared_ptr<platform::http::Client> http_client_;
  std::string token_;
};

}  // namespace qiro
