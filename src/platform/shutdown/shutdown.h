// Work that must run when the process stops in an orderly way (a stop
// signal): flushing and syncing buffered files, for example. The start-up
// code stops the listeners first and then runs the hooks.
#pragma once

#include <functional>

namespace platform::shutdown {

// Registers `fn` to run at an orderly stop. Safe from any thread.
void AtStop(std::function<void()> fn);

// Runs every registered hook once, the most recently registered first. Later
// calls run only hooks registered since. Safe from any thread; concurrent
// callers each run distinct hooks.
void RunStopHooks();

}  // namespace platform::shutdown
