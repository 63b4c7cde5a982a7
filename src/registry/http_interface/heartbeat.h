// Keeps a push's progress file fresh from a thread of its own, so a slow
// body does not make the upload look abandoned to other requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace http_interface {

class Heartbeat {
 public:
  // Calls `beat` every `period`, the first time one period after start.
  Heartbeat(std::chrono::nanoseconds period, std::function<void()> beat);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Wakes the thread at once and waits for it; once this returns `beat` is
  // never called again. A beat that is running when Stop is called is
  // allowed to finish first.
  void Stop();

 private:
  void Run();

  std::chrono::nanoseconds period_;
  std::function<void()> beat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace http_interface
