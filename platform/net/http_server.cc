/*
 * Serves HTTP through libmicrohttpd, one thread per connection, and turns the library's callbacks
 * into a single handler call per accepted request. OnRequestLine allocates an Exchange, OnRequest
 * checks the headers and gathers the body in it, Answer parses the target, calls the handler and
 * has Build wrap the result, and OnCompleted frees the Exchange. A watchdog thread shuts down
 * connections whose headers are late. The count of requests in progress and the table of deadlines
 * are shared between threads, each under its own mutex. Stop() gives up the port, waits for
 * counted requests, ends the daemon and joins the watchdog last.
 */
#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/background.h"
#include "platform/base/path.h"
#include "platform/net/listening_socket.h"

namespace platform::http {
namespace {

// Pieces in which a stream body is asked for.
constexpr size_t kStreamBlock = 64 * 1024;
// Streams of a known length are whole files built on the fly (archives): larger blocks halve
// the calls and the sends per megabyte.
constexpr size_t kSizedStreamBlock = 256 * 1024;

// What the server answers to a file request carrying a Range header.
struct RangeChoice {
  // kWhole is the default, so an empty RangeChoice means that the header is ignored.
  enum class Answer { kWhole, kPartial, kUnsatisfiable } answer = Answer::kWhole;
  // Offset and length carry meaning only with kPartial, where length is at least 1.
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The whole text must be digits: a sign, a blank, trailing characters ("12a") or a value over 64
// bits give nullopt.
std::optional<uint64_t> Decimal(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips blanks and tabs only. The result points into the argument's memory, which must outlive
// it.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One range of bytes ("bytes=first-last", "bytes=first-" or "bytes=-suffix") of a file of `size`
// bytes. Headers that do not parse and lists of several ranges are ignored: the whole file is
// sent, which a client must accept.
RangeChoice ChooseRange(std::string_view header, uint64_t size) {
  using Answer = RangeChoice::Answer;
  header = Trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  // The size is compared first, so that substr(0, 6) yields a full six characters, the length of
  // kUnit.
  if (header.size() < kUnit.size() || !EqualsIgnoringAsciiCase(header.substr(0, 6), kUnit)) {
    return {};
  }
  std::string_view spec = Trimmed(header.substr(kUnit.size()));
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  std::string_view first_text = Trimmed(spec.substr(0, dash));
  std::string_view last_text = Trimmed(spec.substr(dash + 1));
  // A suffix range counts from the end: "bytes=-500" of 2000 bytes gives offset 1500 and length
  // 500. A suffix longer than the file is cut to its size, which gives offset 0.
  if (first_text.empty()) {
    auto suffix = Decimal(last_text);
    if (!suffix) return {};
    // No last byte exists to send, so this well-formed range is unsatisfiable rather than ignored.
    if (*suffix == 0 || size == 0) return {Answer::kUnsatisfiable};
    uint64_t length = std::min(*suffix, size);
    return {Answer::kPartial, size - length, length};
  }
  auto first = Decimal(first_text);
  if (!first) return {};
  // The test for zero keeps size - 1 from wrapping round. An empty file is then unsatisfiable
  // below, whatever the first position.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = Decimal(last_text);
    // A reversed range such as "5-2" counts as malformed and gets the whole file, unlike a start
    // past the end, which is unsatisfiable.
    if (!given || *given < *first) return {};
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes becomes 900 to
    // 999, a length of 100.
    last = std::min(last, *given);
  }
  if (*first >= size) return {Answer::kUnsatisfiable};
  // Both ends are inclusive, hence the + 1. The checks above ensure last >= *first, so the
  // subtraction cannot wrap.
  return {Answer::kPartial, *first, last - *first + 1};
}

// Takes both letter cases; -1 marks a character that is no hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A query field's text decoded: "+" is a blank, "%hh" its byte; a malformed escape stays as sent.
std::string DecodedFormText(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The bound on i + 2 makes sure that both digits exist; an escape cut off at the end, such as
    // "%4", falls through and is copied as it stands.
    int high = raw[i] == '%' && i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
    int low = high >= 0 ? HexValue(raw[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Skipping the digits also means a decoded byte is not looked at again: "a%2Bb" gives "a+b",
      // not a blank.
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// The path with its percent escapes decoded; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> DecodedPath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Unlike in a query field, an escape without both of its digits makes the whole path
      // invalid.
      if (i + 2 >= raw.size()) return std::nullopt;
      int high = HexValue(raw[i + 1]);
      int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so that "%00" is caught too. A NUL would end the path early in C
    // calls such as open().
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

// The numeric text of the client address of `connection`, or empty.
std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  const sockaddr* address = info->client_addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* four = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &four->sin_addr, text, sizeof text) == nullptr) return {};
  } else if (address->sa_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
    // An IPv4 client on an IPv6 socket shows up as a mapped address. Its four IPv4 bytes are the
    // last of the sixteen, hence the offset 12, and the text is the plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      if (::inet_ntop(AF_INET, six->sin6_addr.s6_addr + 12, text, sizeof text) == nullptr)
        return {};
    } else if (::inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text) == nullptr) {
      return {};
    }
  } else {
    return {};
  }
  return text;
}

