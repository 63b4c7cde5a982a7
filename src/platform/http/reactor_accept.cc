// The reactor's accepting of new connections (see Listen in reactor.h).
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/http/reactor.h"
#include "platform/http/reactor_internals.h"

namespace platform::http::internal {

namespace {

// How long accepting pauses when memory (or the spare descriptor) runs out.
constexpr std::chrono::milliseconds kAcceptPause{100};

// One descriptor the process keeps for accepting when it has none left:
// it is closed, a connection accepted in its place, refused and closed, and
// the spare opened again. Shared by every reactor of the process.
std::mutex spare_mutex;
int spare_fd = -1;  // under spare_mutex

void OpenSpare() {
  std::lock_guard lock(spare_mutex);
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts one connection from `listen_fd` on the spare descriptor's place
// and sends it `refusal`. False when the spare is gone (it could not be
// opened again) or the descriptor went to another thread meanwhile.
bool RefuseOnSpare(int listen_fd, std::string_view refusal) {
  std::lock_guard lock(spare_mutex);
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd < 0) return false;
  ::close(spare_fd);
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  int code = errno;
  if (fd >= 0) {
    ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0 || code == EAGAIN || code == EWOULDBLOCK;
}

}  // namespace

void Reactor::Listen(int fd, Accepted accepted, std::function<void(std::error_code)> failed,
                     std::string_view refusal) {
  OpenSpare();
  std::lock_guard lock(listen_mutex_);
  listen_fd_ = fd;
  refusal_ = refusal;
  accepted_ = std::move(accepted);
  listen_failed_ = std::move(failed);
  epoll_event event{};
  // Exclusive: a new connection wakes one of the reactors sharing the
  // socket, not all of them.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listen_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::error_code error(errno, std::system_category());
    listen_fd_ = -1;
    listen_failed_(error);
  }
}

void Reactor::Unlisten() {
  std::lock_guard lock(listen_mutex_);
  if (listen_fd_ < 0) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);  // gone already while paused
  listen_fd_ = -1;
  accepted_ = nullptr;
  listen_failed_ = nullptr;
}

void Reactor::Accept() {
  std::lock_guard lock(listen_mutex_);
  if (listen_fd_ < 0) return;  // an event fetched before Unlisten
  // One connection per readiness: the socket stays readable while more
  // wait, and the loop takes its other connections' events in between
  // (a second accept would mostly find nothing).
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accepted_(*this, fd, peer);
      return;
    }
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return;  // another reactor took it, or none left
    if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
    if ((code == EMFILE || code == ENFILE) && !refusal_.empty() &&
        RefuseOnSpare(listen_fd_, refusal_)) {
      LOG_EVERY_N(WARNING, 1000) << "accept: " << std::strerror(code)
                                 << "; refusing connections with the spare descriptor";
      return;
    }
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
      // Out of memory, or of descriptors without a spare: pause instead of
      // spinning on a socket that stays readable.
      LOG_EVERY_N(WARNING, 20) << "accept: " << std::strerror(code) << "; pausing";
      loop_->listen_paused = Clock::now() + kAcceptPause;
      return;
    }
    listen_fd_ = -1;
    accepted_ = nullptr;
    auto failed = std::move(listen_failed_);
    listen_failed_ = nullptr;
    failed(std::error_code(code, std::system_category()));
    return;
  }
}

void Reactor::ResumeAccept() {
  loop_->listen_paused.reset();
  std::lock_guard lock(listen_mutex_);
  if (listen_fd_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listen_tag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
}

}  // namespace platform::http::internal
