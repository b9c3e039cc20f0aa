// The comic service's fixed values, chosen when the program is built.
//
// A program links exactly one set of them: the release set (from the CMake cache variables
// TOVAKI_QIRO_*, TOVAKI_GAME_HOST and TOVAKI_CA_BUNDLE) or the test set, which trusts the tests'
// own certificate authority and uses short time limits.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace qiro::settings {

// "https://host/": prefix of every service request path.
std::string_view ApiBase();
// 29 upper-case hexadecimal characters.
std::string_view ApiKey();
// 32 lower-case hexadecimal characters.
std::string_view Nonce();
// The 63-byte HMAC key of request signatures.
std::string_view SigningKey();
// The service's main, first alternative and second alternative domain.
const std::array<std::string_view, 3>& Domains();
// The alternative endpoint table as built in: host:port for keys 1 to 10 (index 0 is key 1).
const std::array<std::string_view, 10>& Endpoints();
// The image server base addresses (scheme and host, no trailing "/") for keys 1 to 6.
const std::array<std::string_view, 6>& ImageServers();
// The plain-HTTP bootstrap address, "http://a.b.c.d" (port 80).
std::string_view Bootstrap();
// The host of the game site whose download pages are read.
std::string_view GameHost();
// An extra PEM file of trust anchors for every HTTPS client; empty for the system store only.
std::string_view CaBundle();
// The service client's whole-request time limit (60 seconds in the release set).
std::chrono::milliseconds ServiceRequestLimit();
// How long a request of a client without a whole-request limit (the general image client, the
// plain GET of any address) may receive nothing before it fails (60 seconds in the release set).
std::chrono::seconds StallLimit();
// The whole-request time limit of the reachability probes (10 seconds in the release set).
std::chrono::milliseconds ProbeRequestLimit();

}  // namespace qiro::settings
