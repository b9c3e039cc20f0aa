// The JSON form of the info entry: compact, keys in the records' order, info records inlined,
// absent lists as null. The library writes and reads this one shape itself, as it depends on no
// other part of the system.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "tvz/records.h"

namespace tvz {

// The compact JSON text of `archive`. Texts that are not valid UTF-8 have each bad byte replaced
// by U+FFFD. Thread-safe.
std::string EncodeArchiveJson(const Archive& archive);

// Reads an archive record from `text`: missing keys leave fields at zero, empty or absent, unknown
// keys are ignored, null lists read as empty (as absent for categories and tags). Fails with
// "TVZ-INFO is not valid JSON: ..." or "TVZ-INFO: <where> is not <a kind>". It checks no
// invariants. Thread-safe.
platform::Result<Archive> DecodeArchiveJson(std::string_view text);

}  // namespace tvz
