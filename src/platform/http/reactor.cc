#include "platform/http/reactor.h"

#include <glog/logging.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/http/reactor_internals.h"
#include "platform/http/resource_budget.h"

namespace platform::http::internal {

namespace {

std::atomic<std::size_t> process_connections{0};

// Bytes read away per readiness of a lingering connection, so one fast
// sender cannot hold the reactor thread.
constexpr std::size_t kLingerReadPerEvent = 1 << 20;

// After a stop, how long a connection still waiting for the header of the
// request it has begun (or, new, for its first) may take to send it: long
// enough for a client that connected just before, short enough that a
// trickling header never holds the stop.
constexpr std::chrono::milliseconds kStopHeaderWait{1000};

// Registrations of edge-triggered connections (see Entry::armed).
constexpr std::uint32_t kEdgeInput = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kParked = EPOLLONESHOT;  // reports nothing, errors once

}  // namespace

constinit thread_local const Reactor* loop_here = nullptr;
constinit thread_local std::uint64_t seat_here = 0;
char listen_tag;
std::atomic<void (*)()> hand_pause{nullptr};

std::size_t ProcessConnections() { return process_connections.load(); }

Reactor::Reactor(ReactorOptions options, WorkerPool& pool) : options_(options), pool_(pool) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PCHECK(epoll_fd_ >= 0 && wake_fd_ >= 0) << "reactor set-up";
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  threads_[0] = std::thread([this] { Run(true); });
  threads_[1] = std::thread([this] { Run(false); });
}

Reactor::~Reactor() {
  Close();
  {
    std::unique_lock lock(mutex_);
    WaitClosed(lock);
    exit_ = true;
  }
  Wake();
  {
    std::lock_guard lock(watch_mutex_);
    watch_exit_ = true;
  }
  watch_wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void Reactor::Add(int fd, std::unique_ptr<ReactorConnection> connection) {
  auto* entry = new Entry(this, fd, std::move(connection));
  entry->connection->Attach(ReactorHooks{
      .wake = [this, entry] { Hand(entry, ConnEvent::kWoken); },
      .release = [this, entry] { Hand(entry, ConnEvent::kReleased); },
      .pool = &pool_,
      .seat = [this](std::function<void()>& task) { return Seat(task); },
  });
  {
    std::lock_guard lock(mutex_);
    entries_.insert(entry);
    process_connections.fetch_add(1);
    open_.fetch_add(1, std::memory_order_relaxed);
    ResourceBudget::Process().AddSocket();
  }
  Hand(entry, ConnEvent::kAdded);
}

void Reactor::Refuse(int fd, std::string_view reply) {
  // Whatever the client sent already is read away first, so the close that
  // follows does not turn into a reset that destroys the reply in flight.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  auto* entry = new Entry(this, fd, nullptr);
  {
    std::lock_guard lock(mutex_);
    entries_.insert(entry);
    process_connections.fetch_add(1);
    open_.fetch_add(1, std::memory_order_relaxed);
    ResourceBudget::Process().AddSocket();
  }
  Hand(entry, ConnEvent::kReleased);
}

void Reactor::Hand(Entry* entry, ConnEvent event) {
  std::lock_guard lock(mutex_);
  handed_.emplace_back(entry, event);
  // Under the lock: once it is released the reactor may close this entry,
  // see none left and end, closing the wake-up descriptor. The loop's own
  // thread takes what it handed before it waits again.
  if (loop_here != this) {
    Wake();
    return;
  }
  handed_unwoken_.store(true);
  if (seat_here == 0) return;
  // A seated turn, which the watch may take the loop from at any moment:
  // the flag is up before the turn is read, so either the new loop sees the
  // flag before it waits or this sees the turn moved on and wakes it.
  if (auto pause = hand_pause.load()) pause();
  if (seat_turn_.load() != seat_here) Wake();
}

void Reactor::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Reactor::Stop() {
  stopping_.store(true);
  Wake();
}

bool Reactor::Shutdown(Clock::time_point deadline) {
  Stop();
  std::unique_lock lock(mutex_);
  bool finished = closed_.wait_until(lock, deadline, [&] { return entries_.empty(); });
  if (!finished) {
    LOG(WARNING) << entries_.size() << " connection(s) still busy at the stop's deadline; "
                 << "cutting them";
    lock.unlock();
    Close();
    lock.lock();
  }
  WaitClosed(lock);
  return finished;
}

void Reactor::Close() {
  stopping_.store(true);
  {
    std::lock_guard lock(mutex_);
    cutting_ = true;
    // Descriptors close only under this lock, so none here is stale.
    for (Entry* entry : entries_) ::shutdown(entry->fd, SHUT_RDWR);
  }
  Wake();
}

void Reactor::WaitClosed(std::unique_lock<std::mutex>& lock) {
  closed_.wait(lock, [&] { return entries_.empty(); });
}

void Reactor::SetDeadline(Entry* entry, Clock::time_point deadline) {
  Untime(entry);
  entry->loop->timer = loop_->timers.emplace(deadline, entry);
  entry->loop->timed = true;
}

void Reactor::WaitUntil(Entry* entry, Clock::time_point deadline) {
  SetDeadline(entry, deadline);
  Arm(entry);
}

void Reactor::Untime(Entry* entry) {
  if (!entry->loop->timed) return;
  loop_->timers.erase(entry->loop->timer);
  entry->loop->timed = false;
}

void Reactor::Arm(Entry* entry) {
  if (IsWaiting(entry->loop->state) && entry->connection != nullptr &&
      entry->connection->EdgeTriggered()) {
    if (entry->loop->armed != kEdgeInput) {
      // Registering reports input that the socket holds already.
      epoll_event event{};
      event.events = kEdgeInput;
      event.data.ptr = entry;
      int op = entry->loop->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (::epoll_ctl(epoll_fd_, op, entry->fd, &event) != 0) {
        ArmFailed(entry);
        return;
      }
      entry->loop->registered = true;
      entry->loop->armed = kEdgeInput;
    }
    if (!entry->connection->InputDrained() && !entry->loop->unannounced) {
      entry->loop->unannounced = true;
      loop_->unannounced.push_back(entry);  // no edge would come for it: read it next turn
    }
    return;
  }
  epoll_event event{};
  event.events = EPOLLONESHOT;
  const ReactorConnection* connection = entry->connection.get();
  if (entry->loop->state == ConnState::kSending) {
    // Input (a next request) waits until the reply is out.
    event.events |= connection->SendWantsRead() ? EPOLLIN : EPOLLOUT;
  } else {
    if (connection == nullptr || connection->WantsReadable()) event.events |= EPOLLIN | EPOLLRDHUP;
    if (connection != nullptr && connection->WantsWritable()) event.events |= EPOLLOUT;
  }
  event.data.ptr = entry;
  int op = entry->loop->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, op, entry->fd, &event) != 0) {
    ArmFailed(entry);
    return;
  }
  entry->loop->registered = true;
  entry->loop->armed = event.events;
}