// Iterator callback for MHD_get_connection_values; `cls` is the Headers list to fill. Names are
// stored in lower case, which Refusal relies on when it compares them with ==. MHD_YES asks for
// the next header.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->emplace_back(AsciiLowered(key), value == nullptr ? "" : value);
  return MHD_YES;
}

// The state of one request, from the arrival of its request line to its completion.
struct Exchange {
  std::string target;
  // Tells the first OnRequest call, which has the headers alone, from the later ones.
  bool headers_seen = false;
  std::string body;
  // Set once a body without an announced length grows over the limit: the rest is read and
  // dropped, so that the client gets its answer.
  bool body_too_large = false;
  bool counted = false;  // among the requests in progress that Stop() waits for
};

// A connection whose request headers are awaited until `deadline`.
struct Watched {
  // Borrowed from the library, which closes it; valid only while the entry is in `watched_`.
  int fd = -1;
  // The maximum means that no headers are awaited, so the watchdog leaves the connection alone.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Why a request is refused before the handler sees it, or nothing.
const char* Refusal(MHD_Connection* connection, const char* version) {
  Headers headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
  bool host = false;
  std::string_view length;
  for (const auto& [name, value] : headers) {
    if (name == "host") host = true;
    if (name != "content-length") continue;
    // Two lengths that differ leave the body's end to whoever reads it: a smuggled request.
    if (!length.empty() && Trimmed(value) != length) return "conflicting content lengths";
    // A view into `headers`, which stays unchanged during the loop. Repeated lengths are compared
    // as text, so a repeated "5" passes while "5" and "05" conflict.
    length = Trimmed(value);
  }
  // Only HTTP/1.1 makes Host mandatory; an HTTP/1.0 request may come without it.
  if (!host && version != nullptr && std::string_view(version) == MHD_HTTP_VERSION_1_1) {
    return "no Host header";
  }
  return nullptr;
}

// How many bytes `stream` gives before its end; nothing when it fails.
std::optional<uint64_t> MeasureStream(BodyStream& stream) {
  // Reads the stream to its end, so it cannot be sent afterwards; the bytes themselves are
  // discarded.
  std::vector<char> block(kStreamBlock);
  uint64_t total = 0;
  while (true) {
    Result<size_t> got = 0;
    RunOrDie([&] { got = stream(std::span<char>(block)); });
    if (!got) return std::nullopt;
    if (*got == 0) return total;
    // A count larger than the block is cut to the block, as ReadStream does with its buffer.
    total += std::min(*got, block.size());
  }
}

// Content reader callback of the library; `cls` is the BodyStream that Build allocated. The
// position argument goes unused because the stream is read strictly in order. A failure ends the
// connection, since the status has already been sent and the client can learn of it only through a
// broken-off answer.
ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto& stream = *static_cast<BodyStream*>(cls);
  Result<size_t> got = 0;
  RunOrDie([&] { got = stream(std::span<char>(buffer, max)); });
  if (!got) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (*got == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(std::min(*got, max));
}

// The library calls this when it drops the response, which ends the life of the BodyStream
// allocated in Build.
void FreeStream(void* cls) { delete static_cast<BodyStream*>(cls); }

}  // namespace

