// The C interface of include/tovaki.h.
#include "include/tovaki.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "tovaki/app.h"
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

// The one context of the C interface: its functions take no handle, so the library holds it for
// the process. Started by the first tovaki_start and destroyed at exit (the worker stopped first).
class Library {
 public:
  // Start-up on the first call; the first call's status on every later one.
  int Start(const char* data_dir) {
    std::lock_guard lock(mutex_);
    if (started_) return status_;
    started_ = true;
    if (data_dir == nullptr || *data_dir == '\0') {
      std::fprintf(stderr, "tovaki_start: no data folder\n");
      return status_;
    }
    try {
      tovaki::utils::Mkdir(data_dir);
      app_ = tovaki::config::InitApplication(data_dir);
      app_->events().SetEventSendFunction(send_);
      status_ = 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "tovaki_start: start-up failed\n");
    }
    return status_;
  }

  // The context once started, else nullptr. It lives until the process exits.
  tovaki::App* app() {
    std::lock_guard lock(mutex_);
    return app_.get();
  }

  // Kept for a start that comes later, too.
  void SetEventSendFunction(tovaki::EventSendFunction send) {
    std::lock_guard lock(mutex_);
    send_ = std::move(send);
    if (app_) app_->events().SetEventSendFunction(send_);
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  int status_ = 1;
  tovaki::EventSendFunction send_;
  std::unique_ptr<tovaki::App> app_;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

}  // namespace

extern "C" int tovaki_start(const char* data_dir) noexcept {
  try {
    return TheLibrary().Start(data_dir);
  } catch (...) {
    std::fprintf(stderr, "tovaki_start: start-up failed\n");
    return 1;
  }
}

extern "C" char* tovaki_invoke(const char* method, const char* params, int* is_error) noexcept {
  int failed = 1;
  char* text = nullptr;
  try {
    if (tovaki::App* app = TheLibrary().app()) {
      auto result = tovaki::FlatInvoke(*app, method != nullptr ? method : "",
                                       params != nullptr ? params : "");
      if (result) {
        text = CopyText(*result);
        failed = text == nullptr ? 1 : 0;
      } else {
        text = CopyText(result.error().message);
      }
    } else {
      // Nothing is served before start-up.
      text = CopyText("?");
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
      TheLibrary().SetEventSendFunction({});
      return;
    }
    TheLibrary().SetEventSendFunction(
        [handler, user](const std::string& event_text) { handler(event_text.c_str(), user); });
  } catch (...) {
    // Only memory can run out here; the earlier handler stays, as the header says.
  }
}