void Reactor::ArmFailed(Entry* entry) {
  PLOG(ERROR) << "epoll_ctl";
  Handle(entry, ConnEvent::kArmFailed);
}

bool Reactor::Place(Entry* entry) {
  // The reactor's own seat while a watch runs; a pool that would refuse
  // the request refuses it here too.
  if (watching_.load() && !pool_.Saturated()) {
    loop_->seated.push_back(Seated{.entry = entry});
    return true;
  }
  return pool_.Post(
      [this, entry] { Hand(entry, Answer(entry->connection->Serve(Seat::kWorker))); });
}

void Reactor::DrainBacklog(bool cutting) {
  while (!loop_->backlog.empty()) {
    auto [entry, refuse_at] = loop_->backlog.front();
    if (cutting) {
      loop_->backlog.pop_front();
      Handle(entry, ConnEvent::kCut, cutting);
      continue;
    }
    if (Place(entry)) {
      loop_->backlog.pop_front();
      continue;
    }
    if (Clock::now() < refuse_at) return;
    loop_->backlog.pop_front();
    Handle(entry, ConnEvent::kWaitedTooLong, cutting);
  }
}

void Reactor::Linger(Entry* entry) {
  // The connection ends first: over TLS its close alert is its last write,
  // and a client that reads the reply and then the end of the stream sees
  // an orderly close rather than a truncation.
  entry->connection.reset();
  ::shutdown(entry->fd, SHUT_WR);
  WaitUntil(entry, Clock::now() + options_.linger_timeout);
}

void Reactor::ReadAway(Entry* entry) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(entry->fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (total < kLingerReadPerEvent) continue;
      Arm(entry);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(entry);
      return;
    }
    CloseEntry(entry);  // the peer closed too, or failed
    return;
  }
}

