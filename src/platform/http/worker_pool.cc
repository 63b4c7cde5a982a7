#include "platform/http/worker_pool.h"

#include <glog/logging.h>
#include <pthread.h>

#include <chrono>
#include <cstring>

namespace platform::http::internal {

namespace {
// Workers idle longer than this exit, down to a few kept for the next burst.
constexpr auto kIdleExit = std::chrono::seconds(10);
constexpr std::size_t kKeptIdle = 4;
}  // namespace

WorkerPool::WorkerPool(std::size_t stack_size) : stack_size_(stack_size) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [&] { return alive_ == 0; });
}

bool WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_.notify_one();
    return true;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size_ > 0) pthread_attr_setstacksize(&attributes, stack_size_);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (rc == 0) {
    ++alive_;
    return true;
  }
  LOG(ERROR) << "cannot start a worker thread: " << std::strerror(rc);
  if (alive_ > 0) return true;  // a busy worker takes it when it is done
  queue_.pop_back();
  return false;
}

void* WorkerPool::ThreadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->WorkerLoop();
  return nullptr;
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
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
