// Where downloads live on disk and the file reads and writes the downloads share.
//
// Comic ids, episode ids and picture paths come from the comic service (or an imported package),
// so none of them is trusted to form a path: the checks below keep every write inside its folder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace tovaki {

class App;

// The download folder of `app` joined with `relative` by "/", cleaned ("." and ".." resolved).
// Any thread.
std::string downloadPath(App& app, std::string_view relative);

// Whether `name` may serve as one element of a path: not empty, not "." or "..", and free of "/",
// "\" and NUL.
bool IsSafePathElement(std::string_view name);

// Succeeds when `comic_id` is a safe path element, else fails with "unsafe comic id : <id>".
platform::Result<void> CheckComicId(std::string_view comic_id);
// Succeeds when `ep_id` is a safe path element, else fails with "unsafe episode id : <id>".
platform::Result<void> CheckEpisodeId(std::string_view ep_id);

// Whether `format` may end a file or entry name as a picture's extension: empty, or at most 16
// ASCII letters and digits (what the decoders name their formats).
bool IsFormatName(std::string_view format);
// Succeeds when the picture format `format` is a format name, else fails with
// "unsafe picture format : <format>".
platform::Result<void> CheckPictureFormat(std::string_view format);
// The same for a cover's format: "unsafe cover format : <format>".
platform::Result<void> CheckCoverFormat(std::string_view format);

// `folder` joined with `parts` and cleaned, or none when the result is not strictly inside
// `folder` (a part with ".." climbing out, or parts that name the folder itself). An empty
// `folder` gives none.
std::optional<std::string> JoinInside(std::string_view folder,
                                      std::initializer_list<std::string_view> parts);

// Creates or replaces the file `path` with `bytes` and permission 0600 through a temporary file
// beside it that is synced and renamed into place: the old file stays whole until then, and a link
// at `path` is replaced, never written through. Fails with the system's text, as
// "create /x/y: Permission denied". Thread-safe.
platform::Result<void> WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);

// The whole content of the regular file `path`, opened without waiting on a FIFO or a device.
// Fails with the system's text, as "open /x/y: No such file or directory", or with
// "<path> is a folder" and "<path> is not a regular file". Thread-safe.
platform::Result<std::vector<uint8_t>> ReadFileBytes(const std::string& path);

// Creates the one folder `path` (its parent must exist) with permission 0700; an existing one is
// success. Fails with the system's text, as "mkdir /x/y: No such file or directory".
platform::Result<void> MakeOneFolder(const std::string& path);

}  // namespace tovaki
