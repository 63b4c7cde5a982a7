// The clock of every time limit of the server's connections (header, idle,
// stall and linger limits, handshakes, HTTP/2 sessions): monotonic, so a
// change of the wall clock moves none of them. Internal to the server
// implementation.
#pragma once

#include <chrono>

namespace platform::http::internal {

using Clock = std::chrono::steady_clock;

}  // namespace platform::http::internal
