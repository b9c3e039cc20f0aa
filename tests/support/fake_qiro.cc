/*
 * Checks a request's headers and signature, then picks its answer from the test's overrides or
 * from canned JSON routes. Both servers call back into one FakeQiro: Serve takes the HTTPS
 * traffic, ServeBootstrap the plain HTTP, and both add protocol faults to the same list. In Serve
 * an override wins over the fault answer, and the canned routes run only for a request without a
 * fault. Handler threads and the test share state under mutex_, which is not recursive, so code
 * holding it must not call a method that locks it again.
 */
#include "tests/support/fake_qiro.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/net/crypto.h"
#include "qiro/settings.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

// The server's default of 5 requests per connection would make clients reconnect all the time.
constexpr size_t kKeepAliveRequests = 1'000'000;
// A stalled request gives up on its own after this, so a forgotten release cannot hang a test.
constexpr auto kLongestStall = std::chrono::seconds(60);

// The HTTPS service: like HttpsServer, but keeping connections alive for as long as clients want.
class ServiceServer : public TestServer {
 public:
  // Delegates so that the certificate exists as a parameter before the base class is built; the
  // member certificate_ is initialized only after the base and could not be read by MakeServer.
  ServiceServer() : ServiceServer(TestCa::Get().Issue(ServiceNames())) {}

 private:
  // The base is initialized first, so MakeServer still reads an intact certificate and the move
  // into certificate_ comes afterwards.
  explicit ServiceServer(ServerCertificate certificate)
      : TestServer(MakeServer(certificate), "https"), certificate_(std::move(certificate)) {}

  static std::unique_ptr<httplib::Server> MakeServer(const ServerCertificate& certificate) {
    auto server = std::make_unique<httplib::SSLServer>(certificate.cert_file().c_str(),
                                                       certificate.key_file().c_str());
    server->set_keep_alive_max_count(kKeepAliveRequests);
    return server;
  }

  ServerCertificate certificate_;
};

// Returns -1 for a character that is not a hex digit, which PercentDecode uses to tell a real
// escape from a stray '%'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In a query string '+' stands for a space, while in a path it is an ordinary character; MakeCall
// picks the mode for each part.
enum class Plus { kStays, kIsSpace };

