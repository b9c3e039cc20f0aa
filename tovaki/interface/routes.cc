/*
 * Answers the requests of the interface server. Route applies the origin rule, sends API paths to
 * Api and other reads to the embedded pages, then adds the common headers to whatever came back.
 * Api lets the session route through first, as that is where the cookie comes from, and asks for
 * an open session before the rest. Method calls also need a call slot, which bounds how many run
 * at once. State shared between requests lives in the Context, and handlers run on several
 * threads.
 */
#include "tovaki/interface/routes.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "tovaki/app.h"
#include "tovaki/tovaki.h"

namespace tovaki::interface {
namespace {

using platform::http::ServerRequest;
using platform::http::ServerResponse;

constexpr std::string_view kApi = "/api/";
constexpr std::string_view kCall = "/api/call/";

struct SecretOffer {
  std::string secret;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"secret", "", &SecretOffer::secret}};
  }
};

// The body is set to an empty string because a 204 answer carries none.
ServerResponse NoContent() {
  ServerResponse response;
  response.status = 204;
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::string();
  return response;
}

ServerResponse NotAllowed(std::string_view allowed) {
  ServerResponse response = MessageReply(405, "method not allowed");
  response.headers.emplace_back("Allow", std::string(allowed));
  return response;
}

// GET and HEAD only ask whether the cookie still names an open session; POST trades the secret for
// a new one. The page can thus probe first and offer the secret when it gets 401.
ServerResponse Session(Context& context, const ServerRequest& request) {
  if (request.method == "GET" || request.method == "HEAD") {
    if (!context.sessions.IsOpen(SessionToken(request))) {
      return MessageReply(401, "no session: open the address the program printed at start-up");
    }
    ServerResponse response = MessageReply(200, "");
    response.body = std::string("{}");
    return response;
  }
  if (request.method != "POST") return NotAllowed("GET, HEAD, POST");
  // The parse result is dropped on purpose: a malformed body gets no answer of its own, and
  // whatever `offer` then holds, empty to begin with, goes through IsSecret below.
  SecretOffer offer;
  (void)platform::FromJson(request.body, offer, platform::JsonMode::kInterface);
  if (!context.sessions.IsSecret(offer.secret)) {
    return MessageReply(401, "wrong secret: open the address the program printed at start-up");
  }
  ServerResponse response = NoContent();
  // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests that other sites start. Without an expiry it is a session cookie of the browser.
  response.headers.emplace_back(
      "Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kSessionCookie,
                                context.sessions.Open()));
  return response;
}

// Whether a result reads as a JSON object or array.
bool LooksLikeJson(std::string_view text) {
  // Only the first character after white space decides, and nothing is parsed: "\n[1]" is taken
  // for JSON, "done" and an empty result are not.
  size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

void LogFatal(std::string_view method, std::string_view what, std::string_view trace) {
  // Built whole and written by one fwrite, so that reports of calls on different threads do not
  // mix.
  std::string line =
      fmt::format("fatal error in a call of the interface: {}: {}\n{}", method, what, trace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The cheap refusals come first, so a wrong verb or an unknown method never takes a slot. The slot
// is a local and lasts until the answer is built.
ServerResponse Call(Context& context, const ServerRequest& request, std::string_view method) {
  if (request.method != "POST") return NotAllowed("POST");
  if (context.app.methods().Find(method) == nullptr) {
    return MessageReply(404, "method not found : " + std::string(method));
  }
  CallSlot slot(context.calls);
  if (!slot.held()) return MessageReply(503, "too many calls at once");
  platform::Result<std::string> reply;
  try {
    // A method fails in two ways: an error in `reply`, answered with 422 below, or an exception,
    // which is logged as well. Catching here turns a fatal error into an answer to this one call.
    reply = FlatInvoke(context.app, method, request.body);
  } catch (const platform::FatalError& error) {
    LogFatal(method, error.what(), error.StackTrace());
    return MessageReply(422, error.what());
  } catch (const std::exception& error) {
    LogFatal(method, error.what(), "");
    return MessageReply(422, error.what());
  }
  if (!reply) return MessageReply(422, reply.error().message);
  ServerResponse response;
  // Looks at the text before the move below empties it.
  response.headers.emplace_back("Content-Type", LooksLikeJson(*reply)
                                                    ? "application/json; charset=utf-8"
                                                    : "text/plain; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(*reply);
  return response;
}

// Returns at once with a body that goes on producing events, and takes no call slot. HEAD is
// refused too, so it opens no listener.
ServerResponse Events(Context& context, const ServerRequest& request) {
  if (request.method != "GET") return NotAllowed("GET");
  ServerResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = context.streams.Open();
  return response;
}

ServerResponse Api(Context& context, const ServerRequest& request) {
  std::string_view path = request.path;
  if (path == "/api/session") return Session(context, request);
  if (!context.sessions.IsOpen(SessionToken(request))) {
    return MessageReply(401, "no session: open the address the program printed at start-up");
  }
  if (path.starts_with(kCall)) {
    // The method name as sent: the cleaned path would fold names holding "/" or "..".
    return Call(context, request, std::string_view(request.decoded_path).substr(kCall.size()));
  }
  bool reads = request.method == "GET" || request.method == "HEAD";
  if (path == "/api/events") return Events(context, request);
  if (path == "/api/picture")
    return reads ? Picture(context.app, request) : NotAllowed("GET, HEAD");
  if (path == "/api/folders") return reads ? Folders(request) : NotAllowed("GET, HEAD");
  return MessageReply(404, "no such route");
}

}  // namespace

ServerResponse Route(Context& context, const ServerRequest& request) {
  // Sleeps only while the port is still 0, that is, between the listener's opening and Start's
  // store. The origin rule below needs the real port.
  context.port.wait(0);
  ServerResponse response;
  if (auto refused = RefuseByOrigin(request, context.port.load())) {
    response = std::move(*refused);
  } else if (request.path.starts_with(kApi) ||
             std::string_view(request.decoded_path).starts_with(kApi)) {
    // Either form of the path leads here: "/api/../x" cleans to "/x" but was sent below "/api/",
    // so it meets the session check and is not served as a page.
    response = Api(context, request);
  } else if (request.method == "GET" || request.method == "HEAD") {
    response = PageFile(request);
  } else {
    response = NotAllowed("GET, HEAD");
  }
  // No page of another site may frame these, nor the browser guess other types than those sent.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  return response;
}

}  // namespace tovaki::interface
