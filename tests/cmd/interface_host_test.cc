// The program's command line and its browser interface, run as a person runs them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

namespace tovaki_test {
namespace {

// The TCP ports the process `pid` listens on, from its descriptors and the kernel's socket tables.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can close between the listing and this read. With the error code passed in, the
    // read then gives an empty path, which fails the prefix test below, instead of throwing.
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The prefix "socket:[" is 8 characters and the closing bracket is one more, so
    // "socket:[12345]", 14 characters long, gives substr(8, 5), which is "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // The process may lack IPv6 listeners or have only those, so both tables are read and their
    // ports merged into one set.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Only `local`, `state` and `inode` are used, but the columns between them must be read to
      // reach the inode. The two queue sizes are joined by a colon and so come out as one token,
      // as do the two timer values.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is a listening socket. The tables also list sockets of other processes, so the
      // inode must be among those found above.
      if (state == "0A" && inodes.contains(inode)) {
        // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// Runs tovaki-call as a process of its own against the installation's socket and returns its exit
// status, so the tests see exactly what it prints and how it ends.
int Call(const Installation& installation, const std::string& method, std::string* out,
         std::string* err) {
  return RunCommand({(installation.bin() / "tovaki-call").string(), "--socket",
                     installation.socket().string(), method},
                    out, err);
}

TEST(InterfaceHostTest, HelpVersionAndMisuseTouchNothing) {
  Installation installation;
  // The data folder goes before the first run, so finding it afterwards means that a run created
  // it.
  std::filesystem::remove_all(installation.data());
  const std::string program = (installation.bin() / "tovaki").string();
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> out_has;
    std::string err;
  };
  // Expected output is given as pieces to be found, expected errors as the whole text. The row
  // with two valid options expects a refusal that names the first one: each is accepted only
  // alone.
  const std::vector<Row> rows = {
      {{"--help"},
       0,
       {installation.data().string(), "http://127.0.0.1:<port>/", "interface_port",
        "interface_open", installation.socket().string(), "tovaki-call interfaceAddress"},
       ""},
      {{"-h"}, 0, {"interface_port"}, ""},
      {{"--version"}, 0, {"tovaki 0.1\n"}, ""},
      {{"--verbose"},
       2,
       {},
       "tovaki: unexpected argument --verbose\nUsage: tovaki [--help | --version]\n"},
      {{"--help", "--version"},
       2,
       {},
       "tovaki: unexpected argument --help\nUsage: tovaki [--help | --version]\n"},
      {{"data"}, 2, {}, "tovaki: unexpected argument data\nUsage: tovaki [--help | --version]\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    std::string out, err;
    EXPECT_EQ(RunCommand(argv, &out, &err), row.status) << row.arguments.front();
    for (const std::string& piece : row.out_has) {
      EXPECT_NE(out.find(piece), std::string::npos)
          << row.arguments.front() << ": " << piece << "\n"
          << out;
    }
    // An empty `out_has` makes the loop above check nothing, so the misuse rows need this check
    // that standard output stayed empty.
    if (row.status != 0) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, row.err) << row.arguments.front();
    EXPECT_FALSE(std::filesystem::exists(installation.data())) << row.arguments.front();
  }
}

TEST(InterfaceHostTest, InterfaceOffOpensNoPort) {
  Installation installation;  // interface_port 0
  HostProcess host(installation);
  // An empty set of ports means something only once start-up has come this far; looked at too
  // early, it would be empty in any case.
  ASSERT_TRUE(host.WaitUntilServing()) << host.Stderr();
  EXPECT_EQ(ListeningPorts(host.pid()), std::set<int>{});
  EXPECT_EQ(host.Stderr().find("interface :"), std::string::npos) << host.Stderr();
  std::string out, err;
  EXPECT_EQ(Call(installation, "interfaceAddress", &out, &err), 1);
  EXPECT_NE(err.find("the interface is not running"), std::string::npos) << err;
}

TEST(InterfaceHostTest, StartUpPrintsTheAddressThatTovakiCallAnswers) {
  Installation installation;
  int port = FreeTcpPort();
  // The setting has to be stored before HostProcess is constructed, because the program takes it
  // up at its start.
  installation.SetSetting("interface_port", std::to_string(port));
  HostProcess host(installation);
  ASSERT_TRUE(host.WaitUntilServing()) << host.Stderr();
  std::smatch match;
  // `match` keeps iterators into the searched string, so the text needs a variable that lives as
  // long as `match` is used.
  std::string err_text = host.Stderr();
  ASSERT_TRUE(std::regex_search(err_text, match,
                                std::regex("interface : (http://127\\.0\\.0\\.1:" +
                                           std::to_string(port) + "/#[0-9a-f]{64})\n")))
      << err_text;
  // Comparing the whole set also shows that no second port was opened.
  EXPECT_EQ(ListeningPorts(host.pid()), std::set<int>{port});
  std::string out, err;
  EXPECT_EQ(Call(installation, "interfaceAddress", &out, &err), 0) << err;
  // Group 1 ends before the newline, so this also requires tovaki-call to print the address
  // without one.
  EXPECT_EQ(out, match[1].str());
}

TEST(InterfaceHostTest, TakenPortLeavesTheInterfaceOffAndStartUpGoesOn) {
  // The address keeps port 0, so the kernel picks a free port, and getsockname then tells which.
  // The socket stays open until the end of the test, so the host's own attempt to listen there
  // must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  Installation installation;
  installation.SetSetting("interface_port", std::to_string(port));
  HostProcess host(installation);
  ASSERT_TRUE(host.WaitUntilServing()) << host.Stderr();
  EXPECT_NE(host.Stderr().find("interface : listen 127.0.0.1:" + std::to_string(port) +
                               ": Address already in use\n"),
            std::string::npos)
      << host.Stderr();
  std::string out, err;
  // A call answered over the Unix socket shows that the program serves its other methods although
  // the interface failed to start.
  EXPECT_EQ(Call(installation, "getHomeDir", &out, &err), 0) << err;
  ::close(fd);
}

}  // namespace
}  // namespace tovaki_test