// Never fails: a '%' without two hex digits after it is copied as it stands. "%41" becomes 4 * 16
// + 1 = 65, 'A', while "%4" and "%zz" come out unchanged.
std::string PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (text[i] == '+' && plus == Plus::kIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps empty parts, so "a//b" gives "a", "", "b" and an empty text gives one empty part. The
// parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    // On the last part `end` is npos, and substr cuts the oversized length down to what is left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The path of a raw target as tests name it: no leading "/", no query.
std::string_view PathOf(std::string_view target) {
  // Without a '?' find returns npos and the whole target stays. Escapes are not decoded here,
  // which is why overrides and counts are keyed by the path as sent.
  target = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return target;
}

std::string Envelope(json data) {
  return json{{"code", 200}, {"message", "success"}, {"data", std::move(data)}}.dump();
}

// `code` goes only into the body; the HTTP status is set apart from it, so callers pass the same
// number in both places.
std::string Refusal(int code, std::string_view error, std::string_view message) {
  return json{{"code", code}, {"error", error}, {"message", message}, {"detail", ":("}}.dump();
}

// ---- canned records ----

json Image(std::string_view path) {
  // The original name is the last path segment: "avatars/user-1.jpg" gives "user-1.jpg". Needs at
  // least one configured image server.
  return {{"originalName", std::string(Split(path, '/').back())},
          {"path", path},
          {"fileServer", qiro::settings::ImageServers()[0]}};
}

json User(std::string_view id, std::string_view name) {
  return {{"_id", id},
          {"gender", "m"},
          {"name", name},
          {"title", "萌新"},
          {"verified", false},
          {"exp", 120},
          {"level", 2},
          {"characters", json::array({"knight"})},
          {"avatar", Image(fmt::format("avatars/{}.jpg", id))},
          {"slogan", "hello"}};
}

json ComicSimple(std::string_view id) {
  return {{"_id", id},
          {"title", fmt::format("Comic {}", id)},
          {"author", "Author A"},
          {"pagesCount", 42},
          {"epsCount", 3},
          {"finished", true},
          {"categories", json::array({"Romance", "Comedy"})},
          {"thumb", Image(fmt::format("covers/{}.jpg", id))},
          {"likesCount", 7}};
}

// Builds on the short record, so a field changed in ComicSimple changes here too; update() adds
// the members that only the detailed answer has.
json ComicInfo(std::string_view id) {
  json comic = ComicSimple(id);
  json creator = User("creator-1", "Uploader");
  creator["role"] = "knight";
  creator["character"] = "https://img1.qiro.invalid/badge.png";
  comic.update({{"_creator", creator},
                {"description", "A comic for tests."},
                {"chineseTeam", "Team T"},
                {"tags", json::array({"tag-a", "tag-b"})},
                {"updated_at", "2024-03-09T07:05:02.05Z"},
                {"created_at", "2023-01-02T03:04:05Z"},
                {"allowDownload", true},
                {"viewsCount", 1000},
                {"isFavourite", false},
                {"isLiked", false},
                {"commentsCount", 2}});
  return comic;
}

// One page holds everything: the requested number is echoed, but the docs do not depend on it. Two
// docs asked for as page 7 give total 2, page 7, pages 1.
json Page(int64_t page, json docs) {
  // Counted before the return expression, because `docs` is moved from there.
  int64_t total = static_cast<int64_t>(docs.size());
  return {{"total", total}, {"limit", 20}, {"page", page}, {"pages", 1}, {"docs", std::move(docs)}};
}

// `owner_member` is the JSON key that names what was commented on: the callers pass "_comic" or
// "_game", with the id of that comic or game as `owner`.
json Comment(std::string_view id, std::string_view owner_member, std::string_view owner) {
  json user = User("user-1", "Reader");
  user["role"] = "member";
  return {{"_id", id},
          {"content", fmt::format("comment {}", id)},
          {"_user", user},
          {owner_member, owner},
          {"isTop", false},
          {"hide", false},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"likesCount", 1},
          {"commentsCount", 0},
          {"isLiked", false}};
}

json GameSimple(std::string_view id) {
  return {{"_id", id},        {"title", fmt::format("Game {}", id)},
          {"version", "1.0"}, {"icon", Image(fmt::format("games/{}.png", id))},
          {"publisher", "P"}, {"adult", false},
          {"suggest", true},  {"likesCount", 3},
          {"android", true},  {"ios", false}};
}

json GameInfo(std::string_view id) {
  json game = GameSimple(id);
  game.update({{"description", "A game for tests."},
               {"updateContent", "fixes"},
               {"videoLink", ""},
               {"screenshots", json::array({Image("games/shot-1.png")})},
               {"commentsCount", 1},
               {"downloadsCount", 10},
               {"isLiked", false},
               {"androidLinks", json::array({"https://games.qiro.invalid/download/1"})},
               {"androidSize", 12.5},
               {"iosLinks", json::array()},
               {"iosSize", 0},
               {"updated_at", "2024-02-02T02:02:02Z"},
               {"created_at", "2024-01-01T01:01:01Z"}});
  return game;
}

// One request as the canned routes see it.
struct Call {
  std::string method;
  std::vector<std::string> segments;  // decoded
  std::map<std::string, std::string> query;
  json body;  // null when absent or not JSON

  // Defaults to 1 without a "page" parameter. Text that is not a number reads as 0, which is
  // harmless to the routes since they only echo the value.
  int64_t Page() const {
    auto found = query.find("page");
    if (found == query.end()) return 1;
    return std::strtoll(found->second.c_str(), nullptr, 10);
  }
  // Whether the path is `pattern`, "*" matching any one segment.
  bool Is(std::string_view wanted_method, std::string_view pattern) const {
    if (method != wanted_method) return false;
    auto parts = Split(pattern, '/');
    if (parts.size() != segments.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != "*" && parts[i] != segments[i]) return false;
    }
    return true;
  }
  // Gives an empty string for a missing member, a member that is not a string or a body that is
  // not an object. The contains() test is required: operator[] on a const json must not be used
  // with an absent key.
  std::string BodyText(const char* member) const {
    if (!body.is_object() || !body.contains(member) || !body[member].is_string()) return {};
    return body[member].get<std::string>();
  }
};

