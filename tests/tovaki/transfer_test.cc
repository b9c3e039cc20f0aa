// Device-to-device transfer between two contexts over 127.0.0.1: the sender is the fixture's
// context, the receiver one of its own over a second data folder. Streams that no sender of ours
// would send come from a listener of the test's own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/net/tcp.h"
#include "tests/support/wait.h"
#include "tests/tovaki/export_support.h"
#include "tovaki/app.h"
#include "tovaki/tovaki.h"

namespace tovaki::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Short enough that the test of a silent sender ends soon. The expected error there spells it out
// as "0.3 s", and the same test takes it as the upper bound for a refusal, so a change here has to
// be carried to both.
constexpr auto kStall = 300ms;

// Starts from the common test options and changes just the two transfer limits. Without an
// argument the size limit stays at the default of TransferOptions, so tests that don't care about
// size run under the ordinary one.
AppOptions ReceiverOptions(uint64_t size_limit = TransferOptions{}.size_limit) {
  AppOptions options = TestAppOptions();
  options.transfer.stall_limit = kStall;
  options.transfer.size_limit = size_limit;
  return options;
}

// Every file under `folder` with its bytes, by relative path.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  std::error_code error;
  // The error_code overloads turn a missing folder into an empty map instead of an exception, and
  // increment(error) does the same for a failure in the middle of the walk.
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) {
      // Paths are made relative so that trees below two different data folders compare equal when
      // names and bytes agree.
      files[std::filesystem::relative(it->path(), folder).string()] =
          ReadFileBytes(it->path().string());
    }
  }
  return files;
}

// A sender of the test's own: accepts one connection, writes `bytes`, then, when `hold`, waits
// until released before it closes.
class FakeSender {
 public:
  // Port 0 lets the system choose a free port, and address() reads back which one. Listening
  // starts before the thread does, so the address is good as soon as the constructor returns.
  explicit FakeSender(std::vector<uint8_t> bytes, bool hold = false)
      : listener_(std::move(*platform::tcp::Listener::Listen(0))) {
    // The thread starts in the constructor's body, when the listener, flag and latch it uses
    // through `this` exist. The bytes are moved into the lambda because the parameter is gone once
    // the constructor returns.
    thread_ = std::thread([this, bytes = std::move(bytes), hold] {
      // Besides the ten seconds, the destructor's Shutdown of the listener can end this wait,
      // which is how a sender nobody dialled comes to its end.
      auto connection = listener_->Accept(10s);
      if (!connection) return;
      // Set before the write, so a test can see that the receiver has arrived even while the bytes
      // are still going out. The result of the write is dropped because a receiver may hang up
      // early on a stream it rejects.
      accepted_.store(true);
      (void)(*connection)->Write(bytes);
      if (hold) released_.Wait();
      (*connection)->Shutdown();
    });
  }
  // The order matters: Release frees a thread that is holding its connection, Shutdown frees one
  // still waiting in Accept, and then join can return. A std::thread destroyed without being
  // joined would end the program.
  ~FakeSender() {
    Release();
    listener_->Shutdown();
    thread_.join();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", listener_->port()); }
  bool accepted() const { return accepted_.load(); }
  void Release() { released_.Release(); }

 private:
  std::unique_ptr<platform::tcp::Listener> listener_;
  std::atomic<bool> accepted_{false};
  Latch released_;
  std::thread thread_;
};

class TransferTest : public ExportTest {
 protected:
  // Returns the loopback address to dial. The method answers with the port alone and doesn't wait
  // for a receiver; a comic that cannot be sent still gets a port, and its failure shows later in
  // the stream and in the events.
  std::string Offer(const std::string& id) {
    std::string port = Call("exportComicUsingSocket", id);
    EXPECT_THAT(port, MatchesRegex("[0-9]+"));
    return "127.0.0.1:" + port;
  }

  // The receiver's answer to a reception from `address`.
  std::string Receive(ScratchApp& receiver, const std::string& address) {
    // Folds both outcomes into one string so that a test compares a single value: a success gives
    // the method's answer, which is "" here, and a failure gives "ERROR: " and the message. The
    // call returns when the reception is over.
    auto result = FlatInvoke(receiver.app(), "importComicDownloadUsingSocket", address);
    return result ? *result : "ERROR: " + result.error().message;
  }

