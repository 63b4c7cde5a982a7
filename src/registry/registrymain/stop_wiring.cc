#include "registry/registrymain/stop_wiring.h"

#include <glog/logging.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shutdown/shutdown.h"

namespace registrymain {
namespace {

// Beyond the grace: time the cut connections get to end before the process
// ends regardless (a handler busy with the disk does not hold the stop).
constexpr auto kCutWait = std::chrono::seconds(5);

std::atomic<bool> stop_requested{false};

std::mutex& ServersMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<platform::http::Server*>& Servers() {
  static std::vector<platform::http::Server*> servers;
  return servers;
}

sigset_t StopSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  return mask;
}

// Shuts every server down at once and waits for all of them, up to the
// grace and the time a cut takes.
void StopServers() {
  std::vector<platform::http::Server*> servers;
  {
    std::lock_guard lock(ServersMutex());
    servers = Servers();
  }
  struct Progress {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto progress = std::make_shared<Progress>();
  progress->left = servers.size();
  for (platform::http::Server* server : servers) {
    std::thread([server, progress] {
      server->Shutdown(kStopGrace);
      std::lock_guard lock(progress->mutex);
      if (--progress->left == 0) progress->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(progress->mutex);
  if (!progress->done.wait_for(lock, kStopGrace + kCutWait, [&] { return progress->left == 0; })) {
    LOG(WARNING) << "connections still open after the stop's time limit; exiting anyway";
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t mask = StopSignals();
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void StartStopThread() {
  std::thread([] {
    sigset_t mask = StopSignals();
    int signal_number = 0;
    while (sigwait(&mask, &signal_number) != 0) {
    }
    stop_requested.store(true);
    LOG(INFO) << "received SIG" << sigabbrev_np(signal_number)
              << ": stopping (requests in progress get " << kStopGrace.count() << " s)";
    StopServers();
    platform::shutdown::RunStopHooks();
    LOG(INFO) << "stopped";
    google::FlushLogFiles(google::GLOG_INFO);
    std::fflush(nullptr);
    // Not exit(): other threads (the ini reader, parked listeners) still
    // run, and static destructors must not pull state from under them.
    std::_Exit(0);
  }).detach();
}

void StopOnSignal(platform::http::Server& server) {
  std::lock_guard lock(ServersMutex());
  Servers().push_back(&server);
}

bool StopRequested() { return stop_requested.load(); }

void AwaitStop() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace registrymain
