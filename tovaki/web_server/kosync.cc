#include "tovaki/web_server/kosync.h"

#include <string>
#include <tuple>

#include "platform/data/json.h"
#include "platform/data/record.h"
#include "tovaki/web_server/kosync_account.h"
#include "tovaki/web_server/kosync_progress.h"

namespace tovaki::web_server {
namespace {

using platform::http::ServerRequest;
using platform::http::ServerResponse;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kProgressPrefix = "syncs/progress/";

ServerResponse Answer(int status, std::string body) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(kJsonType));
  response.body = std::move(body);
  return response;
}

ServerResponse Problem(int status, int code, std::string_view message) {
  std::string body = "{\"code\":";
  platform::AppendJsonInteger(body, code);
  body += ",\"message\":";
  platform::AppendJsonString(body, message);
  body += '}';
  return Answer(status, std::move(body));
}

ServerResponse InvalidRequest() { return Problem(403, 2003, "Invalid request"); }

ServerResponse Failure(const platform::Error& error) {
  std::string body = "{\"message\":";
  platform::AppendJsonString(body, error.message);
  body += '}';
  return Answer(500, std::move(body));
}

ServerResponse WrongMethod(std::string_view allowed) {
  ServerResponse response = Answer(405, "{\"message\":\"Method not allowed\"}");
  response.headers.emplace_back("Allow", std::string(allowed));
  return response;
}

bool IsRead(const ServerRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// The body of `request` bound into a T in the lenient form apps' numbers and texts need; a body
// that is not a JSON object leaves T empty.
template <typename T>
T BodyOf(const ServerRequest& request) {
  T value{};
  (void)platform::FromJson(request.body, value, platform::JsonMode::kService);
  return value;
}

struct Credentials {
  std::string username;
  std::string password;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"username", "", &Credentials::username},
                      Field{"password", "", &Credentials::password}};
  }
};

ServerResponse CreateUser(const Library& library, const ServerRequest& request) {
  if (request.method != "POST") return WrongMethod("POST");
  const Credentials credentials = BodyOf<Credentials>(request);
  Registration outcome = Registration::kDisabled;
  if (library.settings != nullptr) {
    auto made = library.kosync->account.Register(*library.settings, credentials.username,
                                                 credentials.password);
    if (!made) return Failure(made.error());
    outcome = *made;
  }
  switch (outcome) {
    case Registration::kCreated: {
      std::string body = "{\"username\":";
      platform::AppendJsonString(body, credentials.username);
      body += '}';
      return Answer(201, std::move(body));
    }
    case Registration::kDisabled:
      return Problem(402, 2005, "User registration is disabled.");
    case Registration::kTaken:
      return Problem(402, 2002, "Username is already registered.");
    case Registration::kInvalid:
      break;
  }
  return InvalidRequest();
}

// Signs the request in; the answer to send when that fails.
std::optional<ServerResponse> SignIn(const Library& library, const ServerRequest& request) {
  SignInLimit& limit = library.kosync->sign_in_limit;
  const auto now = SignInLimit::Clock::now();
  if (std::optional<int64_t> wait = limit.Refused(request.client_address, now)) {
    ServerResponse response = Problem(429, 2001, "Too many failed sign-ins; try again later.");
    response.headers.emplace_back("Retry-After", std::to_string(*wait));
    return response;
  }
  if (library.settings != nullptr &&
      library.kosync->account.SignIn(*library.settings, request.Header("x-auth-user"),
                                     request.Header("x-auth-key"))) {
    return std::nullopt;
  }
  limit.Failed(request.client_address, now);
  return Problem(401, 2001, "Unauthorized");
}

ServerResponse Authorize(const Library& library, const ServerRequest& request) {
  if (!IsRead(request)) return WrongMethod("GET, HEAD");
  if (auto refused = SignIn(library, request)) return *std::move(refused);
  return Answer(200, "{\"authorized\":\"OK\"}");
}

ServerResponse PutProgress(const Library& library, const ServerRequest& request) {
  if (request.method != "PUT") return WrongMethod("PUT");
  if (auto refused = SignIn(library, request)) return *std::move(refused);
  const ProgressReport report = BodyOf<ProgressReport>(request);
  if (report.document.empty() || report.progress.empty()) return InvalidRequest();
  const platform::Time at = platform::Time::Now();
  if (auto saved = SaveProgress(library, request.Header("x-auth-user"), report, at); !saved) {
    return Failure(saved.error());
  }
  std::string body = "{\"document\":";
  platform::AppendJsonString(body, report.document);
  body += ",\"timestamp\":";
  platform::AppendJsonInteger(body, at.UnixSeconds());
  body += '}';
  return Answer(200, std::move(body));
}

ServerResponse GetProgress(const Library& library, const ServerRequest& request,
                           std::string_view document) {
  if (!IsRead(request)) return WrongMethod("GET, HEAD");
  if (auto refused = SignIn(library, request)) return *std::move(refused);
  if (document.empty()) return InvalidRequest();
  auto position = LoadProgress(library, request.Header("x-auth-user"), document);
  if (!position) return Failure(position.error());
  if (!*position) return Answer(200, "{}");
  const comic_center::ReaderPosition& found = **position;
  std::string body = "{\"document\":";
  platform::AppendJsonString(body, found.document);
  body += ",\"progress\":";
  platform::AppendJsonString(body, found.progress);
  body += ",\"percentage\":";
  platform::AppendJsonFloat(body, found.percentage);
  body += ",\"device\":";
  platform::AppendJsonString(body, found.device);
  body += ",\"device_id\":";
  platform::AppendJsonString(body, found.device_id);
  body += ",\"timestamp\":";
  platform::AppendJsonInteger(body, found.synced_at.UnixSeconds());
  body += '}';
  return Answer(200, std::move(body));
}

}  // namespace

ServerResponse Kosync(const Library& library, const ServerRequest& request, std::string_view rest) {
  if (rest == "users/create") return CreateUser(library, request);
  if (rest == "users/auth") return Authorize(library, request);
  if (rest == "syncs/progress") return PutProgress(library, request);
  if (rest.starts_with(kProgressPrefix)) {
    return GetProgress(library, request, rest.substr(kProgressPrefix.size()));
  }
  return Answer(404, "{\"message\":\"Not found\"}");
}

}  // namespace tovaki::web_server