  // Waits until the sender has sent the event `content` `times` times.
  void AwaitEvent(const std::string& content, int times = 1) {
    // Polls because the sender's event may come after the receiver's call has returned. The count
    // covers the events recorded so far, so a test that expects the same content again passes the
    // total, as in 2 for a second failure, or clears the events first.
    EXPECT_TRUE(WaitUntil([&] { return CountEvents(content) >= times; })) << "no " << content;
  }

  int CountEvents(const std::string& content) {
    auto events = EventContents();
    // Compares the whole text, so progress lines such as "EXPORT 正在导出 EP:1 PIC:1" don't count
    // towards a final event.
    return static_cast<int>(std::count(events.begin(), events.end(), "EXPORT " + content));
  }

  // All the bytes one connection to an offer at `address` receives.
  static std::vector<uint8_t> RawStream(const std::string& address) {
    // Dialling uses up the offer, since one offer serves one connection. A test that wants the
    // bytes and also a reception needs a second offer or a FakeSender that replays them.
    auto connection = platform::tcp::Connection::Dial(address, 10s);
    EXPECT_TRUE(connection) << connection.error().message;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(65536);
    while (true) {
      auto got = (*connection)->Read(buffer);
      EXPECT_TRUE(got) << got.error().message;
      // A read of zero bytes is the sender's close and the normal end. An error has to leave the
      // loop as well, and what came before it is returned.
      if (!got || *got == 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + *got);
    }
    return bytes;
  }

  // Nothing of the comic and no "tmp.zip" on the receiver.
  static void ExpectNothingReceived(ScratchApp& receiver, const std::string& what) {
    EXPECT_THAT(Listing(receiver.data_folder() + "/tmp"), IsEmpty()) << what;
    EXPECT_THAT(Listing(receiver.data_folder() + "/download"), IsEmpty()) << what;
    SqliteFile library(receiver.databases() + "/comic_center.db");
    // Folders alone would not show a library row written before its files, so the table is counted
    // too. The count comes back as text, hence "0" in quotes.
    EXPECT_EQ(library.One("SELECT count(*) FROM comic_downloads"), "0") << what;
  }

