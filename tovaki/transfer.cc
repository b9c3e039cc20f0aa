#include "tovaki/transfer.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/archive/tar_gzip.h"
#include "platform/archive/zip_writer.h"
#include "platform/base/background.h"
#include "platform/net/tcp.h"
#include "tovaki/app.h"
#include "tovaki/cbz.h"
#include "tovaki/export_package.h"
#include "tovaki/import.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;

// More entries than any package holds: each costs the ZIP writer a record in memory.
constexpr uint64_t kMaxEntries = uint64_t{1} << 20;
// What an entry adds to the ZIP besides its content and twice its name: the local header, the
// data descriptor and the central record, rounded up.
constexpr uint64_t kZipEntryOverhead = 128;
constexpr size_t kCopyBuffer = 64 * 1024;

// Lets the tar writer write into a connection. It holds only a reference, so the connection must
// outlive it; HandleExportingConn keeps a shared pointer for that.
class ConnectionSink final : public platform::ByteSink {
 public:
  explicit ConnectionSink(platform::tcp::Connection& connection) : connection_(connection) {}
  Result<> Write(std::span<const uint8_t> bytes) override { return connection_.Write(bytes); }
  using ByteSink::Write;

 private:
  platform::tcp::Connection& connection_;
};

class ConnectionSource final : public platform::ByteSource {
 public:
  explicit ConnectionSource(platform::tcp::Connection& connection) : connection_(connection) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t count = TRY(connection_.Read(out));
    received_ += count;
    return count;
  }
  uint64_t received() const { return received_; }

 private:
  platform::tcp::Connection& connection_;
  uint64_t received_ = 0;
};

// Removes the file at `path` when it goes, whatever became of it.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
  // The result is ignored because the file may never have been created.
  ~RemovedAtEnd() { ::unlink(path_.c_str()); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::string path_;
};

// f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000 blocks of 4096
// bytes give 4,096,000. The cast comes first so that the product is computed in 64 bits.
Result<uint64_t> FreeBytes(const std::string& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) {
    return platform::Failf(ErrorKind::kIo, "statvfs {}: {}", folder,
                           std::generic_category().message(errno));
  }
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// The handler of one offer: one connection, the package streamed into it, the outcome as an
// event.
void HandleExportingConn(
    App& app, platform::tcp::Listener& listener, const std::string& comic_id,
    const std::function<void(std::shared_ptr<platform::tcp::Connection>)>& accepted) {
  auto connection = listener.Accept(app.transfers().options().stall_limit);
  if (!connection) {
    onEvent(app, "EXPORT", "导出失败");
    ExportDiagnostic(connection.error().message);
    listener.Shutdown();
    return;
  }
  std::shared_ptr<platform::tcp::Connection> shared = std::move(*connection);
  // The connection is registered before anything is sent, so that an exit request or the
  // destructor can shut it down during the transfer.
  accepted(shared);
  ConnectionSink sink(*shared);
  // The lambda gives TRY a place to return to: after any error the code below still sends the
  // event and shuts both sockets down.
  auto gathered = [&]() -> Result<void> {
    auto tar = TRY(platform::TarGzWriter::Open(sink));
    auto result = exportComicDownloadFetch(
        app, comic_id,
        [&tar](const std::string& name, int64_t size) { return tar->Begin(name, size); });
    // Ends the stream unless an entry is left short: the receiver then sees a stream cut
    // inside that entry, never one padded out.
    auto closed = tar->Close();
    // The first error wins; the result of Close counts only when the gathering succeeded.
    if (result) result = closed;
    return result;
  }();
  onEvent(app, "EXPORT", gathered ? "导出成功" : "导出失败");
  if (!gathered) ExportDiagnostic(gathered.error().message);
  shared->Shutdown();
  listener.Shutdown();
}

}  // namespace

// One export under way, owned by both the list and its thread, so it lives until both let go.
// `connection` is read and written under the mutex of Transfers.
struct Transfers::Offer {
  std::shared_ptr<platform::tcp::Listener> listener;
  std::shared_ptr<platform::tcp::Connection> connection;  // once accepted
  std::thread thread;
  // Set by the thread as its last step, without the mutex, and read by Start; hence atomic.
  std::atomic<bool> ended{false};
};

Transfers::Transfers(TransferOptions options) : options_(options) {}

Transfers::~Transfers() {
  std::vector<std::shared_ptr<Offer>> offers;
  {
    std::lock_guard lock(mutex_);
    offers.swap(offers_);
    for (const auto& offer : offers) {
      offer->listener->Shutdown();
      if (offer->connection) offer->connection->Shutdown();
    }
  }
  // Joined without the mutex: a handler may be waiting for it in Accepted, and joining while
  // holding it would deadlock.
  for (const auto& offer : offers) offer->thread.join();
}

