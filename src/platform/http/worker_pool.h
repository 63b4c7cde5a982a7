// Threads that run blocking work (serving one request, or a whole
// connection) handed over by the reactor. The pool grows while every worker
// is busy and shrinks back when work stops. Internal to the server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::http::internal {

class WorkerPool {
 public:
  // `stack_size` of each worker thread; 0 keeps the system default.
  explicit WorkerPool(std::size_t stack_size);
  // Waits for the tasks in progress and queued to end and every worker to
  // exit; whoever owns the pool makes them end (by cutting connections).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker or a new one. False when no worker is
  // idle and no thread could be started: the task is not run.
  bool Post(std::function<void()> task);

 private:
  static void* ThreadMain(void* pool);
  void WorkerLoop();

  const std::size_t stack_size_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http::internal