void Reactor::CloseEntry(Entry* entry, bool reset) {
  Untime(entry);
  if (reset || (entry->connection != nullptr && entry->connection->ResetOnClose())) {
    // A reply broken off with bytes still queued: a plain close would keep
    // them in the kernel, retrying a client that takes nothing; a reset
    // frees them now and tells the client at once.
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (entry->loop->unannounced) std::erase(loop_->unannounced, entry);
  // Every registration is removed first: the close alone leaves the epoll
  // set only with the socket's last descriptor, and a copy may live on (in
  // a process being spawned), so one still armed would report this entry
  // once it is freed.
  if (entry->loop->registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->fd, nullptr);
  // The connection may still write (a TLS close alert) to its descriptor:
  // end it while the descriptor is open, so the number cannot have been
  // reused by a new connection.
  entry->connection.reset();
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
    ::close(entry->fd);  // also leaves the epoll set
    process_connections.fetch_sub(1);
    open_.fetch_sub(1, std::memory_order_relaxed);
    ResourceBudget::Process().RemoveSocket();
    if (entries_.empty()) closed_.notify_all();
  }
  delete entry;
}

bool Reactor::Cutting(std::optional<bool>& cutting) {
  if (!cutting) {
    std::lock_guard lock(mutex_);
    cutting = cutting_;
  }
  return *cutting;
}

void Reactor::Handle(Entry* entry, ConnEvent event, std::optional<bool> cutting) {
  auto holds = [&](Fact fact) {
    const ReactorConnection* connection = entry->connection.get();
    switch (fact) {
      case kStopping:
        return loop_->stop_seen;
      case kCutting:
        return Cutting(cutting);
      case kResident:
        return connection != nullptr && connection->Resident();
      case kLingers:
        return connection == nullptr || connection->LingerOnClose();
      case kBegunNow:
        return connection->MidRequest();
      case kOwnLimit:
        return connection->Deadline().has_value();
      case kReadsDisk:
        return connection->SendReadsDisk();
    }
    return false;
  };
  Step step = StepFor(entry->loop->state, event, holds);
  DCHECK(step.ruled) << "no rule for event " << static_cast<int>(event) << " in state "
                     << static_cast<int>(entry->loop->state);
  // Before the action, which may free the entry.
  entry->loop->state = step.to;
  Perform(entry, step.action, cutting);
}

void Reactor::Perform(Entry* entry, Action action, std::optional<bool> cutting) {
  ReactorConnection* connection = entry->connection.get();
  switch (action) {
    case Action::kNothing:
      return;
    case Action::kPark:
      // Only an edge-triggered registration reports while a request is
      // served: input for a later request (or a body its handler reads
      // itself). It is quiet until the connection waits again, when
      // registering anew reports what is there.
      if (entry->loop->armed == kEdgeInput) {
        epoll_event event{};
        event.events = kParked;
        event.data.ptr = entry;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry->fd, &event);
        entry->loop->armed = kParked;
      }
      return;
    case Action::kAdmit: {
      // A new connection's request is often there already: read it now
      // rather than after every readiness queued before it.
      auto limit = options_.header_read_timeout;
      if (loop_->stop_seen) limit = std::min(limit, kStopHeaderWait);
      SetDeadline(entry, Clock::now() + limit);
      Handle(entry, Answer(connection->OnReadable()), cutting);
      return;
    }
    case Action::kRead:
      Handle(entry, Answer(connection->OnReadable()), cutting);
      return;
    case Action::kReadAway:
      ReadAway(entry);
      return;
    case Action::kFinish:
      Handle(entry, Answer(connection->OnStop(Cutting(cutting))), cutting);
      return;
    case Action::kCutOff: {
      ::shutdown(entry->fd, SHUT_RDWR);
      [[maybe_unused]] Next next = connection->OnStop(/*cut=*/true);
      DCHECK(next == Next::kHold);
      Untime(entry);
      return;
    }
    case Action::kWaitOwn:
      WaitUntil(entry, *connection->Deadline());
      return;
    case Action::kWaitHeader:
      WaitUntil(entry, Clock::now() + options_.header_read_timeout);
      return;
    case Action::kWaitKept:
      Arm(entry);
      return;
    case Action::kRest: {
      auto limit = entry->loop->state == ConnState::kBegun ? options_.header_read_timeout
                                                           : options_.idle_timeout;
      if (loop_->stop_seen) limit = std::min(limit, kStopHeaderWait);
      WaitUntil(entry, Clock::now() + limit);
      return;
    }
    case Action::kShorten:
      SetDeadline(entry, std::min(entry->loop->timer->first, Clock::now() + kStopHeaderWait));
      return;
    case Action::kDispatch:
      Untime(entry);
      // Behind the requests that wait already, in order.
      if (loop_->backlog.empty() && Place(entry)) return;
      loop_->backlog.emplace_back(entry, Clock::now() + kWorkerWait);
      return;
    case Action::kSendAside:
      // The next piece of the reply reads its file, whose pages may not
      // be cached: it goes where a request would, to the seat (whose
      // thread the watch replaces if the disk is slow) or a worker, so a
      // slow disk delays only the replies that read from it.
      Untime(entry);
      if (!Place(entry)) Handle(entry, ConnEvent::kNoWorker, cutting);
      return;
    case Action::kSendHere:
      Handle(entry, Answer(connection->OnSendable()), cutting);
      return;
    case Action::kWaitSend:
      // Each bit of progress renews the stall limit.
      WaitUntil(entry, Clock::now() + options_.stall_timeout);
      return;
    case Action::kAwaitRelease:
      Untime(entry);
      return;
    case Action::kRefuse:
      connection->RefuseBusy();
      Linger(entry);
      return;
    case Action::kLinger:
      Linger(entry);
      return;
    case Action::kClose:
      CloseEntry(entry);
      return;
    case Action::kReset:
      CloseEntry(entry, /*reset=*/true);
      return;
  }
}

