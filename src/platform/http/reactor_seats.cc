// The reactor's seat and its watch (see Seats in reactor.h): requests and
// handler tasks served on the loop's own thread, and the hand-over of the
// loop to the watch when one of them stays.
#include <glog/logging.h>

#include <iterator>
#include <mutex>

#include "platform/http/reactor.h"
#include "platform/http/reactor_internals.h"

namespace platform::http::internal {

namespace {
// Ticks without a request after which the watch sleeps until the next one.
constexpr int kQuietTicks = 250;
}  // namespace

bool Reactor::Seat(std::function<void()>& task) {
  // Never from a seated task: the loop may have moved on meanwhile.
  if (loop_here != this || seat_here != 0 || !watching_.load() || pool_.Saturated()) {
    return false;
  }
  loop_->seated.push_back(Seated{.task = std::move(task)});
  return true;
}

bool Reactor::ServeSeated(bool cutting) {
  if (loop_->seated.empty()) return true;
  {
    std::lock_guard lock(batch_mutex_);
    batch_.swap(loop_->seated);
    batch_next_ = 0;
  }
  for (;;) {
    Seated item;
    {
      std::lock_guard lock(batch_mutex_);
      if (batch_next_ >= batch_.size()) {
        batch_.clear();
        batch_next_ = 0;
        return true;
      }
      item = std::move(batch_[batch_next_++]);
    }
    Entry* entry = item.entry;
    std::uint64_t turn = seat_turn_.fetch_add(1) + 1;  // odd while it runs
    if (watch_asleep_.load()) {
      std::lock_guard lock(watch_mutex_);
      watch_wake_.notify_one();
    }
    Next next = Next::kWait;
    seat_here = turn;
    if (entry != nullptr) {
      next = entry->connection->Serve(Seat::kReactor);
    } else {
      item.task();  // hands back what it touches itself
      item.task = nullptr;
    }
    seat_here = 0;
    if (std::uint64_t expected = turn; seat_turn_.compare_exchange_strong(expected, turn + 1)) {
      if (entry != nullptr) Handle(entry, Answer(next), cutting);
      continue;
    }
    // The watch took over the loop while this ran, and with it what was
    // still to be served (see TakeOverBatch): from here on this thread is a
    // worker, and what it holds goes back to the loop.
    loop_here = nullptr;
    if (entry != nullptr) Hand(entry, Answer(next));
    std::vector<Seated> left;
    {
      std::lock_guard lock(batch_mutex_);
      left.assign(
          std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(batch_next_)),
          std::make_move_iterator(batch_.end()));
      batch_.clear();
      batch_next_ = 0;
    }
    for (Seated& rest : left) {        // what the watch has not taken over yet, or kept
      if (!HandOn(rest)) rest.task();  // this thread is as good a worker as any
    }
    return false;
  }
}

bool Reactor::HandOn(Seated& item) {
  if (item.entry != nullptr) {
    Hand(item.entry, ConnEvent::kUnserved);
    return true;
  }
  return pool_.Post(item.task);
}

void Reactor::TakeOverBatch() {
  // The old thread keeps only the request it is in: the rest of its turn
  // goes back to the loop now, not once that request is done (a request
  // that waits on a slow client would hold the others for as long).
  std::lock_guard lock(batch_mutex_);
  std::vector<Seated> kept;
  for (std::size_t i = batch_next_; i < batch_.size(); ++i) {
    if (!HandOn(batch_[i])) kept.push_back(std::move(batch_[i]));  // for the old thread
  }
  batch_.resize(batch_next_);
  for (Seated& item : kept) batch_.push_back(std::move(item));
}

bool Reactor::Watch() {
  std::unique_lock lock(watch_mutex_);
  watching_.store(true);
  std::uint64_t last = seat_turn_.load();
  int quiet = 0;
  for (;;) {
    if (quiet >= kQuietTicks) {
      // Idle: sleep until a request begins (ServeSeated wakes the watch).
      watch_asleep_.store(true);
      watch_wake_.wait(lock, [&] { return watch_exit_ || seat_turn_.load() != last; });
      watch_asleep_.store(false);
      last = seat_turn_.load();
      quiet = 0;
    }
    watch_wake_.wait_for(lock, kStallTick, [&] { return watch_exit_; });
    if (watch_exit_) {
      watching_.store(false);
      return false;
    }
    std::uint64_t now = seat_turn_.load();
    if ((now & 1) != 0 && now == last) {
      // The same request for a whole tick: its thread keeps it, and this
      // one becomes the reactor.
      if (seat_turn_.compare_exchange_strong(now, now + 1)) {
        watching_.store(false);
        TakeOverBatch();
        return true;
      }
    }
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

void Reactor::Run(bool loop) {
  for (;;) {
    if (loop ? !Loop() : !Watch()) return;
    loop = !loop;
  }
}

}  // namespace platform::http::internal