void Transfers::Start(std::shared_ptr<platform::tcp::Listener> listener,
                      std::function<void(Offer&)> handler) {
  auto offer = std::make_shared<Offer>();
  offer->listener = std::move(listener);
  std::vector<std::shared_ptr<Offer>> ended;
  std::shared_ptr<platform::tcp::Listener> replaced;
  {
    std::lock_guard lock(mutex_);
    // Moves the running offers to the front. With A ended and B running, B stays in the list and A
    // is joined below, so finished threads do not pile up.
    auto still = std::partition(offers_.begin(), offers_.end(),
                                [](const auto& running) { return !running->ended.load(); });
    ended.assign(still, offers_.end());
    offers_.erase(still, offers_.end());
    replaced = std::exchange(listener_slot_, offer->listener);
    // The thread starts under the mutex, so its call of Accepted cannot get through before the
    // offer is in the list. The lambda's copy of `offer` keeps it alive while the handler runs.
    offer->thread = std::thread([offer, handler = std::move(handler)] {
      platform::RunOrDie([&] { handler(*offer); });
      offer->ended.store(true);
    });
    offers_.push_back(offer);
  }
  // A new offer ends the wait of the one before it. A connection that one has already accepted is
  // not shut down here.
  if (replaced) replaced->Shutdown();
  for (const auto& done : ended) done->thread.join();
}

// The offer's pointer serves the destructor, which ends every offer; the slot serves
// exportComicUsingSocketExit, which ends the latest.
void Transfers::Accepted(Offer& offer, std::shared_ptr<platform::tcp::Connection> connection) {
  std::lock_guard lock(mutex_);
  offer.connection = connection;
  connection_slot_ = std::move(connection);
}

Result<std::string> exportComicUsingSocket(App& app, std::string_view comic_id) {
  // Port 0 lets the system pick a free port, which is then the result.
  std::shared_ptr<platform::tcp::Listener> listener = TRY(platform::tcp::Listener::Listen(0));
  int port = listener->port();
  Transfers& transfers = app.transfers();
  // The raw listener pointer stays good because the offer owns the listener and outlives the
  // handler. The id is copied, since the thread can outlast the text behind `comic_id`.
  transfers.Start(listener, [&app, &transfers, listener = listener.get(),
                             id = std::string(comic_id)](Transfers::Offer& offer) {
    HandleExportingConn(app, *listener, id,
                        [&](auto connection) { transfers.Accepted(offer, std::move(connection)); });
  });
  return std::to_string(port);
}

// Copies the pointers under the mutex and shuts the sockets down after releasing it. The slots are
// not cleared, so a repeated call meets the same sockets again.
void exportComicUsingSocketExit(App& app) {
  Transfers& transfers = app.transfers();
  std::shared_ptr<platform::tcp::Listener> listener;
  std::shared_ptr<platform::tcp::Connection> connection;
  {
    std::lock_guard lock(transfers.mutex_);
    listener = transfers.listener_slot_;
    connection = transfers.connection_slot_;
  }
  if (connection) connection->Shutdown();
  if (listener) listener->Shutdown();
}

Result<void> importComicDownloadUsingSocket(App& app, std::string_view address) {
  Transfers& transfers = app.transfers();
  std::unique_lock reception(transfers.reception_, std::try_to_lock);
  if (!reception.owns_lock()) {
    return platform::Fail(ErrorKind::kExists, "another transfer is being received");
  }
  const TransferOptions& options = transfers.options();
  auto connection = TRY(platform::tcp::Connection::Dial(address, options.stall_limit));
  ConnectionSource source(*connection);
  auto opened = platform::TarGzReader::Open(source);
  if (!opened && source.received() == 0 && opened.error().kind == ErrorKind::kInvalidInput) {
    return platform::Fail(ErrorKind::kInvalidInput,
                          "the sender closed the connection before sending anything");
  }
  auto tar = TRY(std::move(opened));

  const std::string& folder = app.folders().tmp;
  const std::string path = folder + "/tmp.zip";
  RemovedAtEnd removed(path);
  const uint64_t free = TRY(FreeBytes(folder));
  const bool disk_bound = free < options.size_limit;
  const uint64_t limit = std::min(free, options.size_limit);
  auto passed = [&] {
    return disk_bound
               ? platform::Failf(ErrorKind::kInvalidInput,
                                 "the transfer passes the {} bytes free in {}", limit, folder)
               : platform::Failf(ErrorKind::kInvalidInput,
                                 "the transfer passes its limit of {} bytes", limit);
  };
  {
    platform::FileSink file = TRY(platform::FileSink::Create(path));
    platform::ZipWriter zip(file);
    uint64_t total = 0;
    uint64_t entries = 0;
    std::vector<uint8_t> buffer(kCopyBuffer);
    while (auto header = TRY(tar->Next())) {
      if (header->type != platform::TarEntryType::kRegularFile) continue;
      if (++entries > kMaxEntries) {
        return platform::Failf(ErrorKind::kInvalidInput, "the transfer holds more than {} entries",
                               kMaxEntries);
      }
      total += kZipEntryOverhead + 2 * header->name.size();
      if (total > limit) return passed();
      platform::ByteSink* entry =
          TRY(zip.Begin(header->name, PackageEntryCompression(header->name)));
      while (size_t got = TRY(tar->content().Read(buffer))) {
        total += got;
        if (total > limit) return passed();
        TRY(entry->Write(std::span(buffer.data(), got)));
      }
    }
    TRY(zip.Close());
    TRY(file.Close());
  }
  connection->Shutdown();
  return importComicDownload(app, path);
}

}  // namespace tovaki
