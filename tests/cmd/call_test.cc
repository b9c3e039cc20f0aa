// tovaki-call, run as a person at a terminal or a script would, against a real host.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "host_support.h"
#include "tests/support/image_server.h"
#include "tests/support/wait.h"

namespace tovaki_test {
namespace {

// These three lines must match the program's usage text byte for byte. They stand in the middle of
// the errors built by UsageError and at the start of the --help output, so a new form of the
// command has to be added here too.
constexpr char kUsage[] =
    "usage: tovaki-call [OPTIONS] [--] METHOD [PARAMS]\n"
    "       tovaki-call [OPTIONS] --list\n"
    "       tovaki-call [OPTIONS] --listen\n";

// Gives the whole standard error text of a refused command line. The tests compare it for
// equality, so one newline more or less fails them.
std::string UsageError(const std::string& message) {
  return "tovaki-call: " + message + "\n" + kUsage + "Try \"tovaki-call --help\".\n";
}

// The brackets keep argument borders visible in a failure trace: {"--timeout", ""} becomes "
// [--timeout] []", where a plain join would hide the empty value.
std::string Join(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += " [" + argument + "]";
  return text;
}

// Every test gets its own installation and running host. client_ talks to that host directly, so
// tests can prepare its state and learn the expected answers without relying on the command being
// tested.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is fixed so that getHomeDir has a known answer, which many of the cases in
    // ArgumentLists expect literally.
    host_ = std::make_unique<HostProcess>(
        installation_, std::map<std::string, std::string>{{"HOME", "/home/reader"}},
        "tovaki-testhost");
    // The wait comes before Connect, because the host has to be serving its socket by then. A
    // fatal failure in SetUp also keeps the test body from running with a null client_.
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }

  // Returns the exit status and fills both texts. `kind` is what the command's standard output is
  // connected to, on which the final newline depends. No --socket is added, so a case without one
  // also shows that the command finds the host's socket by itself.
  int Call(std::vector<std::string> arguments, std::string* out, std::string* err,
           OutputKind kind = OutputKind::kPipe) {
    // The program path goes in front of the caller's arguments. The vector is taken by value, so
    // this insertion leaves the table of cases unchanged.
    arguments.insert(arguments.begin(), (installation_.bin() / "tovaki-call").string());
    return RunCommand(arguments, out, err, kind);
  }

  // Declared first so that it outlives the host, which may still wait on it.
  tovaki::testing::ImageServer server_;
  Installation installation_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
};

