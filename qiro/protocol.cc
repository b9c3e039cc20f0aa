/*
 * Builds, signs and sends the service's requests, then checks the envelope of what comes back.
 * NewRequest first normalises the URL, header() signs the target exactly as it then stands and
 * fills in the fixed header set, and answerFromQiro sends the request and parses the body. The
 * order matters: changing the URL or method after header() would leave a signature over different
 * text. Session supplies the client and the token at the moment each is needed. The functions
 * returning plain strings wrap the same path and hand on the body text.
 */
#include "qiro/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "qiro/client.h"
#include "qiro/records.h"
#include "qiro/settings.h"

namespace qiro {
namespace {

using platform::http::Request;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum class TargetPart { kPath, kQuery };

// Whether `c` may stand unescaped in that part of a request target.
bool StaysAsIs(char c, TargetPart part) {
  if (platform::IsAsciiAlphanumeric(c)) return true;
  // "%" is in neither list: AppendTarget deals with it before asking, and PathSegment relies on
  // its being escaped. "?" is missing from the path marks because a bare one would begin the
  // query.
  static constexpr std::string_view kPathMarks = "-._~!$&'()*+,;=:@/";
  static constexpr std::string_view kQueryMarks = "-._~!$&'()*+,;=:@/?[]";
  return (part == TargetPart::kPath ? kPathMarks : kQueryMarks).find(c) != std::string_view::npos;
}

// Percent-escapes what a request line cannot carry, keeping escapes that are already there.
platform::Result<void> AppendTarget(std::string& out, std::string_view text, TargetPart part) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Unsigned, because a plain char may be negative for bytes above 0x7F and would then pass the
    // control character test. The two UTF-8 bytes C3 A9 come out as "%C3%A9".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return platform::Fail(platform::ErrorKind::kInvalidInput, "invalid control character in URL");
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size 3, so the
      // escape is refused.
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return platform::Failf(platform::ErrorKind::kInvalidInput, "invalid URL escape \"{}\"",
                               text.substr(i, 3));
      }
      out.append(text.substr(i, 3));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
      continue;
    }
    if (StaysAsIs(c, part)) {
      out.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    }
  }
  return {};
}

// Dot segments are escaped too: a client would otherwise resolve them away, and the request line
// would no longer be the text that was signed.
platform::Result<void> AppendPath(std::string& out, std::string_view path) {
  // Works on whole segments and puts the slashes back unchanged, empty segments included:
  // "/a/../b" becomes "/a/%2E%2E/b", while a name such as "..a" is left alone.
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    // At the last segment `end` is npos, and the oversized count makes substr take everything that
    // is left.
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") {
      for (size_t i = 0; i < segment.size(); ++i) out.append("%2E");
    } else {
      TRY(AppendTarget(out, segment, TargetPart::kPath));
    }
    if (end == std::string_view::npos) return {};
    out.push_back('/');
    start = end + 1;
  }
}

// The offset of the request target in an absolute address (its first "/" or "?" after the
// authority), or the size when there is none.
size_t TargetOffset(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Starting after "://" keeps the scheme's own slashes from being taken for the path.
  size_t target = url.find_first_of("/?", authority);
  return target == std::string_view::npos ? url.size() : target;
}

const std::string& AcceptMediaType() {
  // Built on the first call, which the language makes thread-safe, and kept from then on.
  // Domains() must have at least one entry.
  static const std::string value =
      fmt::format("application/vnd.{}.v1+json", settings::Domains()[0]);
  return value;
}

// Drops every entry of that name in any letter case before appending, so exactly one remains, at
// the end of the list.
void SetHeader(platform::http::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& entry) {
    return platform::EqualsIgnoringAsciiCase(entry.first, name);
  });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view MethodName(BodyMethod method) {
  return method == BodyMethod::kPost ? "POST" : "PUT";
}

std::string ServiceUrl(std::string_view path) {
  std::string url;
  url.reserve(settings::ApiBase().size() + path.size());
  // No slash is added between the two, so ApiBase has to supply it for a relative path.
  url.append(settings::ApiBase()).append(path);
  return url;
}

}  // namespace