// Splits a request target into path and query. Gives nullopt, which Answer turns into a 400, when
// the target has no leading "/" (as "*") or its path has a malformed escape or a NUL.
std::optional<ServerRequest> MakeRequest(std::string method, std::string target) {
  std::string_view rest = target;
  // An absolute URL, as sent to proxies: the server routes by its path alone.
  std::string from_url;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() > scheme.size() &&
        EqualsIgnoringAsciiCase(rest.substr(0, scheme.size()), scheme)) {
      std::string_view after_host = rest.substr(scheme.size());
      size_t end = after_host.find_first_of("/?");
      std::string_view path_and_query =
          end == std::string_view::npos ? std::string_view() : after_host.substr(end);
      if (path_and_query.empty() || path_and_query.front() == '?') from_url = "/";
      from_url.append(path_and_query);
      // `rest` now points into `from_url`, which must stay unchanged from here on.
      rest = from_url;
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  ServerRequest request;
  // The split comes before decoding, so that an escaped "%3F" stays part of the path instead of
  // starting a query.
  size_t question = rest.find('?');
  if (question != std::string_view::npos) request.query = std::string(rest.substr(question + 1));
  std::string_view raw_path = rest.substr(0, question);
  auto decoded = DecodedPath(raw_path);
  if (!decoded) return std::nullopt;
  request.decoded_path = std::move(*decoded);
  request.path = CleanPath(request.decoded_path);
  // Restores a trailing slash on the cleaned path when the target had one; the root is left out so
  // that it does not become "//". back() has a character to read because the path starts with "/".
  if (request.decoded_path.back() == '/' && request.path != "/") request.path.push_back('/');
  request.method = std::move(method);
  // Moved last, because `rest` and `raw_path` may point into `target` until here.
  request.target = std::move(target);
  return request;
}

// Returns the first field whose decoded name matches: "a=1&a=2" gives "1" for "a". A field without
// "=" gives an empty string, a missing one nullopt.
std::optional<std::string> ServerRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (true) {
    // Fields are cut at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its
    // name or value.
    std::string_view pair = rest.substr(0, rest.find('&'));
    size_t equals = pair.find('=');
    if (DecodedFormText(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : DecodedFormText(pair.substr(equals + 1));
    }
    // No "&" followed this pair, so it was the last one.
    if (pair.size() == rest.size()) return std::nullopt;
    rest.remove_prefix(pair.size() + 1);
  }
}

// The first matching header wins. An absent header and one with an empty value look the same to
// the caller.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return "";
}

Result<ServedFile> ServedFile::Open(const std::string& path) { return OpenShown(path, path); }

// Opens `path` but names `shown` in its errors, so that OpenInside can open the resolved path and
// still report the one it was asked for.
Result<ServedFile> ServedFile::OpenShown(const std::string& path, const std::string& shown) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    return Failf(error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, "open {}: {}", shown,
                 std::strerror(error));
  }
  struct stat status {};
  // Asks the open descriptor rather than the path, so size and time belong to the very file that
  // will be read, even if the name is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    int error = errno;
    ::close(fd);
    return Failf(ErrorKind::kIo, "open {}: {}", shown, std::strerror(error));
  }
  // open() also succeeds on a directory in read-only mode, so the type needs its own check.
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Failf(ErrorKind::kInvalidInput, "open {}: not a file", shown);
  }
  return ServedFile(fd, static_cast<uint64_t>(status.st_size),
                    int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec);
}

// Resolves symbolic links and ".." in both paths with realpath and compares the results, so a link
// inside the folder that leads out of it is refused.
Result<ServedFile> ServedFile::OpenInside(const std::string& folder, std::string_view relative) {
  std::string path = JoinPath({folder, "/", relative});
  auto resolve = [&](const std::string& name) -> Result<std::string> {
    // With a null buffer realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
    if (real == nullptr) {
      int error = errno;
      // ENOTDIR means that a file stands where the path needs a folder, so nothing exists under
      // that name.
      return Failf(error == ENOENT || error == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kIo,
                   "open {}: {}", path, std::strerror(error));
    }
    return std::string(real.get());
  };
  std::string real_folder = TRY(resolve(folder));
  std::string real_path = TRY(resolve(path));
  // The closing slash makes the prefix test stop at a folder boundary: "/srv/www2" does not pass
  // as part of "/srv/www". The root already ends in one.
  if (real_folder != "/") real_folder.push_back('/');
  // The first comparison lets the folder itself through; OpenShown then refuses it as not a file.
  if (real_path + "/" != real_folder && !real_path.starts_with(real_folder)) {
    // The same error kind as for a missing file, so the kind does not tell a caller that something
    // exists outside.
    return Failf(ErrorKind::kNotFound, "open {}: outside the served folder", path);
  }
  return OpenShown(real_path, path);
}