  ScratchApp receiver_{ReceiverOptions(), "_receiver"};
};

TEST_F(TransferTest, AReceiverInASecondDataFolderImportsWhatTheSenderOffers) {
  // Two episodes, the first with two pictures and the second with one. That gives the three
  // progress events below: EP:1 PIC:1, EP:1 PIC:2 and EP:2 PIC:1.
  Seed("c1", {2, 1});
  std::string address = Offer("c1");
  ASSERT_EQ(Receive(receiver_, address), "");
  AwaitEvent("导出成功");
  EXPECT_THAT(EventContents(),
              ElementsAre("EXPORT 正在导出 EP:1 PIC:1", "EXPORT 正在导出 EP:1 PIC:2",
                          "EXPORT 正在导出 EP:2 PIC:1", "EXPORT 导出成功"));
  EXPECT_EQ(Tree(receiver_.data_folder() + "/download"), Tree(DownloadFolder()));
  SqliteFile received(receiver_.databases() + "/comic_center.db");
  for (const std::string query :
       {"SELECT group_concat(title || download_finished || tags) FROM comic_downloads",
        "SELECT group_concat(id || ep_order || title) FROM comic_download_eps",
        "SELECT group_concat(id || local_path || file_size) FROM comic_download_pictures",
        "SELECT group_concat(id || title) FROM comic_views"}) {
    // The same query runs on both databases, except for comic_views, where the receiver's row is
    // compared with a literal: id "c1" joined to title "Comic c1" gives "c1Comic c1".
    EXPECT_EQ(received.One(query), query.ends_with("comic_views") ? "c1Comic c1" : One(query))
        << query;
  }
  EXPECT_THAT(Listing(receiver_.data_folder() + "/tmp"), IsEmpty());
  // One offer, one connection.
  EXPECT_EQ(Receive(receiver_, address), "ERROR: dial " + address + ": Connection refused");
  EXPECT_THAT(Listing(receiver_.data_folder() + "/tmp"), IsEmpty());
}

TEST_F(TransferTest, TheStreamIsOneGzipMemberOfUstarEntriesWithZeroedOwnersAndTimes) {
  SeededComic seeded = Seed("c1", {2});
  std::vector<uint8_t> stream = RawStream(Offer("c1"));
  AwaitEvent("导出成功");
  // A gzip header has ten fixed bytes. The next lines index into them, so a shorter stream must
  // stop the test here.
  ASSERT_GE(stream.size(), 10u);
  // Byte 3 holds the flags, and zero means that no optional field follows, the file name among
  // them. Bytes 4 to 7 are the time; their OR is zero just when the four are zero.
  EXPECT_EQ(stream[3], 0) << "no file name";
  EXPECT_EQ(stream[4] | stream[5] | stream[6] | stream[7], 0) << "modification time 0";
  WriteFileBytes(target_.Join("s.tgz"), stream);
  // TZ=UTC makes tar print time 0 as 1970-01-01 00:00:00 on a machine in whatever zone, and tr
  // squeezes the column padding to single spaces so that lines can be compared as text.
  ToolRun listing = RunTool({"sh", "-c", "gzip -dc \"$1\" | TZ=UTC tar -tv --full-time | tr -s ' '",
                             "sh", target_.Join("s.tgz")});
  ASSERT_EQ(listing.exit_status, 0) << listing.output;
  auto line = [](const std::string& name, size_t size) {
    // Ten dashes are a regular file with mode 0, and 0/0 are the numeric owner and group. The size
    // is printed before the name, the reverse of the lambda's parameters.
    return fmt::format("---------- 0/0 {} 1970-01-01 00:00:00 {}\n", size, name);
  };
  std::string expected = line("pictures/0001_0001", seeded.files["c1/1/1"].size()) +
                         line("pictures/0001_0002", seeded.files["c1/1/2"].size()) +
                         line("logo", seeded.logo.size());
  EXPECT_TRUE(listing.output.starts_with(expected)) << listing.output;
  // The sizes of these two aren't known from the seed, so a pattern stands in for them.
  // MatchesRegex has to match the whole text, which makes data.js and index.html the last two
  // entries, in that order.
  EXPECT_THAT(listing.output, MatchesRegex("(.|\n)*---------- 0/0 [0-9]+ 1970-01-01 00:00:00 "
                                           "data.js\n---------- 0/0 [0-9]+ 1970-01-01 00:00:00 "
                                           "index.html\n"));
  ToolRun unpacked = RunTool({"tar", "-xzf", target_.Join("s.tgz"), "-C", target_.path()});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.output;
  // The entry was packed with mode 0, so the unpacked file has no read permission until it is
  // given one here.
  std::filesystem::permissions(target_.Join("data.js"), std::filesystem::perms::owner_read);
  EXPECT_TRUE(Text(ReadFileBytes(target_.Join("data.js"))).starts_with("data = {\"id\":\"c1\""));
  std::filesystem::permissions(target_.Join("pictures"), std::filesystem::perms::owner_all);
}

TEST_F(TransferTest, CancellingOrReplacingAnOfferFailsItsHandler) {
  Seed("c1", {1});
  std::string first = Offer("c1");
  std::string second = Offer("c1");
  // Nobody has connected yet: the second offer alone ends the first, whose handler reports the
  // failure.
  AwaitEvent("导出失败");
  EXPECT_EQ(Receive(receiver_, first), "ERROR: dial " + first + ": Connection refused");
  EXPECT_EQ(Call("exportComicUsingSocketExit", ""), "");
  // Two in total: one from the replaced offer and one from this cancellation.
  AwaitEvent("导出失败", 2);
  EXPECT_EQ(Receive(receiver_, second), "ERROR: dial " + second + ": Connection refused");
  EXPECT_EQ(Call("exportComicUsingSocketExit", ""), "") << "twice changes nothing";
  EXPECT_EQ(CountEvents("导出成功"), 0);
  ExpectNothingReceived(receiver_, "cancelled");
  // A later offer works as the first did.
  EXPECT_EQ(Receive(receiver_, Offer("c1")), "");
  AwaitEvent("导出成功");
}

TEST_F(TransferTest, OfferingWhatIsNotAFinishedDownloadFailsBothSides) {
  Seed("u1", {1}, /*finished=*/false);
  for (const std::string id : {"missing", "u1"}) {
    // Both rounds await the same content, so without clearing, the second would be satisfied by
    // the event of the first.
    ClearEvents();
    // The receiver isn't told why the sender gave up. It finds that the transfer holds no data.js,
    // and that is the error it gives for an unknown comic and an unfinished one alike.
    EXPECT_EQ(Receive(receiver_, Offer(id)), "ERROR: zip entry \"data.js\" not found") << id;
    AwaitEvent("导出失败");
    ExpectNothingReceived(receiver_, id);
  }
  // A picture file gone after its entry began: the stream is cut inside that entry (here before
  // the compressor let out its first bytes).
  Seed("m1", {2});
  std::filesystem::remove(DownloadFolder() + "/m1/1/2");
  ClearEvents();
  EXPECT_EQ(Receive(receiver_, Offer("m1")),
            "ERROR: the sender closed the connection before sending anything");
  AwaitEvent("导出失败");
  ExpectNothingReceived(receiver_, "m1");
}

TEST_F(TransferTest, ASecondReceptionFailsAtOnceAndAStalledSenderEndsTheFirst) {
  Seed("c1", {2});
  std::vector<uint8_t> stream = RawStream(Offer("c1"));
  // Half the stream followed by silence on an open connection. Without the hold the sender would
  // close, and the receiver would see a cut stream instead of a stall.
  FakeSender stalled({stream.begin(), stream.begin() + stream.size() / 2}, /*hold=*/true);
  // Receive blocks, so it runs on a thread of its own. The future is declared after `stalled`; if
  // the next assertion returns early, the future's destructor waits for the reception while the
  // sender still exists.
  auto first =
      std::async(std::launch::async, [&] { return Receive(receiver_, stalled.address()); });
  ASSERT_TRUE(WaitUntil([&] { return stalled.accepted(); }))
      << "the receiver never reached the stalled sender";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(receiver_, Offer("c1")), "ERROR: another transfer is being received");
  // Staying below the stall limit shows that the refusal did not wait for the first reception to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStall);
  EXPECT_EQ(first.get(), "ERROR: read: nothing came for 0.3 s");
  ExpectNothingReceived(receiver_, "stalled");
  // The reception is free again: the offer refused above is still waiting.
  EXPECT_EQ(Call("exportComicUsingSocketExit", ""), "");
}

