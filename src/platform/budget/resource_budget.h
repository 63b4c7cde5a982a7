// What the server's clients may make the process hold, as two budgets
// shared by every listener and every module:
//
// - descriptors: the descriptor limit (RLIMIT_NOFILE) less a reserve for
//   what is fixed or held only for a moment (see DescriptorReserve). Every
//   descriptor a client can make the process hold past a moment is counted
//   one by one while it is held: each connection's socket from accept to
//   close; the file a download handler opens for its reply and the
//   duplicate an HTTP/1.1 transfer or an HTTP/2 stream keeps past its
//   handler; the files, directories and temporaries of a push or an upload
//   while its body streams in; the file and the change notifier of each
//   live log stream and the files of a log archive being made; the central
//   log's open service files and the copies its flush makes to sync them.
//   A new connection beyond the budget gets the connection cap's 503; a
//   request that finds it spent is refused with 503 (kNoDescriptorLeft)
//   before anything of it is written or created; a reply that finds it
//   spent is sent by its handler's worker without a duplicate; the central
//   log closes its least recently written file to open another.
// - buffered reply bytes: the read-ahead buffers of replies that go on
//   after their handler returned (TLS file transfers, HTTP/2 file ranges).
//   A reply that finds it spent is sent by its handler's worker.
//
// Holds are taken all or nothing and given back by their Hold, so whatever
// ends what holds them (a reply done, reset or stalled, a connection cut, a
// push failed, a stream's client gone) gives back what it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace platform::budget {

// What a handler that found no descriptor left answers with its 503.
inline constexpr std::string_view kNoDescriptorLeft = "too many files open; try again later";

class ResourceBudget {
 public:
  struct Limits {
    std::size_t descriptors = 0;
    std::size_t reply_bytes = 0;
    // Of `descriptors`, kept for connections refused at the cap while they
    // read away their request before closing: connections and holds take
    // the rest, so refusals never take the process past the budget.
    std::size_t refusals = 0;
  };

  // The process's budget: descriptors from RLIMIT_NOFILE at first use (see
  // DescriptorReserve), of them an eighth (at most 64) for refusals, reply
  // bytes an eighth of the memory, 64 MiB to 1 GiB.
  static ResourceBudget& Process();
  // The part of a descriptor limit `limit` the budget leaves uncounted, for
  // what no client decides: the standard streams and the server's own log
  // files, the listening sockets, each reactor's epoll and wake-up
  // descriptors, the follower of the server's own log and the watcher of
  // the permission groups, the pipes of a spawned process (df), outbound
  // clients, one file the central log syncs at a time, and what handlers
  // open for a moment (a listing, a small file read whole, a lock taken
  // and released). A sixteenth of the limit, at least 96; half of a limit
  // below 192.
  static std::size_t DescriptorReserve(std::size_t limit);

  explicit ResourceBudget(Limits limits) : limits_(limits) {}
  ResourceBudget(const ResourceBudget&) = delete;
  ResourceBudget& operator=(const ResourceBudget&) = delete;

  // What is taken; given back when it is destroyed or reset. Movable.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Reset(); }
    Hold(Hold&& other) noexcept { *this = static_cast<Hold&&>(other); }
    Hold& operator=(Hold&& other) noexcept;
    explicit operator bool() const { return budget_ != nullptr; }
    void Reset();

   private:
    friend class ResourceBudget;
    ResourceBudget* budget_ = nullptr;
    std::size_t descriptors_ = 0;
    std::size_t bytes_ = 0;
  };

  // Any thread: `descriptors` and `bytes` if both fit in what is left
  // (refusals' descriptors aside), else nothing (an empty Hold).
  Hold Take(std::size_t descriptors, std::size_t bytes = 0);
  // Any thread: counts a connection's socket, budget or not (it is
  // accepted already; the caller refuses it when DescriptorsSpent says so).
  void AddSocket() { descriptors_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveSocket() { descriptors_.fetch_sub(1, std::memory_order_relaxed); }
  // No descriptor is left for a new connection (or a hold).
  bool DescriptorsSpent() const { return DescriptorsInUse() >= Admitted(); }
  // Not even a refusal's: a connection refused now closes at once.
  bool RefusalsSpent() const { return DescriptorsInUse() >= limits_.descriptors; }
  // Descriptors connections and holds may take together.
  std::size_t Admitted() const { return limits_.descriptors - limits_.refusals; }

  const Limits& limits() const { return limits_; }
  std::size_t DescriptorsInUse() const { return descriptors_.load(std::memory_order_relaxed); }
  std::size_t ReplyBytesInUse() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  static bool TakeFrom(std::atomic<std::size_t>& used, std::size_t limit, std::size_t amount);

  const Limits limits_;
  std::atomic<std::size_t> descriptors_{0};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace platform::budget
