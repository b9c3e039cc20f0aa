// A WebDAV client for single files below a collection: read, write (creating the missing parent
// collections) and delete, over HTTP or HTTPS as the root address says.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::webdav {

// The failure of an operation. `status` is the HTTP status of the answer that failed it, or 0
// when no answer came (transport failure, a path refused before anything was sent). TRY in a
// function that returns Result<T> passes its kind and message on as a plain Error.
struct Failure : Error {
  int status = 0;
};

template <typename T = void>
using Outcome = Result<T, Failure>;

// Where the files are and who reads them.
struct Account {
  // "http://" or "https://" address of the collection, already escaped as a URL; a final "/"
  // is optional.
  std::string root;
  // Offered only to the server's challenge, in its scheme (Basic or Digest): a password never
  // leaves before the server asks for it.
  std::string username;
  std::string password;
};

struct Options {
  std::chrono::milliseconds connect_limit{30'000};
  // A transfer that moves nothing for this long fails (a stalled server).
  std::chrono::seconds stall_limit{60};
  // Get refuses a longer file, reading no more of it than this.
  size_t max_file_size = size_t{64} << 20;
};

// A client of one account. Copies share their connections; thread-safe.
//
// A file path is relative to the root: segments separated by "/", each percent-escaped on the
// way out; leading, trailing and doubled "/" are ignored. A path with no segment or with a "."
// or ".." segment fails with "webdav: bad file path: <path>" (kInvalidInput, status 0) before
// anything is sent. Errors of an answer read "webdav: <METHOD> <path>: <status> <reason>"
// ("webdav: PUT a/h.json: 403 Forbidden"), of kind kNotFound for 404 and kService otherwise;
// transport failures read "webdav: <METHOD> <path>: <transport error>", of kind kNetwork.
class Client {
 public:
  // Fails with "webdav: the root address is not an http:// or https:// URL" (kInvalidInput).
  static Result<Client> Create(Account account, Options options = {});

  // The file's bytes; success is status 200 only. A missing file fails with kind kNotFound and
  // status 404; a file longer than `max_file_size` with "webdav: GET <path>: answer larger than
  // <N> bytes" (kService, status 0).
  Outcome<std::string> Get(std::string_view path) const;

  // Writes the file whole (200, 201 and 204 are success). When the server answers 404 or 409
  // (a missing parent collection), creates the parent collections with MKCOL one level at a
  // time from the root down and repeats the PUT once; a MKCOL that fails with another status
  // than 405 (there already) is the result. A server's refusal to replace a file is the result.
  Outcome<> Put(std::string_view path, std::string_view bytes) const;

  // Replaces the file whole without ever removing it before the new bytes are safe on the
  // server: Puts them to a temporary sibling ".<name>.tovaki-<16 hex digits>", then MOVEs that
  // over the file with "Overwrite: T". Only when the server refuses the move (405, 409 or 412)
  // is the file deleted and the temporary one moved (or, refused again, written) to its name;
  // the new bytes stay under the temporary name meanwhile and after a failure there. Any other
  // failure leaves the old file as it was and removes the temporary one. Errors name `path`:
  // "webdav: MOVE h.json: 500 Internal Server Error".
  Outcome<> Replace(std::string_view path, std::string_view bytes) const;

  // Deletes the file; 200, 204 and 404 (nothing to delete) are success.
  Outcome<> Delete(std::string_view path) const;

  // The absolute address of `path`, or the bad-path failure described above.
  Outcome<std::string> Address(std::string_view path) const;

  // What copies share: the connections and the account (opaque).
  struct State;

 private:
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

// The text of an HTTP status with its standard reason phrase ("404 Not Found"); the number alone
// for a status without one.
std::string StatusText(int status);

}  // namespace platform::webdav
