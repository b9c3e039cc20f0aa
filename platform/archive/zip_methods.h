// The ZIP compression method numbers this facility knows by itself. Others are registered on a
// writer or a reader with their encoder or decoder.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

}  // namespace platform
