// The WebDAV client over the HTTP client: one request per operation, plus the MKCOL walk for
// missing parents and the replace through a temporary file.
#include "platform/net/webdav.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/net/crypto.h"
#include "platform/net/http.h"

namespace platform::webdav {

// Filled in once by Create; the operations only read it.
struct Client::State {
  std::shared_ptr<http::Client> http;
  std::string base;  // the root without its final "/"
  http::Login login;
  // Applies to the answer of a GET; the other requests pass 0 as their body limit.
  size_t max_file_size = 0;
};

namespace {

// A file path split into its segments, with the text errors show.
struct FilePath {
  // Views into the path given to SplitPath, so a FilePath must not outlive that text.
  std::vector<std::string_view> segments;
  std::string shown;  // the segments joined by "/", unescaped
};

// Empty elements are dropped: "/a//b.txt" gives the segments "a" and "b.txt" and is shown as
// "a/b.txt". A path with nothing left, such as "" or "/", is refused.
Outcome<FilePath> SplitPath(std::string_view path) {
  FilePath split;
  bool dot_segment = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    // EscapeSegment leaves dots as they are, so a ".." would stay in the address and could lead
    // out of the root.
    dot_segment |= segment == "." || segment == "..";
    if (!segment.empty()) split.segments.push_back(segment);
    // Steps past the separator. After the last segment `end` is the path's size, so `start`
    // exceeds it and the loop ends.
    start = end + 1;
  }
  if (split.segments.empty() || dot_segment) {
    return std::unexpected(
        Failure{MakeError(ErrorKind::kInvalidInput, "webdav: bad file path: {}", path)});
  }
  for (std::string_view segment : split.segments) {
    if (!split.shown.empty()) split.shown += '/';
    split.shown += segment;
  }
  return split;
}

// The address of the first `count` segments below `base`.
std::string AddressOf(const std::string& base, const FilePath& path, size_t count) {
  std::string address = base;
  for (size_t i = 0; i < count; ++i) address += '/' + http::PathSegmentEscape(path.segments[i]);
  return address;
}

// For an answer that did arrive but was not wanted, so the failure carries its status. A 404 gets
// its own kind, which lets callers tell a missing file from other refusals.
Failure AnswerFailure(std::string_view method, const std::string& shown, int status) {
  ErrorKind kind = status == 404 ? ErrorKind::kNotFound : ErrorKind::kService;
  return Failure{MakeError(kind, "webdav: {} {}: {}", method, shown, StatusText(status)), status};
}

bool IsOneOf(int status, std::initializer_list<int> statuses) {
  for (int s : statuses) {
    if (s == status) return true;
  }
  return false;
}

// One request; the answer's status, or the transport failure.
struct Exchange {
  // Borrowed: an Exchange lives only within one Client call, while that client holds the state.
  const Client::State& state;

  // An answer of any status counts as a success here, because what is acceptable differs by
  // method; the callers judge it.
  Outcome<http::Response> Send(std::string_view method, const std::string& shown,
                               std::string address, std::optional<std::string> body = {},
                               size_t max_body_size = 0) const {
    http::Request request;
    request.method = method;
    request.url = std::move(address);
    request.body = std::move(body);
    request.login = state.login;
    request.max_body_size = max_body_size;
    auto response = state.http->Send(request);
    if (!response) {
      // Keeps the transport error's kind and adds the method and path; no status is given, since
      // no answer came.
      return std::unexpected(Failure{MakeError(response.error().kind, "webdav: {} {}: {}", method,
                                               shown, response.error().message)});
    }
    return std::move(*response);
  }

  // Whether the file answers a HEAD with 200.
  Outcome<bool> Exists(const FilePath& path) const {
    auto response = Send("HEAD", path.shown, AddressOf(state.base, path, path.segments.size()));
    if (!response) return std::unexpected(response.error());
    // Any other status, a 403 as much as a 404, counts as not existing, which keeps Client::Put
    // from deleting on an unclear answer.
    return response->status == 200;
  }

