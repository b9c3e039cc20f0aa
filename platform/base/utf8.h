// Reading UTF-8 one sequence at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The length (1 to 4) of the valid UTF-8 sequence at the start of `text`, or 0 when `text` is
// empty or does not start with one: overlong forms, surrogates, code points past U+10FFFF and
// cut-off sequences are not valid. Stores the sequence's code point in `code_point` when given.
// Thread-safe.
size_t Utf8SequenceLength(std::string_view text, uint32_t* code_point = nullptr);

}  // namespace platform