Call MakeCall(const httplib::Request& request) {
  Call call;
  call.method = request.method;
  std::string_view target = request.target;
  size_t question = target.find('?');
  // Split before decoding, so an escaped slash ("%2F") stays inside its segment instead of making
  // a new one.
  for (auto segment : Split(PathOf(target), '/')) {
    call.segments.push_back(PercentDecode(segment, Plus::kStays));
  }
  if (question != std::string_view::npos) {
    for (auto pair : Split(target.substr(question + 1), '&')) {
      size_t equals = pair.find('=');
      // A repeated name keeps its last value, and a name without '=' gets an empty one:
      // "a+b=c%20d&x" yields "a b" -> "c d" and "x" -> "".
      call.query[PercentDecode(pair.substr(0, equals), Plus::kIsSpace)] =
          equals == std::string_view::npos ? ""
                                           : PercentDecode(pair.substr(equals + 1), Plus::kIsSpace);
    }
  }
  // With exceptions off, a body that does not parse, an empty one included, comes back as a
  // discarded value. It is turned into null so that the later is_object() checks simply fail.
  call.body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (call.body.is_discarded()) call.body = nullptr;
  return call;
}

// Rows are checked in table order, so the first bad row decides which fault is reported when a
// request has several.
struct ExpectedHeader {
  std::string_view name;  // canonical, as it must be on the wire
  std::string value;      // empty: checked apart
};

}  // namespace

// Returns the first fault found: presence, count, spelling and fixed value of each expected
// header, then the image quality, the time and last the signature. Headers outside the table are
// ignored.
std::string ServiceProtocolFault(std::string_view method, std::string_view target,
                                 const httplib::Headers& headers) {
  const std::string accept =
      fmt::format("application/vnd.{}.v1+json", qiro::settings::Domains()[0]);
  const std::array<ExpectedHeader, 14> expected = {{
      {"Accept", accept},
      {"App-Channel", "2"},
      {"App-Version", "2.2.1.2.3.3"},
      {"App-Uuid", "defaultUuid"},
      {"App-Platform", "android"},
      {"App-Build-Version", "44"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"User-Agent", "okhttp/3.8.1"},
      {"Image-Quality", ""},
      {"Api-Key", std::string(qiro::settings::ApiKey())},
      {"Time", ""},
      {"Nonce", std::string(qiro::settings::Nonce())},
      {"Authorization", ""},
      {"Signature", ""},
  }};
  // Grouped by lowercased name while keeping the spelling sent. "api-key" is thus reported as not
  // canonical rather than missing, and "Time" next to "time" counts as sent twice.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_name;
  for (const auto& [name, value] : headers)
    by_name[platform::AsciiLowered(name)].emplace_back(name, value);
  std::map<std::string, std::string> found;
  for (const auto& header : expected) {
    // operator[] creates an empty group for a header that was not sent, which the next checks read
    // as missing.
    auto& sent = by_name[platform::AsciiLowered(header.name)];
    // The server's parser drops headers with an empty value, and an empty token is sent so.
    if (sent.empty() && header.name == "Authorization") sent.emplace_back(header.name, "");
    if (sent.empty()) return fmt::format("missing header {}", header.name);
    if (sent.size() > 1) return fmt::format("header {} sent {} times", header.name, sent.size());
    if (sent[0].first != header.name) {
      return fmt::format("header name {} is not canonical", sent[0].first);
    }
    if (!header.value.empty() && sent[0].second != header.value) {
      return fmt::format("header {} is \"{}\"", header.name, sent[0].second);
    }
    // Every row that passes is stored, so the lookups by name below find real entries.
    found[std::string(header.name)] = sent[0].second;
  }
  if (found["Image-Quality"].empty()) return "header Image-Quality is empty";
  // The reference stays valid through the later lookups in `found`, because std::map does not move
  // its elements.
  const std::string& time = found["Time"];
  int64_t seconds = 0;
  // from_chars stops at the first character that does not fit, so `end` has to reach the end of
  // the text: "12a" parses as 12 but is refused.
  auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), seconds);
  if (time.empty() || error != std::errc() || end != time.data() + time.size()) {
    return fmt::format("header Time is \"{}\"", time);
  }
  // The limit is inclusive in both directions: with a clock at 1000, times from 700 to 1300 pass
  // and 1301 does not.
  if (std::abs(seconds - static_cast<int64_t>(std::time(nullptr))) > 300) {
    return fmt::format("header Time {} is far from now", time);
  }
  std::string_view signed_target = target;
  if (!signed_target.empty() && signed_target.front() == '/') signed_target.remove_prefix(1);
  // The signed text is target, time, nonce, method and key joined without separators and then
  // lowercased as a whole. The query belongs to the target but the leading "/" does not: a GET of
  // "/comics?page=1" at 1700000000 starts "comics?page=11700000000", then the nonce, "get" and the
  // key.
  std::string text =
      platform::AsciiLowered(fmt::format("{}{}{}{}{}", signed_target, time, qiro::settings::Nonce(),
                                         method, qiro::settings::ApiKey()));
  std::string want =
      platform::crypto::Hex(platform::crypto::HmacSha256(qiro::settings::SigningKey(), text));
  if (found["Signature"] != want) {
    return fmt::format("signature {} does not sign \"{}\"", found["Signature"], text);
  }
  return {};
}

