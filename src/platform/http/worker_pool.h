// Threads that run blocking work (serving one request) handed over by the
// reactor. The pool is bounded by design: it starts threads only while every
// worker is busy and fewer than `max_threads` run, keeps further tasks in a
// queue of at most `max_queued`, and refuses a task beyond both, so whatever
// clients do the number of threads stays under the cap. Idle workers exit
// after a while, down to a few kept for the next burst. A thread that cannot
// be started is logged and the task waits for a running worker, or is
// refused when none runs; it never ends the process.
//
// Waiting on clients. A handler that waits for a client (the next bytes of
// a slowly sent body, or room for more of a reply) serves nobody meanwhile.
// Such a worker steps aside (see ClientWait): while it waits it does not
// count against the serving cap, so a further worker may start for the
// queue. Workers aside are capped too (`max_aside`); past that cap a
// waiting worker keeps counting. So slow clients cannot take every worker
// from the others unless they hold more than both caps, and the threads
// stay under `max_threads + max_aside` whatever they do. Internal to the
// server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::http::internal {

// The worker cap that 0 stands for: 16 threads per core, at least 64 and at
// most 512. Workers mostly wait on sockets and disks, so the cap is a
// multiple of the cores, with a floor for small machines (a load generator's
// 64 kept-alive connections each find a worker) and a ceiling that keeps
// stacks and scheduling in bounds on large ones.
std::size_t DefaultWorkerThreads();

// The cores this process may run on: its CPU affinity (a container's cpuset,
// or taskset), not every core of the machine; at least 1.
std::size_t UsableCores();

struct WorkerPoolOptions {
  // Threads at most; 0: DefaultWorkerThreads().
  std::size_t max_threads = 0;
  // Tasks waiting for a worker at most; 0: 4 per thread of the cap.
  std::size_t max_queued = 0;
  // Stack size of each worker thread; 0 keeps the system default.
  std::size_t stack_size = 0;
  // Workers at most waiting on clients outside the serving cap (see
  // Waiting on clients); 0: 4 per thread of the cap.
  std::size_t max_aside = 0;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Waits for the tasks in progress and queued to end and every worker to
  // exit; whoever owns the pool makes them end (by cutting connections).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker, a new one (under the cap), or queues it
  // for the next free worker. False when the cap is reached and the queue
  // is full, or no thread runs and none could be started: the task is not
  // run and the caller refuses the work.
  bool Post(std::function<void()> task);
  // Whether Post would refuse a task now.
  bool Saturated();

  std::size_t max_threads() const { return max_threads_; }
  std::size_t max_queued() const { return max_queued_; }
  // Worker threads alive now, and those of them waiting on clients aside.
  std::size_t Threads();
  std::size_t Aside();
  // Tasks waiting for a worker now (read without a lock, for a worker that
  // would keep serving one connection while others wait).
  const std::atomic<std::size_t>& waiting() const { return waiting_; }

 private:
  friend class ClientWait;
  static void* ThreadMain(void* pool);
  void WorkerLoop();
  bool StartThread();      // lock held
  bool QueueFull() const;  // lock held: the wait queue is at its bound
  // Lock held: workers that count against the serving cap.
  std::size_t Serving() const { return alive_ - aside_; }
  bool StepAside();
  void StepBack();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::size_t stack_size_;
  const std::size_t max_aside_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  std::size_t starting_ = 0;  // started, not yet looking at the queue
  std::size_t aside_ = 0;     // waiting on clients (see ClientWait)
  std::atomic<std::size_t> waiting_{0};
  bool stopping_ = false;
};

// A client that keeps up is ready within this; a wait for one that takes
// longer is made aside.
inline constexpr std::chrono::milliseconds kClientPromptWait{5};

// Any thread, around a wait for a client that may be long (not for a
// wait on a disk or on another thread's work). On a worker of a pool, the
// worker steps aside while the object lives, if the pool's cap of workers
// aside allows; elsewhere (the reactor's threads, tests) it does nothing.
// Not movable: it belongs to the scope of the wait.
class ClientWait {
 public:
  ClientWait();
  ~ClientWait();
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;

 private:
  WorkerPool* pool_ = nullptr;  // when aside
};

}  // namespace platform::http::internal