  // Returns the status unjudged because Client::Put picks its next step by it. The bytes are
  // copied into each request, so the same string serves a second attempt.
  Outcome<int> Put(const FilePath& path, const std::string& bytes) const {
    auto response =
        Send("PUT", path.shown, AddressOf(state.base, path, path.segments.size()), bytes);
    if (!response) return std::unexpected(response.error());
    return response->status;
  }

  // A PUT that makes the missing parents on 404 or 409 and tries once more; the last status.
  Outcome<int> PutMakingParents(const FilePath& path, const std::string& bytes) const {
    int status = TRY(Put(path, bytes));
    if (status == 404 || status == 409) {
      TRY(MakeParents(path));
      status = TRY(Put(path, bytes));
    }
    return status;
  }

  // MOVE of `from` to `to`; the answer's status. Failures name `shown`.
  Outcome<int> Move(const FilePath& from, const FilePath& to, bool overwrite,
                    const std::string& shown) const {
    http::Request request;
    request.method = "MOVE";
    request.url = AddressOf(state.base, from, from.segments.size());
    request.headers = {{"Destination", AddressOf(state.base, to, to.segments.size())},
                       {"Overwrite", overwrite ? "T" : "F"}};
    request.login = state.login;
    auto response = state.http->Send(request);
    if (!response) {
      return std::unexpected(Failure{MakeError(response.error().kind, "webdav: MOVE {}: {}", shown,
                                               response.error().message)});
    }
    return response->status;
  }

  // MKCOL for every parent of the file, from the root down; 201 and 405 (there already) pass.
  Outcome<> MakeParents(const FilePath& path) const {
    std::string shown;
    // Stops before the last segment, the file itself: "a/b/c.txt" creates "a/" and then "a/b/",
    // and a file directly below the root sends nothing. The order matters, as a server refuses a
    // folder whose parent is missing.
    for (size_t count = 1; count < path.segments.size(); ++count) {
      if (!shown.empty()) shown += '/';
      shown += path.segments[count - 1];
      auto response = Send("MKCOL", shown, AddressOf(state.base, path, count) + '/');
      if (!response) return std::unexpected(response.error());
      if (!IsOneOf(response->status, {201, 405})) {
        return std::unexpected(AnswerFailure("MKCOL", shown, response->status));
      }
    }
    return {};
  }

  Outcome<> Delete(const FilePath& path) const {
    auto response = Send("DELETE", path.shown, AddressOf(state.base, path, path.segments.size()));
    if (!response) return std::unexpected(response.error());
    // A 404 passes because the file is gone either way, so deleting twice succeeds, as does a
    // delete in Client::Put that finds the file already removed.
    if (!IsOneOf(response->status, {200, 204, 404})) {
      return std::unexpected(AnswerFailure("DELETE", path.shown, response->status));
    }
    return {};
  }
};

constexpr bool IsPutSuccess(int status) { return status == 200 || status == 201 || status == 204; }
constexpr bool IsMoveSuccess(int status) { return status == 201 || status == 204; }

}  // namespace

Result<Client> Client::Create(Account account, Options options) {
  std::string lowered = AsciiLowered(account.root);
  bool web_address = (lowered.starts_with("http://") && lowered.size() > 7) ||
                     (lowered.starts_with("https://") && lowered.size() > 8);
  if (!web_address) {
    return Fail(ErrorKind::kInvalidInput,
                "webdav: the root address is not an http:// or https:// URL");
  }
  http::ClientOptions http_options;
  http_options.connect_limit = options.connect_limit;
  http_options.stall_limit = options.stall_limit;
  auto state = std::make_shared<State>();
  state->http = TRY(http::Client::Create(std::move(http_options)));
  state->base = std::move(account.root);
  // AddressOf puts a "/" before each segment, so a final one here would be doubled.
  if (state->base.ends_with('/')) state->base.pop_back();
  // Always given, even empty: credentials written into the root address are then never sent
  // before a challenge asks for them.
  state->login = http::Login{std::move(account.username), std::move(account.password)};
  state->max_file_size = options.max_file_size;
  return Client(std::move(state));
}