TEST_F(CallTest, ArgumentLists) {
  const std::string socket = installation_.socket().string();
  // "b" stands before "a" on purpose: a formatter that sorts keys would swap them and miss
  // `indented`. The Chinese text must likewise stay unescaped, and the empty object must stay "{}"
  // on one line.
  const std::string document = R"({"b":1,"a":[true,"标题"],"e":{}})";
  const std::string indented =
      "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    \"标题\"\n  ],\n  \"e\": {}\n}";
  // The document is stored as a string, so dump() escapes its quotes for the request and
  // loadProperty gives back exactly the original bytes.
  ASSERT_TRUE(
      Invoke(*client_, "saveProperty", nlohmann::json{{"name", "doc"}, {"value", document}}.dump())
          .ok);
  const std::string load_document = R"({"name":"doc"})";
  // Two addresses for the two outcomes of --timeout: held.json gets no answer until Release, so a
  // limit of 0.5 seconds runs out, while served.json answers well within 30.
  server_.Put("held.json", {'[', '1', ']'});
  server_.Hold("held.json");
  server_.Put("served.json", {'[', '2', ']'});
  const std::string held = server_.url() + "/static/held.json";
  const std::string served = server_.url() + "/static/served.json";

  // The expected status is 0 for a result, 1 when the call failed, could not connect or got no
  // reply in time, and 2 for a command line refused before anything is sent.
  struct Case {
    std::vector<std::string> arguments;
    OutputKind output;
    int status;
    std::string out;
    std::string err;
  };
  const auto kPipe = OutputKind::kPipe;
  const auto kFile = OutputKind::kFile;
  const auto kTerminal = OutputKind::kTerminal;
  const Case cases[] = {
      // The host's bytes unchanged into a pipe or a file, a final newline on a terminal only.
      {{"getHomeDir"}, kPipe, 0, "/home/reader", ""},
      {{"getHomeDir"}, kFile, 0, "/home/reader", ""},
      {{"getHomeDir"}, kTerminal, 0, "/home/reader\n", ""},
      {{"loadProperty", load_document}, kPipe, 0, document, ""},
      {{"saveProperty", R"({"name":"y","value":""})"}, kTerminal, 0, "\n", ""},
      {{"Login"}, kPipe, 1, "", "method not found : Login\n"},
      {{"Login"}, kTerminal, 1, "", "method not found : Login\n"},
      {{"--socket", socket, "loadProperty", R"({"name":"x","defaultValue":"d"})"},
       kPipe,
       0,
       "d",
       ""},
      {{"--socket=" + socket, "getHomeDir"}, kPipe, 0, "/home/reader", ""},
      {{"--socket", "/nonexistent/engine.sock", "getHomeDir"},
       kPipe,
       1,
       "",
       "cannot connect to the engine socket \"/nonexistent/engine.sock\": No such file or "
       "directory\n"},
      // A JSON result indented, anything else as it came.
      {{"--pretty", "loadProperty", load_document}, kPipe, 0, indented, ""},
      {{"--pretty", "loadProperty", load_document}, kTerminal, 0, indented + "\n", ""},
      {{"--pretty", "getHomeDir"}, kPipe, 0, "/home/reader", ""},
      {{"--pretty", "loadDownloadThreadCount"}, kPipe, 0, "1", ""},
      // Options end at METHOD or "--"; what follows METHOD is its parameter.
      {{"--", "-x"}, kPipe, 1, "", "method not found : -x\n"},
      {{"--pretty", "--", "--help"}, kPipe, 1, "", "method not found : --help\n"},
      {{"setDownloadRunning", "--pretty"}, kPipe, 1, "", "parsing \"--pretty\": invalid syntax\n"},
      {{"--timeout", "30", "defaultHttpClientGet", served}, kPipe, 0, "[2]", ""},
      {{"--timeout=0.5", "defaultHttpClientGet", held},
       kPipe,
       1,
       "",
       "no reply from defaultHttpClientGet within 0.5 seconds\n"},
      // Usage errors, never sent to the host.
      {{}, kPipe, 2, "", UsageError("METHOD is missing")},
      {{"-x", "getHomeDir"}, kPipe, 2, "", UsageError("unknown option -x")},
      {{"--pretty", "--frobnicate", "getHomeDir"},
       kPipe,
       2,
       "",
       UsageError("unknown option --frobnicate")},
      {{"--pretty=yes", "getHomeDir"}, kPipe, 2, "", UsageError("unknown option --pretty=yes")},
      {{"-"}, kPipe, 2, "", UsageError("unknown option -")},
      {{"getHomeDir", "a", "b"},
       kPipe,
       2,
       "",
       UsageError("one PARAMS text at most, got also \"b\"")},
      {{"--socket"}, kPipe, 2, "", UsageError("--socket needs a value")},
      {{"--socket=", "getHomeDir"}, kPipe, 2, "", UsageError("--socket needs a path")},
      {{"--list", "getHomeDir"},
       kPipe,
       2,
       "",
       UsageError("--list takes no METHOD, got \"getHomeDir\"")},
      {{"--list", "--listen"}, kPipe, 2, "", UsageError("--list and --listen exclude each other")},
      {{"--listen", "--timeout", "1"},
       kPipe,
       2,
       "",
       UsageError("--timeout is for a call, --listen runs until interrupted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.arguments) + " to " +
                 (c.output == kPipe   ? "a pipe"
                  : c.output == kFile ? "a file"
                                      : "a terminal"));
    std::string out, err;
    EXPECT_EQ(Call(c.arguments, &out, &err, c.output), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  // "nan" compares false with every bound, so a check written only as "too small or too large"
  // would let it through. "1e10" is a valid number but ten times the limit, and "1s" starts with a
  // number but has text left over.
  for (const char* value : {"0", "-1", "soon", "nan", "inf", "1e10", "", "1s"}) {
    SCOPED_TRACE(value);
    std::string out, err;
    EXPECT_EQ(Call({"--timeout", value, "getHomeDir"}, &out, &err), 2);
    EXPECT_EQ(err, UsageError(fmt::format(
                       "--timeout takes a number of seconds above 0 and at most 1000000000, not "
                       "\"{}\"",
                       value)));
  }
  // The call that timed out reached the host and is still held there.
  EXPECT_TRUE(server_.WaitUntilHeld(1));
  // The same address is asked again after the release: status 0 and "[1]" show that the abandoned
  // call does not keep the host from answering a later one.
  server_.Release();
  std::string out, err;
  EXPECT_EQ(Call({"defaultHttpClientGet", held}, &out, &err), 0) << err;
  EXPECT_EQ(out, "[1]");
  // The host saw the method sent after "--", and none of the refused options.
  const std::string host_out = host_->Stdout();
  // This positive match proves that the host logs failed calls with their names, which gives the
  // absence checks below their meaning. Plain "--pretty" cannot be among those, because one case
  // sends it to the host as a parameter.
  EXPECT_NE(host_out.find(": --help: method not found : --help"), std::string::npos) << host_out;
  for (const char* refused : {"--frobnicate", "--pretty=yes", "--list"}) {
    EXPECT_EQ(host_out.find(refused), std::string::npos) << refused;
  }
}

TEST_F(CallTest, HelpListsEveryOptionAndTwoExamples) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    std::string out, err;
    // The unknown option after it would be a usage error with status 2, so 0 shows that help wins
    // before the rest is examined.
    EXPECT_EQ(Call({option, "--anything-after-it"}, &out, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out.starts_with(kUsage)) << out;
    // The leading newline ties each option to the start of a line, and the space after it keeps a
    // longer option name from matching.
    for (const char* line :
         {"\n  -h, --help ", "\n  --socket PATH ", "\n  --list ", "\n  --listen ", "\n  --pretty ",
          "\n  --timeout SECONDS ", "\n  -- "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    const auto examples = out.find("\nexamples:\n");
    ASSERT_NE(examples, std::string::npos);
    // 11 is the length of "\nexamples:\n": two newlines and nine characters. Only the example
    // lines are left, one newline each.
    std::string tail = out.substr(examples + 11);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2) << tail;
    EXPECT_TRUE(tail.starts_with("  tovaki-call ")) << tail;
  }
}

TEST_F(CallTest, ListPrintsTheHostsMethodNamesSorted) {
  // The parameter is arbitrary text, to show that methodNames answers whatever it is given.
  auto reply = Invoke(*client_, "methodNames", "ignored");
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto names = nlohmann::json::parse(reply.text).get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Looking at neighbours finds every duplicate only because the names are sorted, as checked just
  // before.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* name : {"loadProperty", "getHomeDir", "defaultHttpClientGet", "methodNames"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Every name ends in a newline for a pipe as well as for a terminal, unlike a call's result,
  // which gets its final newline on a terminal only.
  std::string lines;
  for (const auto& name : names) lines += name + "\n";
  for (const auto kind : {OutputKind::kPipe, OutputKind::kTerminal}) {
    std::string out, err;
    EXPECT_EQ(Call({"--list"}, &out, &err, kind), 0) << err;
    EXPECT_EQ(out, lines);
  }
}

TEST_F(CallTest, ListenPrintsEachEventOnALineOrAsABlock) {
  struct Case {
    std::vector<std::string> arguments;
    std::string event;
  };
  const Case cases[] = {
      {{"--listen"}, "{\"content\":\"清理结束\",\"function\":\"EXPORT\"}\n"},
      {{"--pretty", "--listen"}, "EXPORT\n  清理结束\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    HostProcess listener(installation_, {}, "tovaki-call", c.arguments);
    // Events sent before the listener is in place are lost: send until one arrives.
    bool sent = true;
    tovaki::testing::WaitUntil(
        [&] {
          sent = Invoke(*client_, "cleanNetworkCache", "").ok;
          return !sent || !listener.Stdout().empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(Invoke(*client_, "cleanNetworkCache", "").ok);
    EXPECT_EQ(listener.Stop(SIGTERM), 0) << listener.Stderr();
    const std::string out = listener.Stdout();
    ASSERT_FALSE(out.empty());
    std::string repeated;
    while (repeated.size() < out.size()) repeated += c.event;
    EXPECT_EQ(out, repeated);
  }
}

}  // namespace
}  // namespace tovaki_test
