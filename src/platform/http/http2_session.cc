/*
 * Forwards the session's interface to Http2SessionCore and, in Run, plays the owner for a caller
 * that wants to block. Run starts the session with a host whose wake writes to an eventfd, then
 * polls that eventfd beside the socket between pumps until the session ends. It then waits for
 * release, since handlers may still be running on the pool.
 */
#include "platform/http/http2_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/http/http2_core.h"

namespace platform::http::internal {

Http2Session::Http2Session(SessionIo& io, const Handler& handler, const ServerOptions& options,
                           ConnectionInfo info, Http2Limits limits)
    : impl_(std::make_unique<Http2SessionCore>(io, handler, options, std::move(info), limits)) {}

Http2Session::~Http2Session() = default;

bool Http2Session::Start(Http2Host host) { return impl_->Start(std::move(host)); }

Http2Session::Wait Http2Session::Pump() { return impl_->Pump(); }

Http2Session::Wait Http2Session::Stop(bool cut) { return impl_->Stop(cut); }

bool Http2Session::EndedWithUnsentOutput() const { return impl_->EndedWithUnsentOutput(); }

void Http2Session::Run(WorkerPool* pool) {
  // Declared before the pool, so they outlive the handlers that release.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return;
  {
    std::optional<WorkerPool> own;
    if (pool == nullptr) {
      own.emplace(WorkerPoolOptions{.max_threads = impl_->limits().max_concurrent_streams,
                                    .max_queued = impl_->limits().max_concurrent_streams});
      pool = &*own;
    }
    Http2Host host{
        .pool = pool,
        .wake =
            [wake_fd] {
              // Wakes before the next poll add up in the eventfd's counter and cause one return. A
              // failed write can be ignored: a full counter is readable already.
              std::uint64_t one = 1;
              [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
            },
        .release =
            [&] {
              // Notifying under the mutex keeps Run from returning, and destroying changed, before
              // notify_all is done.
              std::lock_guard lock(mutex);
              released = true;
              changed.notify_all();
            },
    };
    Wait wait{.ended = !Start(std::move(host))};
    if (wait.ended) {
      released = true;
    } else {
      wait = Pump();
    }
    while (!wait.ended) {
      short events = static_cast<short>((wait.read ? POLLIN : 0) | (wait.write ? POLLOUT : 0));
      pollfd fds[2] = {{impl_->io().Fd(), events, 0}, {wake_fd, POLLIN, 0}};
      // Rounding up turns 0.4 ms into 1, not 0, which would spin until the deadline. The clamp
      // makes a past deadline 0 and caps the wait at a second.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - Clock::now());
      int n = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000)));
      if (n < 0 && errno != EINTR) {
        wait = impl_->End();
        break;
      }
      // The counter is emptied before Pump, so a wake that arrives during Pump makes the next poll
      // return at once.
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
      }
      if (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
        wait = impl_->End();
        break;
      }
      wait = Pump();
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  }
  ::close(wake_fd);
}

}  // namespace platform::http::internal