Outcome<std::string> Client::Address(std::string_view path) const {
  FilePath split = TRY(SplitPath(path));
  return AddressOf(state_->base, split, split.segments.size());
}

Outcome<std::string> Client::Get(std::string_view path) const {
  FilePath split = TRY(SplitPath(path));
  Exchange exchange{*state_};
  http::Response response =
      TRY(exchange.Send("GET", split.shown, AddressOf(state_->base, split, split.segments.size()),
                        std::nullopt, state_->max_file_size));
  // Only a 200 is taken as the complete file; a 206 or 204, though successful in HTTP, is a
  // failure here.
  if (response.status != 200) {
    return std::unexpected(AnswerFailure("GET", split.shown, response.status));
  }
  return std::move(response.body);
}

Outcome<> Client::Put(std::string_view path, std::string_view bytes) const {
  FilePath split = TRY(SplitPath(path));
  const int status = TRY(Exchange{*state_}.PutMakingParents(split, std::string(bytes)));
  if (IsPutSuccess(status)) return {};
  return std::unexpected(AnswerFailure("PUT", split.shown, status));
}

Outcome<> Client::Replace(std::string_view path, std::string_view bytes) const {
  const FilePath split = TRY(SplitPath(path));
  std::string temporary_text;
  for (size_t i = 0; i + 1 < split.segments.size(); ++i) {
    temporary_text += split.segments[i];
    temporary_text += '/';
  }
  temporary_text +=
      "." + std::string(split.segments.back()) + ".tovaki-" + crypto::Hex(crypto::RandomBytes(8));
  FilePath temporary = TRY(SplitPath(temporary_text));
  temporary.shown = split.shown;  // the temporary name means nothing to the user
  const Exchange exchange{*state_};
  const std::string body(bytes);
  const auto abandon = [&](Failure failure) {
    (void)exchange.Delete(temporary);
    return std::unexpected(std::move(failure));
  };

  auto put = exchange.PutMakingParents(temporary, body);
  if (!put) return abandon(put.error());
  if (!IsPutSuccess(*put)) return abandon(AnswerFailure("PUT", split.shown, *put));
  auto moved = exchange.Move(temporary, split, true, split.shown);
  if (!moved) return abandon(moved.error());
  if (IsMoveSuccess(*moved)) return {};
  if (!IsOneOf(*moved, {405, 409, 412})) return abandon(AnswerFailure("MOVE", split.shown, *moved));

  // A server that will not move over a file: the old file goes only now that the new bytes are
  // on the server, and from here on a failure leaves them under the temporary name.
  if (auto deleted = exchange.Delete(split); !deleted) return abandon(deleted.error());
  const int status = TRY(exchange.Move(temporary, split, false, split.shown));
  if (IsMoveSuccess(status)) return {};
  const int put_status = TRY(exchange.Put(split, body));
  if (!IsPutSuccess(put_status)) {
    return std::unexpected(AnswerFailure("PUT", split.shown, put_status));
  }
  (void)exchange.Delete(temporary);
  return {};
}

Outcome<> Client::Delete(std::string_view path) const {
  FilePath split = TRY(SplitPath(path));
  return Exchange{*state_}.Delete(split);
}

std::string StatusText(int status) {
  // The array size must follow the entries: too many do not compile, and too few leave blank pairs
  // with code 0.
  static constexpr std::array<std::pair<int, std::string_view>, 32> kReasons = {{
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {207, "Multi-Status"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  }};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  // A status outside the table is given as its bare number, so 418 reads "418".
  return std::to_string(status);
}

}  // namespace platform::webdav
