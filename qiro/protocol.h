// The service's request protocol: the header set and signature every request carries, the three
// ways of sending a request, and the envelope check of every answer.
//
// A relative path is what follows the API base address, without a leading "/", with its query
// already escaped by the caller ("comics/random", "comics/abc/eps?page=2"). Bytes that cannot
// stand on a request line as they are (blanks, non-ASCII text) are percent-escaped when the
// request is built; the signature covers the target exactly as it goes on the request line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/data/json_document.h"
#include "platform/net/http.h"
#include "qiro/client.h"

namespace qiro {

enum class BodyMethod { kPost, kPut };

// The lower-cased text a request's signature covers: `target` (without its leading "/"), the
// time, the nonce, the method and the API key.
std::string SignedText(std::string_view target, std::string_view time, std::string_view method);

// HMAC-SHA256 of SignedText(...) under the signing key, as 64 lower-case hexadecimal digits.
std::string Signature(std::string_view target, std::string_view time, std::string_view method);

// `text` (an id from the interface or the service) escaped to stand as exactly one segment of a
// relative path: "/", "?", "#", "%", control and non-ASCII bytes become percent escapes, and a
// text of only "." or ".." is escaped whole, so that no id can reach another endpoint.
std::string PathSegment(std::string_view text);

// Builds a request for `url` (an absolute address whose target may still hold blanks or
// non-ASCII bytes, which are percent-escaped). Fails with "invalid control character in URL"
// or "invalid URL escape "%..."" for targets that no request line can carry.
platform::Result<platform::http::Request> NewRequest(std::string_view method, std::string_view url,
                                                     std::optional<std::string> body);

// Whether a request carries the session token in `authorization`. kWithhold sends the header
// empty, for requests that travel unencrypted (the plain-HTTP bootstrap).
enum class TokenUse { kSend, kWithhold };

// Sets the full header set on `request` (replacing values it had), with `time` from the clock
// and `authorization` from the token of `session` (or empty), and signs it.
void header(Session& session, platform::http::Request& request, TokenUse token = TokenUse::kSend);
// As header(session, request), at the given time in seconds since the Unix epoch.
void header(Session& session, platform::http::Request& request, int64_t unix_seconds,
            TokenUse token = TokenUse::kSend);

// An answer whose envelope said success: the raw body and its parse, from which the caller binds
// what it needs of `data` without parsing the text again. Move-only.
struct ServiceAnswer {
  std::string body;
  platform::JsonDocument document;
};

// Signed GET of `path`; the raw answer body once the envelope says success.
platform::Result<std::string> getToQiro(Session& session, std::string_view path);

// As getToQiro, asking for pictures of `quality` in `image-quality` (not signed).
platform::Result<std::string> getToQiroWithQuality(Session& session, std::string_view path,
                                                   std::string_view quality);

// Signed POST or PUT of `path` with `json_body` (already encoded), or without a body (sent with
// "Content-Length: 0").
platform::Result<std::string> bodyRequestToQiro(Session& session, BodyMethod method,
                                                std::string_view path,
                                                std::optional<std::string> json_body);

// As getToQiro, getToQiroWithQuality and bodyRequestToQiro, keeping the parse of the answer.
platform::Result<ServiceAnswer> getAnswer(Session& session, std::string_view path);
platform::Result<ServiceAnswer> getAnswerWithQuality(Session& session, std::string_view path,
                                                     std::string_view quality);
platform::Result<ServiceAnswer> bodyRequestAnswer(Session& session, BodyMethod method,
                                                  std::string_view path,
                                                  std::optional<std::string> json_body);

// As responseFromQiro, keeping the parse of the answer.
platform::Result<ServiceAnswer> answerFromQiro(Session& session,
                                               const platform::http::Request& request);

// Sends a prepared request with the HTTP client of `session` and checks the envelope: the raw body
// when its `code` is 200, else an error whose text is exactly the envelope's `message`. The HTTP
// status is not consulted. Other errors: "no service client" before the session's SetHttpClient,
// the transport's, and the decode error of a body that is not the envelope (an HTML error page).
platform::Result<std::string> responseFromQiro(Session& session,
                                               const platform::http::Request& request);

}  // namespace qiro