TEST_F(TransferTest, AStreamPastTheSizeLimitFailsAndLeavesNothing) {
  // Twenty pictures carry the stream past 8000 bytes yet leave it under the 1048576 of the second
  // receiver, so one comic serves both sides of the limit.
  Seed("c1", {20});
  ScratchApp small(ReceiverOptions(8000), "_small");
  EXPECT_EQ(Receive(small, Offer("c1")), "ERROR: the transfer passes its limit of 8000 bytes");
  ExpectNothingReceived(small, "oversize");
  // Within the limit, the same comic comes.
  ScratchApp enough(ReceiverOptions(1 << 20), "_enough");
  EXPECT_EQ(Receive(enough, Offer("c1")), "");
  EXPECT_EQ(Tree(enough.data_folder() + "/download"), Tree(DownloadFolder()));
}

TEST_F(TransferTest, ForeignStreamsBringOnlyTheirRegularFiles) {
  Seed("c1", {2});
  std::string zip =
      Call("exportComicDownload",
           nlohmann::json{{"comicId", "c1"}, {"dir", target_.path()}, {"name", "p"}}.dump());
  std::string unpacked = target_.Join("unpacked");
  ASSERT_EQ(RunTool({"unzip", "-q", zip, "-d", unpacked}).exit_status, 0);
  std::filesystem::create_directories(unpacked + "/extra/deeper");
  std::filesystem::create_symlink("/etc/passwd", unpacked + "/link");
  // The system's tar adds what our sender leaves out: folder entries, a symbolic link, real modes,
  // owners and times. "extra" and "link" are named first, so the reader meets them before the
  // entries it wants.
  ToolRun packed = RunTool({"tar", "-czf", target_.Join("foreign.tgz"), "-C", unpacked, "extra",
                            "link", "pictures", "logo", "data.js", "index.html"});
  ASSERT_EQ(packed.exit_status, 0) << packed.output;
  FakeSender sender(ReadFileBytes(target_.Join("foreign.tgz")));
  EXPECT_EQ(Receive(receiver_, sender.address()), "");
  EXPECT_EQ(Tree(receiver_.data_folder() + "/download"), Tree(DownloadFolder()));
  EXPECT_THAT(Listing(receiver_.data_folder() + "/tmp"), IsEmpty());
}