ServedFile::ServedFile(ServedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_ns_(other.modified_ns_) {}

ServedFile& ServedFile::operator=(ServedFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ns_ = other.modified_ns_;
  }
  return *this;
}

ServedFile::~ServedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller becomes the owner and must close the descriptor; the destructor then has nothing to
// close.
int ServedFile::Release() { return std::exchange(fd_, -1); }

// Copies the start of the file into `out` and returns the count, which is short only when the file
// ends first. pread leaves the descriptor's own offset alone, so peeking does not disturb later
// reads.
Result<size_t> ServedFile::Peek(std::span<char> out) const {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + filled, out.size() - filled, off_t(filled));
    // A signal interrupted the read before any byte arrived; the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf(ErrorKind::kIo, "read: {}", std::strerror(errno));
    if (n == 0) break;
    filled += size_t(n);
  }
  return filled;
}

// Holds the daemon, the watchdog and the state they share. The library keeps `this` as its
// callback argument, so the object must stay in place until Stop() has returned. Connection
// threads call the handler without a lock, so it may run several times at once.
class Server::Impl {
 public:
  // Takes ownership of `listen_fd`, which Stop() closes even if Start() fails or is not called.
  Impl(Handler handler, ServerOptions options, int listen_fd, int port)
      : handler_(std::move(handler)), options_(options), listen_fd_(listen_fd), port_(port) {}

  ~Impl() { Stop(); }

  bool Start() {
    // The port argument is 0 because the library uses the socket passed as
    // MHD_OPTION_LISTEN_SOCKET instead. MHD_USE_ITC is required by MHD_quiesce_daemon in Stop()
    // when the library runs its own threads.
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_ITC,
        0, nullptr, nullptr, &Impl::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
        MHD_OPTION_CONNECTION_LIMIT, options_.max_connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        options_.max_connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(options_.idle_limit.count()), MHD_OPTION_URI_LOG_CALLBACK,
        &Impl::OnRequestLine, this, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, this, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    // Started only once the daemon runs, so a failed start leaves no thread to join. Connections
    // accepted before this point are already in the table with fixed deadlines, and the first pass
    // picks them up.
    watchdog_ = std::thread([this] { WatchHeaders(); });
    return true;
  }

