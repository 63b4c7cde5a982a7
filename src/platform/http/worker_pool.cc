#include "platform/http/worker_pool.h"

#include <glog/logging.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace platform::http::internal {

namespace {
// Workers idle longer than this exit, down to a few kept for the next burst.
constexpr auto kIdleExit = std::chrono::seconds(10);
constexpr std::size_t kKeptIdle = 4;

// The pool whose worker this thread is, if any (see ClientWait).
thread_local WorkerPool* this_workers_pool = nullptr;
thread_local bool aside_here = false;  // a ClientWait of this thread is aside
}  // namespace

std::size_t UsableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t DefaultWorkerThreads() { return std::clamp<std::size_t>(16 * UsableCores(), 64, 512); }

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : max_threads_(options.max_threads > 0 ? options.max_threads : DefaultWorkerThreads()),
      max_queued_(options.max_queued > 0 ? options.max_queued : 4 * max_threads_),
      stack_size_(options.stack_size),
      max_aside_(options.max_aside > 0 ? options.max_aside : 4 * max_threads_) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [&] { return alive_ == 0; });
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t WorkerPool::Aside() {
  std::lock_guard lock(mutex_);
  return aside_;
}

bool WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_.notify_one();
    return true;
  }
  if (Serving() < max_threads_ && StartThread()) {
    queue_.push_back(std::move(task));
    return true;
  }
  // Every worker is busy and no further one may (or can) start: the task
  // waits for the next free worker, within the queue's bound.
  if (alive_ == 0 || QueueFull()) return false;
  queue_.push_back(std::move(task));
  waiting_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

bool WorkerPool::Saturated() {
  // Without a task waiting the queue has room: no lock on this path.
  if (waiting_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mutex_);
  return idle_ <= queue_.size() && Serving() >= max_threads_ && QueueFull();
}

bool WorkerPool::QueueFull() const {
  // Queued tasks that idle or starting workers are about to take do not
  // count against the queue's bound.
  return queue_.size() >= max_queued_ + idle_ + starting_;
}

bool WorkerPool::StartThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size_ > 0) pthread_attr_setstacksize(&attributes, stack_size_);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    LOG_EVERY_N(ERROR, 100) << "cannot start a worker thread (" << alive_
                            << " running): " << std::strerror(rc);
    return false;
  }
  ++alive_;
  ++starting_;
  return true;
}

bool WorkerPool::StepAside() {
  std::lock_guard lock(mutex_);
  if (aside_ >= max_aside_) return false;
  ++aside_;
  // Tasks that no idle or starting worker is about to take get one more.
  if (queue_.size() > idle_ + starting_ && Serving() < max_threads_) StartThread();
  return true;
}

void WorkerPool::StepBack() {
  std::lock_guard lock(mutex_);
  --aside_;
  // The pool may now serve on more workers than its cap: the surplus ends
  // with the tasks they run (see WorkerLoop).
}

ClientWait::ClientWait() {
  if (this_workers_pool != nullptr && !aside_here && this_workers_pool->StepAside()) {
    pool_ = this_workers_pool;
    aside_here = true;
  }
}

ClientWait::~ClientWait() {
  if (pool_ == nullptr) return;
  aside_here = false;
  pool_->StepBack();
}

void* WorkerPool::ThreadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->WorkerLoop();
  return nullptr;
}

void WorkerPool::WorkerLoop() {
  this_workers_pool = this;
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    // Back from waiting aside, a worker beyond the serving cap ends, unless
    // a task waits: a task is never left queued by a worker that could run
    // it (the workers idle meanwhile may all be beyond the cap too), and
    // serving it starts no thread, so the bound on threads holds.
    if (Serving() > max_threads_ && queue_.empty()) break;
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      waiting_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken && idle_ >= kKeptIdle) break;
  }
  --alive_;
  exited_.notify_all();
}

}  // namespace platform::http::internal
