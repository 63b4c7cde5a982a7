/*
 * Answers reads from a cache of all groups and turns to the store when the cache has no answer. A
 * read takes the store's change stamp, refills the cache if it is stale, and then looks the group
 * up. A write goes to the store first and invalidates the cache afterwards, and a refill that
 * overlaps a write is not installed. refill_mu_ is taken before state_mu_, never the other way
 * round.
 */
#include "common/auth/authorization/permissions/group_controller.h"

#include <glog/logging.h>

#include <algorithm>
#include <cctype>

namespace permissions {
namespace {

std::string Lower(std::string text) {
  // The parameter is unsigned because tolower is undefined for negative values, which a plain char
  // above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

Error InvalidName(const std::string& name) {
  return PermissionsError("Invalid group name \"" + name +
                          "\": a group name must not contain \"/\" or be \".\" or \"..\"");
}

}  // namespace

GroupController::GroupController(std::shared_ptr<backend::Backend> backend,
                                 GroupControllerOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {
  // Filled before the watch starts. A change that lands between the two brings no notification and
  // is picked up by the stamp or the refresh period.
  setCache();
  if (!options_.watch) return;
  LOG(INFO) << "watching for backend changes";
  watch_ = backend_->Watch([this](const backend::DBEvent& event) {
    LOG(INFO) << "Auth Groups change detected: " << event.Value;
    setCache();
  });
}

GroupController::~GroupController() { watch_.reset(); }

std::unique_ptr<GroupController> NewGroupController(std::shared_ptr<backend::Backend> backend,
                                                    GroupControllerOptions options) {
  return std::make_unique<GroupController>(std::move(backend), std::move(options));
}

void GroupController::setCache() {
  // Read before waiting for the lock, so it may be older than the stamp another refill has just
  // recorded. That costs one refill too many at worst, and hides no change.
  std::optional<std::string> stamp = backend_->ChangeStamp();
  std::lock_guard<std::mutex> refilling(refill_mu_);
  refill(stamp);
}

void GroupController::refill(const std::optional<std::string>& stamp) {
  LOG(INFO) << "Setting groups cache";
  // The period counts from before the read: with 2000 ms and a List that takes 500 ms, the cache
  // goes stale 1500 ms after List returns.
  const auto started = std::chrono::steady_clock::now();
  // Must come before List. Taken after it, a delete that finished in between would go unnoticed,
  // and the deleted group would be installed as current.
  const std::uint64_t generation = cache_.Generation();
  std::vector<types::Group> groups = backend_->List();
  if (options_.before_install) options_.before_install();
  if (!cache_.SetGroupsIfCurrent(generation, groups)) {
    // The write that invalidated it moved the stamp too, so the next read
    // refills again (or, without a stamp, the next notification does).
    VLOG(2) << "groups changed while the cache was refilled; it stays invalid";
  }
  std::lock_guard<std::mutex> state(state_mu_);
  filled_stamp_ = stamp;
  next_refresh_ = started + options_.refresh_period;
}

bool GroupController::fresh(const std::optional<std::string>& stamp) {
  std::lock_guard<std::mutex> state(state_mu_);
  if (std::chrono::steady_clock::now() >= next_refresh_) return false;
  // A store that cannot tell leaves it to the period.
  return !stamp || stamp == filled_stamp_;
}

void GroupController::refreshIfStale() {
  // Read before the groups: a change completed after this read moves the
  // stamp again and is seen by a later read.
  const std::optional<std::string> stamp = backend_->ChangeStamp();
  // Checked again under the lock: if ten reads find the cache stale together, the first refills
  // and the others find it fresh once they get the lock.
  if (fresh(stamp)) return;
  std::lock_guard<std::mutex> refilling(refill_mu_);
  if (fresh(stamp)) return;  // another read refilled meanwhile
  refill(stamp);
}

std::vector<types::Group> GroupController::List() {
  refreshIfStale();
  if (auto groups = cache_.List()) {
    VLOG(2) << "len: " << groups->size();
    VLOG(2) << "Getting Auth Groups list from local cache";
    return std::move(*groups);
  }
  // Reached while the cache is invalid, for example right after a write.
  return backend_->List();
}

std::optional<types::Group> GroupController::Get(const std::string& name) {
  const std::string key = Lower(name);
  if (!types::IsSinglePathComponent(key)) return std::nullopt;
  refreshIfStale();
  if (auto group = cache_.Get(key)) {
    VLOG(2) << "Getting Auth Group: " << key << " from local cache";
    return group;
  }
  // An invalid cache and an unknown name both end here, so asking for a group that does not exist
  // reads the store each time.
  return backend_->Get(key);
}

std::optional<Error> GroupController::Set(types::Group& group) {
  group.Name = Lower(Trim(group.Name));
  if (group.Name.empty()) return PermissionsError("Can't create a group with empty name");
  if (!types::IsSinglePathComponent(group.Name)) return InvalidName(group.Name);
  auto failed = backend_->Set(group);
  // Done after the write: invalidating first would let a refill read the old group and install it
  // as valid. Done on failure too, since an error does not prove that the store is unchanged.
  cache_.Invalidate();
  if (failed) return Error{ErrorKind::kStorage, failed->message};
  return std::nullopt;
}

std::optional<Error> GroupController::Delete(const std::string& name) {
  if (name.empty()) return PermissionsError("Group name is empty");
  // Lower-cased like Set and Get, so deleting "Admins" removes the group
  // stored as "admins" instead of answering success and removing nothing.
  const std::string key = Lower(name);
  // The message quotes the name as the caller wrote it, not the lower-cased key.
  if (!types::IsSinglePathComponent(key)) return InvalidName(name);
  auto failed = backend_->Delete(key);
  cache_.Invalidate();
  if (failed) return Error{ErrorKind::kStorage, failed->message};
  return std::nullopt;
}

std::unique_ptr<backend::WatchHandle> GroupController::Watch(
    std::function<void(const backend::DBEvent&)> on_change) {
  return backend_->Watch(std::move(on_change));
}

}  // namespace permissions