  // May be called repeatedly and from several threads: later callers wait on the mutex and find
  // the daemon gone. Must not be called from the handler, because MHD_stop_daemon joins the
  // connection threads, including the one that would be calling.
  void Stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (daemon_ == nullptr) {
      // Reached with an open socket only if the daemon did not start; after a normal stop the
      // field is -1.
      if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
      return;
    }
    // The port is given up before anything else, so that a new server can take it at once.
    MHD_socket quiet = MHD_quiesce_daemon(daemon_);
    // After quiescing, the library no longer closes the listening socket; that falls to the
    // caller.
    if (quiet != MHD_INVALID_SOCKET) ::close(quiet);
    {
      // The block ends before MHD_stop_daemon, because requests that outlast the grace period
      // still need this mutex in OnCompleted.
      std::unique_lock lock(flight_mutex_);
      // Set under the mutex that OnRequest holds while it tests the flag and counts, so a request
      // is either refused or waited for, with no gap between.
      stopping_ = true;
      in_flight_changed_.wait_for(lock, options_.stop_grace, [&] { return in_flight_ == 0; });
    }
    // Ends the remaining connections and joins their threads. Their last callbacks use the table
    // of deadlines, so it and both mutexes must still be usable here.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    // The socket was closed above; clearing the number keeps a later Stop() from closing an
    // unrelated descriptor that has reused it.
    listen_fd_ = -1;
    {
      // Setting the flag under the mutex ensures that the watchdog cannot miss the wake-up between
      // testing it and going to sleep.
      std::lock_guard lock(watch_mutex_);
      watch_stop_ = true;
    }
    watch_changed_.notify_all();
    watchdog_.join();
  }

  int port() const { return port_; }

 private:
  // Runs when the request line has arrived, before the headers. The library passes the returned
  // pointer on as the request state, and OnCompleted deletes it. The raw target is kept here
  // because it still holds the query and the escapes.
  static void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->target = uri == nullptr ? "" : uri;
    return exchange;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_state,
                          MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* exchange = static_cast<Exchange*>(*request_state);
    *request_state = nullptr;
    // Read before the delete; a request refused at its headers was not counted and must not lower
    // the count.
    bool counted = exchange != nullptr && exchange->counted;
    delete exchange;
    // The next request on the connection has the idle limit to bring its headers.
    self->Watch(connection, std::chrono::steady_clock::now() +
                                std::max<std::chrono::steady_clock::duration>(
                                    self->options_.idle_limit, self->options_.header_limit));
    if (!counted) return;
    std::lock_guard lock(self->flight_mutex_);
    --self->in_flight_;
    self->in_flight_changed_.notify_all();
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->watch_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // Called before the library closes the socket: once erased, nobody touches its number.
      self->watched_.erase(connection);
      *socket_context = nullptr;
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // Without its descriptor the connection could not be shut down, so it is left out of the
    // table.
    if (info == nullptr) return;
    self->watched_[connection] = {info->connect_fd,
                                  std::chrono::steady_clock::now() + self->options_.header_limit};
    // The watchdog may be asleep without a limit or until a later time, and must take the new
    // deadline into account.
    self->watch_changed_.notify_all();
  }

  // Sets the time by which `connection` must have sent its next request's headers.
  void Watch(MHD_Connection* connection, std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(watch_mutex_);
      auto found = watched_.find(connection);
      // An unknown connection is not added here: an entry left behind for a closed socket could
      // make the watchdog shut down another connection that got the same number.
      if (found == watched_.end()) return;
      found->second.deadline = deadline;
    }
    watch_changed_.notify_all();
  }

  // Closes the connections whose headers are late, until the server stops. Shutting the socket
  // down wakes the connection's thread, which then closes it as a client that left.
  void WatchHeaders() {
    // The mutex is held except while waiting, also during shutdown(). OnConnection needs it to
    // remove an entry before the library closes the socket, so the number cannot change hands in
    // between.
    std::unique_lock lock(watch_mutex_);
    while (!watch_stop_) {
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto& [connection, watched] : watched_) {
        if (watched.deadline <= now) {
          ::shutdown(watched.fd, SHUT_RDWR);
          // Keeps later passes from shutting the same socket again; the entry itself goes when the
          // library reports the close.
          watched.deadline = std::chrono::steady_clock::time_point::max();
        } else {
          next = std::min(next, watched.deadline);
        }
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        watch_changed_.wait(lock);
      } else {
        // Sleeps until the earliest deadline: with deadlines 5 and 8 seconds away it wakes after
        // 5. An early or spurious wake-up is harmless, since the loop works everything out anew.
        watch_changed_.wait_until(lock, next);
      }
    }
  }

  // Called first with the headers alone, then once per piece of body, and a last time with
  // *upload_size at zero, when the answer is due.
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_size, void** request_state) {
    auto* exchange = static_cast<Exchange*>(*request_state);
    if (exchange == nullptr) return MHD_NO;
    // The first call brings the headers alone, so that a client waiting for "100 Continue"
    // gets it; the body, if any, follows in pieces.
    Impl& self = *static_cast<Impl*>(cls);
    if (!exchange->headers_seen) {
      exchange->headers_seen = true;
      // The headers are in, so the header deadline is lifted while the body arrives and the
      // handler runs.
      self.Watch(connection, std::chrono::steady_clock::time_point::max());
      if (const char* refusal = Refusal(connection, version)) {
        return QueueText(connection, 400, refusal, true);
      }
      const char* announced =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // A missing or unparsable length is left open here; the limit is then enforced on the pieces
      // as they arrive.
      std::optional<uint64_t> length = announced == nullptr ? std::nullopt : Decimal(announced);
      // An announced excess is refused before the body is read, and before the request is counted.
      if (length && *length > self.options_.max_body_bytes) return self.RefuseBody(connection);
      // Held through both the test of `stopping_` and the increment, which Stop() relies on when
      // it waits for zero.
      std::lock_guard lock(self.flight_mutex_);
      if (self.stopping_) return QueueText(connection, 503, "the server is stopping", true);
      exchange->counted = true;
      ++self.in_flight_;
      return MHD_YES;
    }
    if (*upload_size != 0) {
      if (exchange->body.size() + *upload_size > self.options_.max_body_bytes) {
        exchange->body_too_large = true;
        exchange->body.clear();
        // clear() alone would keep the memory until the request completes.
        exchange->body.shrink_to_fit();
      }
      // The flag decides, not the size: once the body has been emptied, later pieces would fit
      // under the limit again.
      if (!exchange->body_too_large) exchange->body.append(upload_data, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (exchange->body_too_large) return self.RefuseBody(connection);
    // The strings are moved out, but the Exchange itself stays alive until OnCompleted.
    return self.Answer(connection, method, std::move(exchange->target), std::move(exchange->body));
  }

  // Answers 413 to a request whose body is over the limit, and closes the connection after it.
  MHD_Result RefuseBody(MHD_Connection* connection) {
    return QueueText(connection, 413, "request body too large", true);
  }

  // Queues a plain-text answer, closing the connection after it when `close` is set.
  static MHD_Result QueueText(MHD_Connection* connection, unsigned status, std::string_view text,
                              bool close) {
    // The library sends after this function has returned, so it must have its own copy of the
    // text.
    MHD_Response* reply = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr) return MHD_NO;
    MHD_add_response_header(reply, "Content-Type", "text/plain; charset=utf-8");
    if (close) MHD_add_response_header(reply, "Connection", "close");
    MHD_Result queued = MHD_queue_response(connection, status, reply);
    // Drops only this function's reference; a queued response keeps the library's own until it is
    // sent.
    MHD_destroy_response(reply);
    return queued;
  }

  MHD_Result Answer(MHD_Connection* connection, const char* method, std::string target,
                    std::string body) {
    std::optional<ServerRequest> request = MakeRequest(method, std::move(target));
    ServerResponse response;
    // The handler does not see a target that cannot be parsed.
    if (!request) {
      response.status = 400;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      response.body = std::string("bad request target");
    } else {
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request->headers);
      request->body = std::move(body);
      request->client_address = ClientAddress(connection);
      RunOrDie([&] { response = handler_(*request); });
    }
    // A copy, because Build turns it into 206 or 416 when a range applies.
    int status = response.status;
    // The library ends even a HEAD answer of unknown length with the chunked body's last chunk,
    // which the client would read as the start of the next answer: such a head goes alone, with
    // the length the body turns out to have.
    std::optional<uint64_t> head_length;
    if (std::string_view(method) == MHD_HTTP_METHOD_HEAD) {
      if (auto* stream = std::get_if<BodyStream>(&response.body)) {
        // Runs the whole stream just to count it, so such a HEAD costs the handler's stream as
        // much work as a GET.
        head_length = MeasureStream(*stream);
        // No head has been queued yet, so a failed stream ends the connection without an answer.
        if (!head_length) return MHD_NO;
        response.body = std::string();
      }
    }
    MHD_Response* reply = Build(response, request ? request->Header("range") : "", status);
    if (reply == nullptr) return MHD_NO;
    if (head_length) {
      // The library normally works out Content-Length itself; this option lets the measured length
      // stand although the body is empty.
      MHD_set_response_options(reply, MHD_RF_INSANITY_HEADER_CONTENT_LENGTH, MHD_RO_END);
      MHD_add_response_header(reply, "Content-Length", std::to_string(*head_length).c_str());
    }
    for (const auto& [name, value] : response.headers) {
      // The length comes from the body, or from the measurement above; a second value from the
      // handler could contradict it and blur where the answer ends.
      if (EqualsIgnoringAsciiCase(name, "content-length")) continue;
      MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), reply);
    MHD_destroy_response(reply);
    return queued;
  }

  // The library's response for the body, with `status` changed where a range is answered.
  static MHD_Response* Build(ServerResponse& response, std::string_view range, int& status) {
    if (auto* text = std::get_if<std::string>(&response.body)) {
      // Copied, because `response` is gone once Answer returns, while the sending may still lie
      // ahead.
      return MHD_create_response_from_buffer(text->size(), text->data(), MHD_RESPMEM_MUST_COPY);
    }
    if (auto* stream = std::get_if<BodyStream>(&response.body)) {
      // The stream moves to the heap because it must outlive `response`; FreeStream deletes it.
      // With an unknown size the library sends the body in chunks to an HTTP/1.1 client.
      return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadStream,
                                               new BodyStream(std::move(*stream)), &FreeStream);
    }
    if (auto* sized = std::get_if<SizedBodyStream>(&response.body)) {
      // The known size lets the library announce a Content-Length, so no measuring is needed for
      // HEAD.
      return MHD_create_response_from_callback(sized->size, kSizedStreamBlock, &ReadStream,
                                               new BodyStream(std::move(sized->read)), &FreeStream);
    }
    ServedFile& file = std::get<ServedFile>(response.body);
    uint64_t size = file.size();
    RangeChoice choice;
    // A range applies only to a plain 200; a file sent with another status goes out whole.
    if (status == 200 && !range.empty()) choice = ChooseRange(range, size);
    MHD_Response* reply = nullptr;
    switch (choice.answer) {
      case RangeChoice::Answer::kWhole:
        // Release() hands the descriptor to the library, which closes it along with the response.
        reply = MHD_create_response_from_fd_at_offset64(size, file.Release(), 0);
        break;
      case RangeChoice::Answer::kPartial: {
        reply =
            MHD_create_response_from_fd_at_offset64(choice.length, file.Release(), choice.offset);
        if (reply == nullptr) break;
        status = 206;
        // The last position is inclusive: offset 500 and length 100 of 2000 bytes give "bytes
        // 500-599/2000". The length is at least 1 here, so the subtraction cannot wrap.
        std::string content_range =
            fmt::format("bytes {}-{}/{}", choice.offset, choice.offset + choice.length - 1, size);
        MHD_add_response_header(reply, "Content-Range", content_range.c_str());
        break;
      }
      case RangeChoice::Answer::kUnsatisfiable: {
        // The file is not released in this case; its destructor closes the descriptor when
        // `response` goes.
        reply = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (reply == nullptr) break;
        status = 416;
        // Tells the client the real size, so that it can ask again for a range that exists.
        std::string content_range = fmt::format("bytes */{}", size);
        MHD_add_response_header(reply, "Content-Range", content_range.c_str());
        break;
      }
    }
    if (reply != nullptr) MHD_add_response_header(reply, "Accept-Ranges", "bytes");
    return reply;
  }

  Handler handler_;
  ServerOptions options_;
  // -1 once the socket has been given up.
  int listen_fd_;
  int port_;
  // Null before Start() and after Stop(), which is how Stop() tells that nothing is running.
  MHD_Daemon* daemon_ = nullptr;
  std::mutex stop_mutex_;
  // Guards `in_flight_` and `stopping_`.
  std::mutex flight_mutex_;
  std::condition_variable in_flight_changed_;
  int in_flight_ = 0;      // requests between their headers and their completion
  bool stopping_ = false;  // set by Stop(): requests from then on are refused

  std::mutex watch_mutex_;  // guards the three below
  std::condition_variable watch_changed_;
  std::unordered_map<MHD_Connection*, Watched> watched_;  // every open connection
  bool watch_stop_ = false;
  std::thread watchdog_;
};

