/*
 * Counts descriptors and reply bytes in two atomic counters and hands out Holds that carry what
 * was taken. Take reserves from the descriptor counter first and the byte counter second, undoing
 * the first if the second is full; a Hold subtracts its amounts once, when reset, assigned over or
 * destroyed. A Hold points back to its budget, so the budget must outlive it.
 */
#include "platform/budget/resource_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace platform::budget {

namespace {

ResourceBudget::Limits ProcessLimits() {
  ResourceBudget::Limits limits;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    limits.descriptors = 1 << 20;
  } else {
    std::size_t total = limit.rlim_cur;
    limits.descriptors = total - ResourceBudget::DescriptorReserve(total);
  }
  // With a limit of 1024 the reserve is 96 and 928 remain; an eighth is 116, so refusals get 64.
  limits.refusals = std::min<std::size_t>(64, limits.descriptors / 8);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // When sysconf cannot tell, memory is 0 and the clamp below gives the 64 MiB floor.
  std::size_t memory = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * page : 0;
  limits.reply_bytes = std::clamp<std::size_t>(memory / 8, 64 << 20, std::size_t{1} << 30);
  return limits;
}

}  // namespace

ResourceBudget& ResourceBudget::Process() {
  static ResourceBudget budget(ProcessLimits());
  return budget;
}

std::size_t ResourceBudget::DescriptorReserve(std::size_t limit) {
  // Everything a client can make the process hold past a moment is counted
  // one by one; the reserve is what is fixed (a few dozen descriptors) and
  // room for handlers' momentary opens, which grows with the workers.
  std::size_t reserve = std::max<std::size_t>(96, limit / 16);
  return limit > 2 * reserve ? reserve : limit - limit / 2;
}

bool ResourceBudget::TakeFrom(std::atomic<std::size_t>& used, std::size_t limit,
                              std::size_t amount) {
  // AddSocket can push the count past the limit, and a request for nothing still succeeds then.
  if (amount == 0) return true;
  std::size_t now = used.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the limit is tested again against the fresh count and
  // racing takers cannot exceed it together.
  do {
    if (now + amount > limit) return false;
  } while (!used.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
  return true;
}

ResourceBudget::Hold ResourceBudget::Take(std::size_t descriptors, std::size_t bytes) {
  Hold hold;
  if (!TakeFrom(descriptors_, Admitted(), descriptors)) return hold;
  if (!TakeFrom(bytes_, limits_.reply_bytes, bytes)) {
    descriptors_.fetch_sub(descriptors, std::memory_order_relaxed);
    return hold;
  }
  hold.budget_ = this;
  hold.descriptors_ = descriptors;
  hold.bytes_ = bytes;
  return hold;
}

ResourceBudget::Hold& ResourceBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // What this Hold already had goes back first; overwriting it would leave those amounts counted
    // for good.
    Reset();
    budget_ = other.budget_;
    descriptors_ = other.descriptors_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.descriptors_ = other.bytes_ = 0;
  }
  return *this;
}

void ResourceBudget::Hold::Reset() {
  if (budget_ == nullptr) return;
  budget_->descriptors_.fetch_sub(descriptors_, std::memory_order_relaxed);
  budget_->bytes_.fetch_sub(bytes_, std::memory_order_relaxed);
  // Clearing the pointer makes a second Reset, or the destructor after it, do nothing.
  budget_ = nullptr;
  descriptors_ = bytes_ = 0;
}

}  // namespace platform::budget
