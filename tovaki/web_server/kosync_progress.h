// Reading positions of the e-reader progress sync protocol, and how they meet the history.
//
// Every position reported is stored per user and document, the newest winning. A document that
// names one of our comics (its CBZ's partial MD5, comic_digests.h) is read by the apps page by
// page, and its position is the page number, from 1 across the episodes as in the CBZ: such a
// report moves the history's position when it is later than the history's last visit, and the
// history's position is answered in its place when the history is the later one. The history
// counts the picture within its episode from 0, as the catalogue's "pse:lastRead" reads it. A
// position in any other form (an app's place in a text document) is kept and answered unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/record.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server {

// A position as an app reports it.
struct ProgressReport {
  std::string document;
  std::string progress;
  double percentage = 0;
  std::string device;
  std::string device_id;

  static constexpr auto Fields() {
    using platform::Field;
    using R = ProgressReport;
    return std::tuple{Field{"document", "", &R::document}, Field{"progress", "", &R::progress},
                      Field{"percentage", "", &R::percentage}, Field{"device", "", &R::device},
                      Field{"device_id", "", &R::device_id}};
  }
};

// What the history answers as the device of its positions.
inline constexpr std::string_view kHistoryDevice = "tovaki";

// Stores `report` as `user`'s position at `at`, and moves the history's position for a comic's
// page number (see above). Fails with the library's error. Any thread.
platform::Result<void> SaveProgress(const Library& library, std::string_view user,
                                    const ProgressReport& report, const platform::Time& at);

// The position of `user` in `document`: the one stored, or the history's when later (device
// kHistoryDevice, the last visit as its time), or none. Fails with the library's error. Any
// thread; reads without the library lock.
platform::Result<std::optional<comic_center::ReaderPosition>> LoadProgress(
    const Library& library, std::string_view user, std::string_view document);

}  // namespace tovaki::web_server