Result<std::unique_ptr<Server>> Server::Listen(std::string_view host, int port, Handler handler,
                                               ServerOptions options) {
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port.
  // The name is used in error messages only.
  std::string name = host.find(':') == std::string_view::npos ? fmt::format("{}:{}", host, port)
                                                              : fmt::format("[{}]:{}", host, port);
  addrinfo hints{};
  // Only numeric addresses are accepted, so no name lookup takes place and a host such as
  // "localhost" fails.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  // Checked before getaddrinfo, so that `found` is not yet allocated on this way out.
  if (port < 0 || port > 65535) return Failf(ErrorKind::kNetwork, "listen {}: invalid port", name);
  if (int error = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found)) {
    return Failf(ErrorKind::kNetwork, "listen {}: {}", name, ::gai_strerror(error));
  }
  // Reusing the address lets a restarted server take its port while old connections linger; a
  // second listener on a port is still refused (no SO_REUSEPORT).
  const auto listening =
      tcp::ListeningSocket(found->ai_addr, found->ai_addrlen, {.reuse_address = true});
  ::freeaddrinfo(found);
  if (!listening) {
    return Failf(ErrorKind::kNetwork, "listen {}: {}", name, std::strerror(listening.error()));
  }
  const int fd = *listening;
  // From here `impl` owns the socket, so a failed Start() closes it when `impl` is destroyed. The
  // port is taken from the socket because asking for port 0 leaves the choice to the system.
  auto impl = std::make_unique<Impl>(std::move(handler), options, fd, tcp::BoundPort(fd));
  if (!impl->Start()) {
    return Failf(ErrorKind::kNetwork, "listen {}: the server could not start its threads", name);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The Impl destructor calls Stop() once more, which then finds no daemon and returns at once.
Server::~Server() { Stop(); }

int Server::port() const { return impl_->port(); }

void Server::Stop() { impl_->Stop(); }

}  // namespace platform::http
