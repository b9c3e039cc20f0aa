// An application context of the test's own over a scratch data folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/sqlite_file.h"
#include "tovaki/app.h"

namespace tovaki::testing {

// The options tests build contexts with: the worker waits to be started and rests briefly, also
// after a failure.
inline AppOptions TestAppOptions() {
  AppOptions options;
  options.worker_start = WorkerStart::kOnRequest;
  options.worker.idle_pause = std::chrono::milliseconds(20);
  options.worker.failure_pause = std::chrono::milliseconds(20);
  return options;
}

// A context over a fresh data folder named after the running test. Destroying it destroys the
// context (its worker stopped first), then removes the folder with everything in it.
class ScratchApp {
 public:
  // `folder_suffix` tells apart the data folders of several contexts of one test.
  explicit ScratchApp(AppOptions options = TestAppOptions(), std::string_view folder_suffix = "")
      : folder_(folder_suffix), app_(std::make_unique<App>(folder_.path(), std::move(options))) {}
  ~ScratchApp() { app_.reset(); }
  ScratchApp(const ScratchApp&) = delete;
  ScratchApp& operator=(const ScratchApp&) = delete;

  App& app() { return *app_; }
  const std::string& data_folder() const { return folder_.path(); }
  // The folder of the database files.
  std::string databases() const { return folder_.path() + "/databases"; }

 private:
  ScratchDatabases folder_;  // declared first: removed after the context has gone
  std::unique_ptr<App> app_;
};

}  // namespace tovaki::testing
