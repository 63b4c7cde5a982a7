// The orderly stop of the server process. SIGTERM and SIGINT stop every
// listener (no new connections; those already queued are served, or stay
// queued in a socket the service manager holds for the next process;
// requests in progress get a bounded time to finish, then are cut), run the
// stop hooks (platform/shutdown) and end the process with status 0. A push
// cut at the bound leaves no visible version: the store only shows versions
// that were completed; a download cut there resumes with a range.
#pragma once

#include <chrono>

#include "platform/http/server.h"

namespace registrymain {

// Time requests in progress get to finish after a stop signal.
inline constexpr std::chrono::seconds kStopGrace{10};

// Blocks SIGTERM and SIGINT in the calling thread; threads started
// afterwards inherit the mask, so only the stop thread takes them. Call
// before any other thread starts.
void BlockStopSignals();

// Starts the thread that waits for SIGTERM or SIGINT and then stops the
// process as described above.
void StartStopThread();

// Registers a listening server for the stop; it must live until the
// process ends.
void StopOnSignal(platform::http::Server& server);

// True once a stop signal has arrived.
bool StopRequested();

// For a listener whose Serve returned because of the stop: waits for the
// stop thread to end the process.
[[noreturn]] void AwaitStop();

}  // namespace registrymain
