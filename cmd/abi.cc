// The C interface of include/tovaki.h.
#include "include/tovaki.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "tovaki/common.h"
#include "tovaki/config/config.h"
#include "tovaki/tovaki.h"
#include "tovaki/utils/file.h"

namespace {

// Allocates only through malloc, so that it cannot throw.
char* CopyText(std::string_view text) noexcept {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

extern "C" int tovaki_start(const char* data_dir) noexcept {
  static std::once_flag once;
  static int status = 1;
  std::call_once(once, [data_dir] {
    if (data_dir == nullptr || *data_dir == '\0') {
      std::fprintf(stderr, "tovaki_start: no data folder\n");
      return;
    }
    try {
      tovaki::utils::Mkdir(data_dir);
      tovaki::config::InitApplication(data_dir);
      status = 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "tovaki_start: start-up failed\n");
    }
  });
  return status;
}

extern "C" char* tovaki_invoke(const char* method, const char* params, int* is_error) noexcept {
  int failed = 1;
  char* text = nullptr;
  try {
    auto result =
        tovaki::FlatInvoke(method != nullptr ? method : "", params != nullptr ? params : "");
    if (result) {
      text = CopyText(*result);
      failed = text == nullptr ? 1 : 0;
    } else {
      text = CopyText(result.error().message);
    }
  } catch (const std::exception& error) {
    text = CopyText(error.what());
  } catch (...) {
    text = CopyText("?");
  }
  if (is_error != nullptr) *is_error = failed;
  return text;
}

extern "C" void tovaki_free(char* text) noexcept { std::free(text); }

extern "C" void tovaki_set_event_handler(void (*handler)(const char* event_text, void* user),
                                         void* user) noexcept {
  try {
    if (handler == nullptr) {
      tovaki::SetEventSendFunction({});
      return;
    }
    tovaki::SetEventSendFunction(
        [handler, user](const std::string& event_text) { handler(event_text.c_str(), user); });
  } catch (...) {
    // Only memory can run out here; the earlier handler stays, as the header says.
  }
}