std::string PathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (text == "." || text == "..") {
    for (size_t i = 0; i < text.size(); ++i) out.append("%2E");
    return out;
  }
  for (char c : text) {
    // Unlike AppendTarget, this treats the text as raw and escapes "%" as well: "50%" becomes
    // "50%25", which NewRequest then carries through unchanged.
    if (c != '/' && StaysAsIs(c, TargetPart::kPath)) {
      out.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string SignedText(std::string_view target, std::string_view time, std::string_view method) {
  // The parts are joined in this order with no separator; any change here changes every signature.
  const std::string_view parts[] = {target, time, settings::Nonce(), method, settings::ApiKey()};
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  // Lower-cases the whole text, method and escapes included: "GET" is signed as "get" and "%2F" as
  // "%2f", although the request itself keeps its capitals.
  std::ranges::transform(text, text.begin(), platform::AsciiLower);
  return text;
}

std::string Signature(std::string_view target, std::string_view time, std::string_view method) {
  auto digest =
      platform::crypto::HmacSha256(settings::SigningKey(), SignedText(target, time, method));
  return platform::crypto::Hex(digest);
}

platform::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                     std::optional<std::string> body) {
  size_t offset = TargetOffset(url);
  std::string_view target = url.substr(offset);
  size_t query = target.find('?');
  Request request;
  request.method = std::string(method);
  request.url.reserve(url.size() + 16);
  request.url.append(url.substr(0, offset));
  // An address that ends at the host, or goes straight on to "?", gets the slash a request target
  // must begin with.
  if (target.empty() || target.front() != '/') request.url.push_back('/');
  // Without a "?" `query` is npos and the whole target is path.
  TRY(AppendPath(request.url, target.substr(0, query)));
  if (query != std::string_view::npos) {
    request.url.push_back('?');
    TRY(AppendTarget(request.url, target.substr(query + 1), TargetPart::kQuery));
  }
  request.body = std::move(body);
  return request;
}

void header(Session& session, Request& request, TokenUse token) {
  // Only the seconds are signed: the local time's offset, and the time zone lock every thread
  // would take to find it, are not needed.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  header(session, request, std::chrono::duration_cast<std::chrono::seconds>(now).count(), token);
}

void header(Session& session, Request& request, int64_t unix_seconds, TokenUse token) {
  // An int64_t needs at most 19 digits and a sign, so to_chars cannot run out of room in 24
  // characters.
  char digits[24];
  std::string time(digits, std::to_chars(digits, digits + sizeof digits, unix_seconds).ptr);
  std::string_view target = std::string_view(request.url).substr(TargetOffset(request.url));
  // The signed text has no leading slash: the target "/comics/random" is signed as
  // "comics/random".
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::string signature = Signature(target, time, request.method);

  // One pass drops the values being replaced; the set then goes on in its fixed order, as
  // SetHeader would leave it, without a scan of the list for every name.
  static constexpr std::array<std::string_view, 14> kNames = {
      "Accept",        "App-Channel",       "App-Version",  "App-Uuid",
      "App-Platform",  "App-Build-Version", "Content-Type", "User-Agent",
      "Image-Quality", "Api-Key",           "Time",         "Nonce",
      "Authorization", "Signature"};
  auto& headers = request.headers;
  // Headers under other names stay, ahead of the set. Calling header() again on one request
  // replaces its values instead of doubling them.
  std::erase_if(headers, [](const auto& entry) {
    return std::ranges::any_of(kNames, [&](std::string_view name) {
      return platform::EqualsIgnoringAsciiCase(entry.first, name);
    });
  });
  headers.reserve(headers.size() + kNames.size());
  // Values pair with kNames by index, so both lists must change together: index 8 is Image-Quality
  // and index 12 Authorization. With kWithhold the Authorization header is still sent, but empty.
  std::string values[] = {AcceptMediaType(),
                          "2",
                          "2.2.1.2.3.3",
                          "defaultUuid",
                          "android",
                          "44",
                          "application/json; charset=UTF-8",
                          "okhttp/3.8.1",
                          "original",
                          std::string(settings::ApiKey()),
                          std::move(time),
                          std::string(settings::Nonce()),
                          token == TokenUse::kSend ? session.Token() : std::string(),
                          std::move(signature)};
  for (size_t i = 0; i < kNames.size(); ++i) headers.emplace_back(kNames[i], std::move(values[i]));
}

platform::Result<ServiceAnswer> getAnswer(Session& session, std::string_view path) {
  auto request = TRY(NewRequest("GET", ServiceUrl(path), std::nullopt));
  header(session, request);
  return answerFromQiro(session, request);
}

platform::Result<ServiceAnswer> getAnswerWithQuality(Session& session, std::string_view path,
                                                     std::string_view quality) {
  auto request = TRY(NewRequest("GET", ServiceUrl(path), std::nullopt));
  header(session, request);
  // Has to follow header(), which would otherwise drop this value and put "original" back. The
  // signature does not cover headers, so it still holds.
  SetHeader(request.headers, "Image-Quality", std::string(quality));
  return answerFromQiro(session, request);
}

platform::Result<ServiceAnswer> bodyRequestAnswer(Session& session, BodyMethod method,
                                                  std::string_view path,
                                                  std::optional<std::string> json_body) {
  // Without a length a server may wait for a body that never comes; no body at all therefore
  // goes as an empty one, "Content-Length: 0".
  if (!json_body) json_body.emplace();
  auto request = TRY(NewRequest(MethodName(method), ServiceUrl(path), std::move(json_body)));
  header(session, request);
  return answerFromQiro(session, request);
}

platform::Result<ServiceAnswer> answerFromQiro(Session& session, const Request& request) {
  // This shared_ptr keeps the client alive through Send even if another thread installs a new one
  // meanwhile.
  auto client = session.HttpClient();
  if (!client) return platform::Fail(platform::ErrorKind::kUnavailable, "no service client");
  auto response = TRY(client->Send(request));
  // The HTTP status is not consulted: an error page that is not JSON ends as a parse error, and a
  // JSON one is judged by its `code`.
  auto document = TRY(platform::JsonDocument::Parse(response.body));
  records::Response envelope;
  TRY(platform::BindJson(document.Root(), envelope, platform::JsonMode::kService));
  if (envelope.code != 200)
    return platform::Fail(platform::ErrorKind::kService, std::move(envelope.message));
  return ServiceAnswer{std::move(response.body), std::move(document)};
}

// The text returned still includes the envelope; the document parsed to check it is dropped.
platform::Result<std::string> getToQiro(Session& session, std::string_view path) {
  return std::move(TRY(getAnswer(session, path)).body);
}

platform::Result<std::string> getToQiroWithQuality(Session& session, std::string_view path,
                                                   std::string_view quality) {
  return std::move(TRY(getAnswerWithQuality(session, path, quality)).body);
}

platform::Result<std::string> bodyRequestToQiro(Session& session, BodyMethod method,
                                                std::string_view path,
                                                std::optional<std::string> json_body) {
  return std::move(TRY(bodyRequestAnswer(session, method, path, std::move(json_body))).body);
}

// Sends the request as it stands, so the caller must have run header() on it first.
platform::Result<std::string> responseFromQiro(Session& session, const Request& request) {
  return std::move(TRY(answerFromQiro(session, request)).body);
}

}  // namespace qiro
