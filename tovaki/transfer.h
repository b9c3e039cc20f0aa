// Device-to-device transfer of one finished download over one TCP connection: the sender offers
// the comic on a listener of a port the system picks and, when a receiver connects, streams the
// comic package to it as a gzip-compressed ustar stream; the receiver rebuilds the package as the
// ZIP "tmp.zip" in the scratch folder and imports it like any package file.
//
// The stream comes from the network, so the receiver bounds it: a sender that sends nothing for
// the stall limit, a stream larger than the size limit or than the scratch folder's free space,
// or one of more entries than any package holds, ends the reception with an error; "tmp.zip"
// never outlives the call. The entry names go only into that ZIP, which the import alone reads
// back, with the checks it applies to every package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::tcp {
class Connection;
class Listener;
}  // namespace platform::tcp

namespace tovaki {

class App;

// How the transfers bound what they wait for and what they take in.
struct TransferOptions {
  // How long a connection may wait for a byte to come (receiver) or to leave (sender), and for a
  // connection to be made.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // The most a received stream may put into "tmp.zip".
  uint64_t size_limit = uint64_t{8} << 30;
};

// The sender's two slots (the newest offer's listener and the last accepted connection), every
// offer whose handler runs, and the one reception. Thread-safe; destroying it closes every
// offer's listener and connection and waits for their handlers.
class Transfers {
 public:
  explicit Transfers(TransferOptions options);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  const TransferOptions& options() const { return options_; }

 private:
  friend platform::Result<std::string> exportComicUsingSocket(App& app, std::string_view comic_id);
  friend void exportComicUsingSocketExit(App& app);
  friend platform::Result<void> importComicDownloadUsingSocket(App& app, std::string_view address);
  struct Offer;

  // Makes `listener` the newest offer, closing the listener it replaces (whose handler, if still
  // waiting, then fails its accept), and runs `handler` for it on a thread of its own.
  void Start(std::shared_ptr<platform::tcp::Listener> listener,
             std::function<void(Offer&)> handler);
  // Puts an offer's accepted connection in the connection slot.
  void Accepted(Offer& offer, std::shared_ptr<platform::tcp::Connection> connection);

  const TransferOptions options_;
  std::mutex mutex_;  // guards the slots and `offers_`; held for no I/O
  std::shared_ptr<platform::tcp::Listener> listener_slot_;
  std::shared_ptr<platform::tcp::Connection> connection_slot_;
  std::vector<std::shared_ptr<Offer>> offers_;
  // Held for the whole of a reception: "tmp.zip" is one file.
  std::mutex reception_;
};

// Opens a listener on every local address, on a port the system picks, for `comic_id` (not
// looked up here) and returns the port as decimal text. Its handler, on a background thread,
// waits for one connection, streams the package and sends "导出成功" or, when accepting or
// gathering fails, "导出失败" (with the error as a diagnostic line). Fails with the listen error.
platform::Result<std::string> exportComicUsingSocket(App& app, std::string_view comic_id);

// Closes the offer's connection and listener, if any: a waiting handler fails its accept, a
// transferring one its next write. Never fails. Any thread.
void exportComicUsingSocketExit(App& app);

// Connects to `address` ("host:port"), receives the package into "tmp.zip" in the scratch folder
// (regular-file entries only) and imports it. Fails at once with "another transfer is being
// received" while one runs; otherwise with the connection's error (the stall included), "the
// sender closed the connection before sending anything", the stream's (platform::TarGzReader:
// a cut stream, a damaged gzip member, a bad tar checksum or size field), "the transfer passes its
// limit of <n> bytes", "the transfer passes the <n> bytes free in <folder>", "the transfer holds
// more than <n> entries", a file error or the import's. "tmp.zip" is gone afterwards in every case.
// The calling thread.
platform::Result<void> importComicDownloadUsingSocket(App& app, std::string_view address);

}  // namespace tovaki