TEST_F(TransferTest, StreamsCutAnywhereOrForeignImportNothing) {
  Seed("c1", {3});
  std::vector<uint8_t> stream = RawStream(Offer("c1"));
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;  // a regular expression
  };
  std::vector<Case> cases;
  // Five bytes end inside the ten-byte gzip header, and the other cuts fall further in, up to 200
  // bytes before the end. The stream must be longer than 600 bytes for these ranges to be valid.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{600}, stream.size() / 3, stream.size() / 2,
                     stream.size() - 200}) {
    // Which error a cut gives depends on where it falls in the compressed data, so a non-empty
    // message is enough here.
    cases.push_back({fmt::format("cut at {}", cut), {stream.begin(), stream.begin() + cut}, ".+"});
  }
  cases.push_back({"not gzip", std::vector<uint8_t>(4096, 'x'), "not a gzip stream"});
  for (const auto& c : cases) {
    FakeSender sender(c.bytes);
    EXPECT_THAT(Receive(receiver_, sender.address()), MatchesRegex("ERROR: " + c.error)) << c.what;
    ExpectNothingReceived(receiver_, c.what);
  }
  EXPECT_THAT(Receive(receiver_, "127.0.0.1"), "ERROR: dial 127.0.0.1: missing port");
}

// `tar` with the checksum of its header at `at` made right again.
void Rechecksum(std::vector<uint8_t>& tar, size_t at) {
  // The checksum of a tar header is taken with its own eight bytes, at offset 148, counted as
  // spaces, so they are blanked before the sum.
  std::fill_n(tar.begin() + static_cast<ptrdiff_t>(at + 148), 8, ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += tar[at + i];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
  // NUL goes to offset 154, and 155 keeps its space.
  std::string field = fmt::format("{:06o}", sum);
  std::copy(field.begin(), field.end(), tar.begin() + static_cast<ptrdiff_t>(at + 148));
  tar[at + 154] = '\0';
}

TEST_F(TransferTest, EachFaultOfAStreamIsToldAsWhatItIs) {
  Seed("c1", {3});
  const std::vector<uint8_t> stream = RawStream(Offer("c1"));
  const std::string gz = target_.Join("s.gz");
  WriteFileBytes(gz, stream);
  ASSERT_EQ(RunTool({"sh", "-c", "gzip -dc \"$0\" > \"$0.tar\"", gz}).exit_status, 0);
  const std::vector<uint8_t> tar = ReadFileBytes(gz + ".tar");
  // Overwrites both files of the pair on disk, which is why `stream` and `tar` were read into
  // memory first. With -n gzip stores neither name nor time.
  const auto gzipped = [&](const std::vector<uint8_t>& bytes) {
    WriteFileBytes(gz + ".tar", bytes);
    EXPECT_EQ(RunTool({"sh", "-c", "gzip -nc \"$0.tar\" > \"$0\"", gz}).exit_status, 0);
    return ReadFileBytes(gz);
  };
  std::vector<uint8_t> bad_sum = tar;
  // Changes the first letter of the first entry's name and leaves the checksum as it was, so the
  // sum no longer fits.
  bad_sum[0] ^= 1;
  std::vector<uint8_t> bad_size = tar;
  // The size field starts at offset 124, and 'z' is no octal digit. The checksum is made right
  // again, as otherwise that fault would be reported before the size was looked at.
  bad_size[124 + 5] = 'z';
  Rechecksum(bad_size, 0);
  std::vector<uint8_t> bad_crc = stream;
  // The trailer is four bytes of CRC and then four of length. The sixth byte from the end lies in
  // the CRC, so the data inflates fully and fails at the check.
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut before its trailer",
       {stream.begin(), stream.end() - 4},
       "the stream ends before its gzip trailer"},
      {"cut inside an entry",
       {stream.begin(), stream.begin() + stream.size() / 2},
       "the stream ends before its gzip trailer"},
      {"a peer gone before its first byte",
       {},
       "the sender closed the connection before sending anything"},
      {"a damaged trailer", bad_crc, "damaged gzip stream: incorrect data check"},
      {"a bad tar checksum", gzipped(bad_sum), "tar header at byte 0: bad checksum"},
      {"a bad size field", gzipped(bad_size), "tar header at byte 0: bad size field"},
      {"not gzip", std::vector<uint8_t>(4096, 'x'), "not a gzip stream"},
  };
  for (const auto& c : cases) {
    FakeSender sender(c.bytes);
    EXPECT_EQ(Receive(receiver_, sender.address()), "ERROR: " + c.error) << c.what;
    ExpectNothingReceived(receiver_, c.what);
  }
  // The stream mended again imports.
  FakeSender intact(gzipped(tar));
  EXPECT_EQ(Receive(receiver_, intact.address()), "");
}

}  // namespace
}  // namespace tovaki::testing