bool Reactor::Loop() {
  loop_here = this;
  // Small batches: new connections and hand-backs are taken between them.
  std::vector<epoll_event> events(64);
  for (;;) {
    int timeout = 1000;
    std::optional<Clock::time_point> next_timer = loop_->listen_paused;
    if (!loop_->timers.empty() && (!next_timer || loop_->timers.begin()->first < *next_timer)) {
      next_timer = loop_->timers.begin()->first;
    }
    if (next_timer) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_timer - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    // Queued by the last seated turns, or handed by this thread unwoken.
    if (!loop_->seated.empty() || !loop_->unannounced.empty() || handed_unwoken_.exchange(false)) {
      timeout = 0;
    }
    // Requests waiting for a worker look for one every millisecond.
    if (!loop_->backlog.empty()) timeout = std::min(timeout, 1);
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) PLOG(ERROR) << "epoll_wait";
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      if (tag == &listen_tag) {
        Accept();
        continue;
      }
      Handle(static_cast<Entry*>(tag), ConnEvent::kReady);
    }
    if (loop_->listen_paused && *loop_->listen_paused <= Clock::now()) ResumeAccept();
    if (!loop_->unannounced.empty()) {
      std::vector<Entry*> unannounced;
      unannounced.swap(loop_->unannounced);
      // Each entry once: only its own turn may close it.
      for (Entry* entry : unannounced) entry->loop->unannounced = false;
      // An edge may have served it already this turn.
      for (Entry* entry : unannounced) Handle(entry, ConnEvent::kWoken);
    }

    std::vector<std::pair<Entry*, ConnEvent>> handed;
    bool cutting;
    bool exit;
    {
      std::lock_guard lock(mutex_);
      handed.swap(handed_);
      cutting = cutting_;
      exit = exit_ && entries_.empty();
    }
    if (exit) {
      loop_here = nullptr;
      return false;
    }
    bool stopping = stopping_.load();
    if (stopping && !loop_->stop_seen) {
      // Stop: every connection waiting in the reactor (each has a time
      // limit) learns it now; busy ones when they come back.
      loop_->stop_seen = true;
      std::vector<Entry*> waiting;
      for (auto& [deadline, entry] : loop_->timers) waiting.push_back(entry);
      for (Entry* entry : waiting) Handle(entry, ConnEvent::kStop, cutting);
    }
    for (auto [entry, event] : handed) Handle(entry, event, cutting);
    DrainBacklog(cutting);
    while (!loop_->timers.empty() && loop_->timers.begin()->first <= Clock::now()) {
      Entry* entry = loop_->timers.begin()->second;
      Untime(entry);
      Handle(entry, ConnEvent::kDeadline, cutting);
    }
    if (!ServeSeated(cutting)) return true;
  }
}

}  // namespace platform::http::internal