FakeQiro::FakeQiro()
    : service_(std::make_unique<ServiceServer>()), bootstrap_(std::make_unique<HttpServer>()) {
  // The pattern ".*" sends every path to Serve, so routing is done in CannedAnswer and even an
  // unknown path is counted and checked.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    service_->Handle(method, ".*",
                     [this](const httplib::Request& request, httplib::Response& response) {
                       Serve(request, response);
                     });
  }
  bootstrap_->Handle("GET", ".*",
                     [this](const httplib::Request& request, httplib::Response& response) {
                       ServeBootstrap(request, response);
                     });
  // Started last, when the handlers are registered and all members they use through `this` have
  // been constructed.
  service_->Start();
  bootstrap_->Start();
}

FakeQiro::~FakeQiro() {
  // Comes first, since a handler held in WaitForRelease would otherwise stay blocked for up to
  // kLongestStall. The servers are stopped here and not left to the members' destruction, which
  // runs in reverse order and would take the mutex and maps away before the servers.
  ReleaseStalls();
  service_->Stop();
  bootstrap_->Stop();
}

platform::http::ConnectRule FakeQiro::ConnectRule() const {
  // The API base is "https://host/" and the bootstrap "http://a.b.c.d".
  std::string_view base = qiro::settings::ApiBase();
  base.remove_prefix(base.find("://") + 3);
  std::string service_host = fmt::format("{}:443", base.substr(0, base.find('/')));
  std::string_view bootstrap = qiro::settings::Bootstrap();
  bootstrap.remove_prefix(bootstrap.find("://") + 3);
  std::string bootstrap_host = fmt::format("{}:80", bootstrap.substr(0, bootstrap.find('/')));
  // Everything is captured by value, so the rule holds its own copies of the addresses and does
  // not refer back to this object.
  return [service_host, service = address(), bootstrap_host,
          boot = bootstrap_address()](std::string_view to) -> std::optional<std::string> {
    if (to == service_host) return service;
    if (to == bootstrap_host) return boot;
    return std::nullopt;
  };
}

std::shared_ptr<platform::http::Client> FakeQiro::NewClient() const {
  platform::http::ClientOptions options;
  options.whole_request_limit = qiro::settings::ServiceRequestLimit();
  options.connect_rule = ConnectRule();
  options.extra_ca_file = std::string(qiro::settings::CaBundle());
  auto client = platform::http::Client::Create(std::move(options));
  // A failure throws instead of returning null, so tests can use the client without checking it.
  if (!client) throw std::runtime_error("fake service client: " + client.error().message);
  return *client;
}

void FakeQiro::Override(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier entry for the path, a stall included. Requests already held by that stall
  // keep waiting, because they watch releases_ and not this map.
  overrides_[path] = PathOverride{status, std::move(body), false};
}

void FakeQiro::Stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  overrides_[path] = PathOverride{0, {}, true};
}

