// Decompression of the embedded gzip files for the tests, as the server serves them.
#pragma once

#include <string>
#include <string_view>

namespace tovaki::testing {

// The content of the gzip stream `compressed`; aborts the test program on damaged data.
std::string Gunzip(std::string_view compressed);

}  // namespace tovaki::testing
