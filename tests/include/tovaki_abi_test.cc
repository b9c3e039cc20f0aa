// The C interface, used in-process as a user interface without an engine would.
#include "include/tovaki.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A C caller cannot catch an exception, so none may leave the interface.
static_assert(noexcept(tovaki_start(nullptr)) && noexcept(tovaki_invoke(
    nullptr, nullptr,
    nullptr)) && noexcept(tovaki_free(nullptr)) && noexcept(tovaki_set_event_handler(nullptr,
                                                                                     nullptr)));

// The flag starts at -1, a value the tests never expect, so a call that left it unset would fail
// the checks for 0 and for 1 alike.
struct Reply {
  std::string text;
  int is_error = -1;
};

Reply Invoke(const char* method, const char* params) {
  Reply reply;
  char* text = tovaki_invoke(method, params, &reply.is_error);
  // The text is copied before tovaki_free gives the interface its buffer back; reading it
  // afterwards would touch freed memory.
  reply.text = text;
  tovaki_free(text);
  return reply;
}

std::mutex g_events_mutex;
std::vector<std::string> g_events;

// The lock is the global one whatever `user` points to, so it guards the list only when `user` is
// &g_events, as in the registration below.
void CollectEvent(const char* event_text, void* user) {
  std::lock_guard lock(g_events_mutex);
  static_cast<std::vector<std::string>*>(user)->push_back(event_text);
}

TEST(TovakiAbi, StartsOnceAndServesTheMethodTable) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovaki_abi_XXXXXX").string();
  std::filesystem::path root = mkdtemp(pattern.data());
  // mkdtemp makes only the root, so the start has to create both "nested" and "data" itself.
  std::filesystem::path data = root / "nested/data";
  setenv("HOME", "/home/abi", 1);
  ASSERT_EQ(tovaki_start(data.c_str()), 0);
  // The second folder must also leave no trace: downloadImagePath below still answers with a path
  // under the first one.
  EXPECT_EQ(tovaki_start("/elsewhere"), 0) << "a second start does nothing";
  struct stat info;
  ASSERT_EQ(stat((data / "databases/properties.db").c_str(), &info), 0);
  ASSERT_EQ(stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);

  Reply home = Invoke("getHomeDir", "");
  EXPECT_EQ(home.is_error, 0);
  EXPECT_EQ(home.text, "/home/abi");
  Reply missing = Invoke("Login", "");
  EXPECT_EQ(missing.is_error, 1);
  EXPECT_EQ(missing.text, "method not found : Login");
  EXPECT_EQ(Invoke("saveProperty", R"({"name":"k","value":"中文"})").is_error, 0);
  EXPECT_EQ(Invoke("loadProperty", R"({"name":"k"})").text, "中文");
  EXPECT_EQ(Invoke("downloadImagePath", "a/b").text, (data / "download/a/b").string());

  // Both the parameters and the error flag may be null; the text returned still has to be freed.
  char* null_params = tovaki_invoke("getHomeDir", nullptr, nullptr);
  EXPECT_STREQ(null_params, "/home/abi");
  tovaki_free(null_params);
  tovaki_free(nullptr);

  tovaki_set_event_handler(CollectEvent, &g_events);
  tovaki_set_event_handler(nullptr, nullptr);
  std::filesystem::remove_all(root);
}

}  // namespace