void FakeQiro::ReleaseStalls() {
  {
    std::lock_guard lock(mutex_);
    // The count and the removal change under one lock, so a request sees either the stall with the
    // old count or neither. A counter, unlike a flag, still frees earlier waiters when a new
    // Stall() follows at once.
    ++releases_;
    std::erase_if(overrides_, [](const auto& entry) { return entry.second.stall; });
  }
  released_.notify_all();
}

void FakeQiro::ClearOverrides() {
  // Called before the lock is taken, because ReleaseStalls locks mutex_ itself.
  ReleaseStalls();
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

void FakeQiro::SetCredentials(std::string email, std::string password) {
  // Tokens already issued stay valid; only later sign-ins and password checks see the new values.
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
  password_ = std::move(password);
}

std::string FakeQiro::IssueToken() {
  std::lock_guard lock(mutex_);
  // Shares next_token_ with the sign-in route, so no two tokens are equal: "fake-token-1" from
  // here is followed by "fake-token-2" from a sign-in.
  std::string token = fmt::format("fake-token-{}", next_token_++);
  tokens_.insert(token);
  return token;
}

void FakeQiro::SetInitAddresses(std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  init_addresses_ = std::move(addresses);
}

std::optional<RecordedRequest> FakeQiro::LastRequest(std::string_view path) const {
  auto all = service_->requests();
  // Searches from the newest request backwards and compares raw paths, so the query is ignored and
  // escapes must be written as they were sent.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (PathOf(it->target) == path) return *it;
  }
  return std::nullopt;
}

size_t FakeQiro::Count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Requests for the bare root are not in here, as Serve answers them before counting.
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

std::vector<std::string> FakeQiro::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// Overrides, stalls, credentials and tokens survive; only what was observed is dropped.
void FakeQiro::ClearRecord() {
  service_->ClearRecord();
  bootstrap_->ClearRecord();
  std::lock_guard lock(mutex_);
  counts_.clear();
  faults_.clear();
}

void FakeQiro::WaitForRelease(uint64_t seen) {
  std::unique_lock lock(mutex_);
  // `seen` is the count read when the stall was found, so a release that happened before this wait
  // began ends it at once. The predicate also absorbs spurious wakeups. After a timeout the caller
  // goes on just as after a release.
  released_.wait_for(lock, kLongestStall, [&] { return releases_ != seen; });
}

void FakeQiro::Serve(const httplib::Request& request, httplib::Response& response) {
  std::string path(PathOf(request.target));
  // The reachability check of the transport sends a bare GET of the root, without the protocol.
  if (path.empty()) {
    // Answered before the header check, so such a request leaves no fault and no count.
    response.set_content("ok", "text/plain");
    return;
  }
  std::string fault = ServiceProtocolFault(request.method, request.target, request.headers);
  std::optional<PathOverride> replaced;
  uint64_t releases = 0;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock as the override. If it were read later, a release in between would
    // go unnoticed and the request would wait out the full limit.
    releases = releases_;
    ++counts_[path];
    if (!fault.empty()) faults_.push_back(fmt::format("{}: {}", request.target, fault));
    // Copied out, because the lock is given up before the wait and ReleaseStalls erases the entry
    // meanwhile.
    if (auto found = overrides_.find(path); found != overrides_.end()) replaced = found->second;
  }
  // A stalled request never gets its canned answer: after the release, or the time limit, it ends
  // with 503.
  if (replaced && replaced->stall) {
    WaitForRelease(releases);
    response.status = 503;
    response.set_content(Refusal(503, "stalled", "released"), "application/json");
    return;
  }
  if (replaced) {
    response.status = replaced->status;
    response.set_content(replaced->body, "application/json; charset=utf-8");
    return;
  }
  Answer answer = fault.empty() ? CannedAnswer(request, path)
                                : Answer{400, Refusal(400, "protocol", "fake: " + fault)};
  response.status = answer.status;
  response.set_content(answer.body, "application/json; charset=utf-8");
}

void FakeQiro::ServeBootstrap(const httplib::Request& request, httplib::Response& response) {
  // Paths other than "init" are turned away before the header check, so they add no fault.
  if (PathOf(request.target) != "init") {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  std::string fault = ServiceProtocolFault(request.method, request.target, request.headers);
  // Held to the end of the function, since both faults_ and init_addresses_ are used below.
  std::lock_guard lock(mutex_);
  if (!fault.empty()) {
    faults_.push_back(fmt::format("{}: {}", request.target, fault));
    response.status = 400;
    response.set_content("fake: " + fault, "text/plain");
    return;
  }
  json answer{{"status", "ok"},
              {"addresses", init_addresses_},
              {"waka", "https://waka.qiro.invalid"},
              {"adKeyword", "qiro"}};
  response.set_content(answer.dump(), "application/json");
}

// Tries the routes from top to bottom and the first match answers, so the order matters: routes
// without a token first, then the token check, then fixed paths ahead of the wildcards that would
// also match them.
FakeQiro::Answer FakeQiro::CannedAnswer(const httplib::Request& request, std::string_view path) {
  Call call = MakeCall(request);
  // Indexing s[1] or s[3] in a route is in range because Is() has already matched the number of
  // segments.
  const auto& s = call.segments;
  auto ok = [](json data) { return Answer{200, Envelope(std::move(data))}; };

  // Signing in and account recovery need no token.
  if (call.Is("POST", "auth/sign-in")) {
    std::lock_guard lock(mutex_);
    if (call.BodyText("email") != email_ || call.BodyText("password") != password_) {
      return Answer{400, Refusal(400, "1004", kBadCredentials)};
    }
    // Issues the token in place instead of through IssueToken(), which would lock mutex_ a second
    // time.
    std::string token = fmt::format("fake-token-{}", next_token_++);
    tokens_.insert(token);
    return ok({{"token", token}});
  }
  if (call.Is("POST", "auth/register")) return ok(json::object());
  if (call.Is("POST", "auth/forgot-password")) {
    return ok({{"question1", "pet"}, {"question2", "city"}, {"question3", "food"}});
  }
  if (call.Is("POST", "auth/reset-password")) {
    // On a missing member operator[] inserts null, which is not a number, so absence and a wrong
    // type such as "1" in quotes get the same refusal.
    if (!call.body.is_object() || !call.body["questionNo"].is_number()) {
      return Answer{400, Refusal(400, "1015", "questionNo is not a number")};
    }
    return ok({{"password", "reset-password-1"}});
  }

  bool signed_in = false;
  {
    std::lock_guard lock(mutex_);
    // The header value is compared whole, with no scheme in front of the token. An absent header
    // reads as empty, which matches no issued token. The block ends the lock here because some
    // routes below lock again.
    signed_in = tokens_.contains(request.get_header_value("Authorization"));
  }
  // Decided before the remaining routes are looked at, so an unknown path without a token gets 401
  // and not 404.
  if (!signed_in) return Answer{401, Refusal(401, "1005", kUnauthorized)};

  if (call.Is("GET", "users/profile")) {
    json user = User("user-1", "Reader");
    std::lock_guard lock(mutex_);
    user.update({{"birthday", "2000-01-01T00:00:00.000Z"},
                 {"email", email_},
                 {"created_at", "2020-05-06T07:08:09Z"},
                 {"isPunched", false}});
    return ok({{"user", user}});
  }
  if (call.Is("POST", "users/punch-in")) {
    return ok({{"res", {{"status", "ok"}, {"punchInLastDay", "2024-03-09"}}}});
  }
  if (call.Is("PUT", "users/password")) {
    std::lock_guard lock(mutex_);
    if (call.BodyText("old_password") != password_) {
      return Answer{400, Refusal(400, "1010", "invalid old password")};
    }
    // Takes effect for the next sign-in, while tokens issued earlier keep working.
    password_ = call.BodyText("new_password");
    return ok(json::object());
  }
  if (call.Is("PUT", "users/profile") || call.Is("PUT", "users/avatar")) return ok(json::object());
  if (call.Is("GET", "categories")) {
    // json::array states the list outright; in a plain brace list, elements that are all pairs led
    // by a string would turn into an object.
    return ok({{"categories", json::array({{{"_id", "cat-1"},
                                            {"title", "Romance"},
                                            {"description", "love"},
                                            {"thumb", Image("categories/romance.jpg")},
                                            {"isWeb", false},
                                            {"active", true},
                                            {"link", ""}}})}});
  }
  if (call.Is("GET", "collections")) {
    return ok({{"collections", json::array({{{"title", "Picks"},
                                             {"comics", json::array({ComicSimple("c-1")})}}})}});
  }
  if (call.Is("GET", "comics") || call.Is("POST", "comics/advanced-search") ||
      call.Is("GET", "users/favourite")) {
    return ok(
        {{"comics", Page(call.Page(), json::array({ComicSimple("c-1"), ComicSimple("c-2")}))}});
  }
  if (call.Is("GET", "comics/random") || call.Is("GET", "comics/leaderboard")) {
    return ok({{"comics", json::array({ComicSimple("c-1")})}});
  }
  if (call.Is("GET", "comics/knight-leaderboard")) {
    json knight = User("knight-1", "Knight");
    knight.update({{"role", "knight"}, {"character", ""}, {"comicsUploaded", 12}});
    return ok({{"users", json::array({knight})}});
  }
  if (call.Is("GET", "comics/*")) return ok({{"comic", ComicInfo(s[1])}});
  if (call.Is("GET", "comics/*/eps")) {
    json eps = json::array();
    // Three episodes, in step with the epsCount that ComicSimple reports.
    for (int order = 1; order <= 3; ++order) {
      eps.push_back({{"_id", fmt::format("ep-{}", order)},
                     {"title", fmt::format("第{}话", order)},
                     {"order", order},
                     {"updated_at", "2024-03-09T07:05:02Z"}});
    }
    return ok({{"eps", Page(call.Page(), eps)}});
  }
  if (call.Is("GET", "comics/*/order/*/pages")) {
    json pictures = json::array();
    for (int number = 1; number <= 2; ++number) {
      pictures.push_back({{"_id", fmt::format("pic-{}", number)},
                          {"media", Image(fmt::format("{}/{}/{}.jpg", s[1], s[3], number))}});
    }
    return ok({{"pages", Page(call.Page(), pictures)},
               {"ep", {{"_id", fmt::format("ep-{}", s[3])}, {"title", "第1话"}}}});
  }
  if (call.Is("GET", "comics/*/recommendation")) {
    return ok({{"comics", json::array({ComicSimple("c-9")})}});
  }
  if (call.Is("POST", "comics/*/like") || call.Is("POST", "comments/*/like")) {
    return ok({{"action", "like"}});
  }
  if (call.Is("POST", "comics/*/favourite")) return ok({{"action", "favourite"}});
  if (call.Is("GET", "comics/*/comments")) {
    return ok({{"comments", Page(call.Page(), json::array({Comment("cm-1", "_comic", s[1])}))},
               {"topComments", json::array({Comment("cm-top", "_comic", s[1])})}});
  }
  if (call.Is("GET", "comments/*/childrens")) {
    json child = Comment("cm-child", "_comic", "c-1");
    child["_parent"] = s[1];
    child["_game"] = "g-1";
    return ok({{"comments", Page(call.Page(), json::array({child}))}});
  }
  if (call.Is("POST", "comics/*/comments") || call.Is("POST", "comments/*") ||
      call.Is("POST", "games/*/comments")) {
    return ok(json::object());
  }
  if (call.Is("GET", "users/my-comments")) {
    // The empty owner is only a filler: "_comic" is replaced below by an object with id and title,
    // where the other comment lists carry a plain id.
    json mine = Comment("cm-mine", "_comic", "");
    mine.erase("_user");
    mine.erase("isTop");
    mine["_comic"] = {{"_id", "c-1"}, {"title", "Comic c-1"}};
    return ok({{"comments", Page(call.Page(), json::array({mine}))}});
  }
  if (call.Is("GET", "games")) {
    return ok({{"games", Page(call.Page(), json::array({GameSimple("g-1")}))}});
  }
  if (call.Is("GET", "games/*")) return ok({{"game", GameInfo(s[1])}});
  if (call.Is("GET", "games/*/comments")) {
    return ok({{"comments", Page(call.Page(), json::array({Comment("gc-1", "_game", s[1])}))},
               {"topComments", json::array()}});
  }
  // Reached only with an accepted token; the text shows the path as sent, with its escapes.
  return Answer{404, Refusal(404, "404", fmt::format("not found: {} {}", call.method, path))};
}

}  // namespace tovaki::testing
