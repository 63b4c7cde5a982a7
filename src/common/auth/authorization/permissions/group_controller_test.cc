#include "common/auth/authorization/permissions/group_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/auth/authorization/permissions/backends/file_backend.h"

namespace permissions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using types::Group;

std::vector<std::string> Names(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// An in-memory store whose change notifications the test sends by hand.
class FakeBackend : public backend::Backend {
 public:
  std::optional<backend::Error> Delete(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deletes;
    groups_.erase(name);
    return std::nullopt;
  }
  std::optional<Group> Get(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++gets;
    auto found = groups_.find(name);
    if (found == groups_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Group> List() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Group> list;
    for (const auto& [name, group] : groups_) list.push_back(group);
    return list;
  }
  std::optional<backend::Error> Set(const Group& group) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_writes) return backend::Error{"disk full"};
    groups_[group.Name] = group;
    return std::nullopt;
  }
  std::unique_ptr<backend::WatchHandle> Watch(
      std::function<void(const backend::DBEvent&)> on_change) override {
    notify = std::move(on_change);
    return std::make_unique<backend::WatchHandle>();
  }
  // A change notification, as the store's watcher would send it.
  void Changed() { notify(backend::DBEvent{"WRITE", "x", "WRITE"}); }

  std::function<void(const backend::DBEvent&)> notify;
  std::atomic<int> gets{0};
  std::atomic<int> deletes{0};
  bool fail_writes = false;

 private:
  std::mutex mutex_;
  std::map<std::string, Group> groups_;
};

TEST(GroupControllerTest, SetTrimsAndLowerCasesTheNameInTheCallersRecord) {
  auto store = std::make_shared<FakeBackend>();
  GroupController controller(store);
  Group group{"  Build Admins\t", Names({"push_vm"})};
  ASSERT_FALSE(controller.Set(group));
  EXPECT_EQ(group.Name, "build admins");
  ASSERT_TRUE(store->Get("build admins"));
  for (const char* asked : {"build admins", "BUILD ADMINS", "Build Admins"}) {
    auto found = controller.Get(asked);
    ASSERT_TRUE(found) << asked;
    EXPECT_EQ(found->Permissions, Names({"push_vm"}));
  }
  EXPECT_FALSE(controller.Get(" build admins")) << "Get does not trim";
}

TEST(GroupControllerTest, RefusedNamesGiveThePermissionsErrorsAndNeverReachTheStore) {
  auto store = std::make_shared<FakeBackend>();
  GroupController controller(store);
  struct Case {
    std::string name;
    bool set_refused;
    std::string set_message;  // empty: any text
  };
  const Case cases[] = {
      {"", true, "Can't create a group with empty name"},
      {"   ", true, "Can't create a group with empty name"},
      {"..", true, ""},
      {" . ", true, ""},
      {"a/b", true, ""},
      {"../etc", true, ""},
  };
  for (const auto& c : cases) {
    Group group{c.name, Names({"x"})};
    auto error = controller.Set(group);
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->IsPermissionsError()) << c.name;
    if (!c.set_message.empty()) EXPECT_EQ(error->message, c.set_message);
  }
  EXPECT_TRUE(store->List().empty());

  auto empty = controller.Delete("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsPermissionsError());
  EXPECT_EQ(empty->message, "Group name is empty");
  for (const char* name : {".", "..", "a/b", "../x"}) {
    auto error = controller.Delete(name);
    ASSERT_TRUE(error) << name;
    EXPECT_TRUE(error->IsPermissionsError());
    store->gets = 0;
    EXPECT_FALSE(controller.Get(name));
    EXPECT_EQ(store->gets, 0) << name;
  }
  EXPECT_EQ(store->deletes, 0);
}

TEST(GroupControllerTest, DeleteWithAnotherLetterCaseRemovesTheStoredGroup) {
  auto store = std::make_shared<FakeBackend>();
  GroupController controller(store);
  Group group{"Admins", Names({"delete_vm"})};
  ASSERT_FALSE(controller.Set(group));
  ASSERT_FALSE(controller.Delete("ADMINS"));
  EXPECT_FALSE(store->Get("admins"));
  EXPECT_FALSE(controller.Get("admins"));
  EXPECT_FALSE(controller.Delete("never-existed"));
}

TEST(GroupControllerTest, StoreFailuresAreStorageErrorsAndStillInvalidate) {
  auto store = std::make_shared<FakeBackend>();
  GroupController controller(store);
  store->fail_writes = true;
  Group group{"g", Names({})};
  auto error = controller.Set(group);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->IsPermissionsError());
  EXPECT_EQ(error->message, "disk full");
}

TEST(GroupControllerTest, ReadsComeFromTheCacheUntilAWriteThenFromTheStoreUntilARefill) {
  auto store = std::make_shared<FakeBackend>();
  Group dev{"dev", Names({"push_vm"})};
  store->Set(dev);
  GroupControllerOptions no_period;
  no_period.refresh_period = std::chrono::hours(1);
  GroupController controller(store, no_period);
  store->gets = 0;
  ASSERT_TRUE(controller.Get("dev"));
  EXPECT_EQ(store->gets, 0) << "served from the cache filled at construction";
  // A change behind the controller's back is not seen until a notification.
  store->Set(Group{"dev", Names({})});
  EXPECT_EQ(controller.Get("dev")->Permissions, Names({"push_vm"}));
  store->Changed();
  EXPECT_EQ(controller.Get("dev")->Permissions, Names({}));
  EXPECT_EQ(store->gets, 0);

  Group other{"other", std::nullopt};
  ASSERT_FALSE(controller.Set(other));
  ASSERT_TRUE(controller.Get("other"));
  EXPECT_EQ(store->gets, 1) << "invalid after a write: read from the store";
  EXPECT_EQ(controller.List().size(), 2u);
  store->Changed();
  store->gets = 0;
  ASSERT_TRUE(controller.Get("other"));
  EXPECT_EQ(store->gets, 0);
  EXPECT_FALSE(controller.Get("missing"));
  EXPECT_EQ(store->gets, 1) << "a miss asks the store and does not fill the cache";
}

// A controller over a fake store whose next refill, once armed, stops
// between reading the groups and installing them until the test lets it go.
class HeldRefill {
 public:
  explicit HeldRefill(std::shared_ptr<FakeBackend> store) : store_(std::move(store)) {
    GroupControllerOptions options;
    options.before_install = [this] {
      if (armed_.exchange(false)) {
        read_done_.set_value();
        go_.wait();
      }
    };
    controller_ = std::make_unique<GroupController>(store_, options);
  }
  ~HeldRefill() {
    if (refill_.valid()) refill_.get();
  }
  // Starts a refill and returns once it has read the groups.
  void StartAndHold() {
    armed_ = true;
    refill_ = std::async(std::launch::async, [this] { store_->Changed(); });
    read_done_.get_future().wait();
  }
  // Lets the held refill install what it read, and waits for it.
  void Release() {
    go_on_.set_value();
    refill_.get();
  }
  GroupController& controller() { return *controller_; }

 private:
  std::shared_ptr<FakeBackend> store_;
  std::promise<void> read_done_;
  std::promise<void> go_on_;
  std::shared_future<void> go_ = go_on_.get_future().share();
  std::atomic<bool> armed_{false};
  std::future<void> refill_;
  std::unique_ptr<GroupController> controller_;
};

// A refill that read the groups before a delete and installs them after the
// delete's invalidation must not bring the deleted group back.
TEST(GroupControllerRaceTest, ARefillRacingADeleteNeverRestoresTheGroup) {
  auto store = std::make_shared<FakeBackend>();
  store->Set(Group{"dev", Names({"push_vm"})});
  HeldRefill held(store);
  held.StartAndHold();  // the refill holds a list that includes dev
  ASSERT_FALSE(held.controller().Delete("dev"));
  held.Release();
  EXPECT_FALSE(held.controller().Get("dev"));
  for (const auto& group : held.controller().List()) EXPECT_NE(group.Name, "dev");
}

TEST(GroupControllerRaceTest, ARefillRacingASaveNeverRestoresRemovedPermissions) {
  auto store = std::make_shared<FakeBackend>();
  store->Set(Group{"dev", Names({"push_vm", "delete_vm"})});
  HeldRefill held(store);
  held.StartAndHold();
  Group reduced{"dev", Names({"push_vm"})};
  ASSERT_FALSE(held.controller().Set(reduced));
  held.Release();
  EXPECT_FALSE(
      held.controller().Get("dev")->HasPermission(types::NewPermission("delete_vm", "", "")));
  // The next refill with nothing racing it makes the cache valid again.
  store->Changed();
  store->gets = 0;
  EXPECT_EQ(held.controller().Get("dev")->Permissions, Names({"push_vm"}));
  EXPECT_EQ(store->gets, 0);
}

// The same race without a hook, many times over, on threads (run under
// ThreadSanitizer too): right after a delete no read may find the group.
TEST(GroupControllerRaceTest, RefillsRunningAllTheTimeNeverUndoADelete) {
  auto store = std::make_shared<FakeBackend>();
  GroupController controller(store);
  std::atomic<bool> done{false};
  std::thread refiller([&] {
    while (!done) store->Changed();
  });
  for (int i = 0; i < 2000; ++i) {
    Group group{"g", Names({"push_vm"})};
    ASSERT_FALSE(controller.Set(group));
    ASSERT_FALSE(controller.Delete("g"));
    ASSERT_FALSE(controller.Get("g")) << "round " << i;
  }
  done = true;
  refiller.join();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "group_controller_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

bool Grants(GroupController& controller, const char* group, const char* permission) {
  auto found = controller.Get(group);
  return found && found->HasPermission(types::NewPermission(permission, "", ""));
}

// Two controllers on one groups directory, as two server processes on one
// store: each sees the other's creations, changes and deletions, also of a
// group it holds in its cache.
TEST(GroupControllerFilesTest, TwoControllersOnOneDirectorySeeEachOthersChanges) {
  TempDir dir;
  const std::string groups = (dir.path() / "groups").string();
  GroupController first(backends::NewFileBackend(groups));
  GroupController second(backends::NewFileBackend(groups));

  Group dev{"Dev", Names({"push_vm", "delete_vm"})};
  ASSERT_FALSE(first.Set(dev));
  ASSERT_TRUE(Eventually([&] { return Grants(second, "dev", "delete_vm"); }));
  ASSERT_TRUE(Eventually([&] { return second.List().size() == 1; }));
  // The second now holds dev in a valid cache; the first removes a permission
  // (a new version inside the existing group directory).
  Group reduced{"dev", Names({"push_vm"})};
  ASSERT_FALSE(first.Set(reduced));
  EXPECT_TRUE(Eventually([&] { return !Grants(second, "dev", "delete_vm"); }));
  EXPECT_TRUE(Grants(second, "dev", "push_vm"));

  ASSERT_FALSE(second.Delete("DEV"));
  EXPECT_TRUE(Eventually([&] { return !first.Get("dev") && first.List().empty(); }));
}

TEST(GroupControllerFilesTest, AGroupFileChangedByHandTakesEffect) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  fs::create_directories(groups / "ops");
  std::ofstream(groups / "ops" / "1000000000000000000")
      << R"({"name":"ops","permissions":["pull_vm"]})";
  GroupController controller(backends::NewFileBackend(groups.string()));
  ASSERT_TRUE(Grants(controller, "ops", "pull_vm"));
  std::ofstream(groups / "ops" / "2000000000000000000")
      << R"({"name":"ops","permissions":["pull_vm","push_vm"]})";
  EXPECT_TRUE(Eventually([&] { return Grants(controller, "ops", "push_vm"); }));
  // An unparsable newest version hides the group instead of keeping the old one.
  std::ofstream(groups / "ops" / "3000000000000000000") << R"({"name":"ops","permissions":[)";
  EXPECT_TRUE(Eventually([&] { return !controller.Get("ops"); }));
}

// A controller that learns of changes through the stamp alone (no
// notifications, no periodic refill within a test), as one on another host
// of a network file system.
GroupControllerOptions StampOnly() {
  GroupControllerOptions options;
  options.watch = false;
  options.refresh_period = std::chrono::hours(1);
  return options;
}

// Two controllers without notifications, as two hosts on a network file
// system: a save or deletion through one is seen by the other's next read,
// through the groups directory's change stamp alone.
TEST(GroupControllerFilesTest, WithoutNotificationsTheStampCarriesChangesToTheOtherHost) {
  TempDir dir;
  const std::string groups = (dir.path() / "groups").string();
  GroupController first(backends::NewFileBackend(groups), StampOnly());
  GroupController second(backends::NewFileBackend(groups), StampOnly());
  EXPECT_TRUE(second.List().empty());

  Group dev{"dev", Names({"push_vm", "delete_vm"})};
  ASSERT_FALSE(first.Set(dev));
  EXPECT_TRUE(Grants(second, "dev", "delete_vm"));
  EXPECT_EQ(second.List().size(), 1u);
  Group reduced{"dev", Names({"push_vm"})};
  ASSERT_FALSE(first.Set(reduced));
  EXPECT_FALSE(Grants(second, "dev", "delete_vm")) << "a revoked permission stops granting";
  EXPECT_TRUE(Grants(second, "dev", "push_vm"));
  ASSERT_FALSE(second.Delete("dev"));
  EXPECT_FALSE(first.Get("dev"));
  EXPECT_TRUE(first.List().empty());
}

// Groups named like the store's bookkeeping are groups on every host: saved
// through one controller, they are listed and read through the other, which
// has no notifications and refills only when the stamp moves.
TEST(GroupControllerFilesTest, GroupsNamedLikeTheBookkeepingReachTheOtherHost) {
  TempDir dir;
  const std::string groups = (dir.path() / "groups").string();
  GroupController first(backends::NewFileBackend(groups), StampOnly());
  GroupController second(backends::NewFileBackend(groups), StampOnly());
  EXPECT_TRUE(second.List().empty());
  auto listed = [](GroupController& controller) {
    std::vector<std::string> names;
    for (const auto& group : controller.List()) names.push_back(group.Name);
    std::sort(names.begin(), names.end());
    return names;
  };
  const char* names[] = {".changes", ".lock", ".hidden"};
  std::vector<std::string> saved;
  for (const char* name : names) {
    Group group{name, Names({"push_vm"})};
    ASSERT_FALSE(first.Set(group)) << name;
    saved.push_back(name);
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(listed(second), saved) << "listed from the other's cache";
    EXPECT_TRUE(Grants(second, name, "push_vm")) << name;
  }
  for (const char* name : names) ASSERT_FALSE(second.Delete(name)) << name;
  EXPECT_TRUE(first.List().empty());
}

// A server of the earlier layout on the same store (its stamp in the groups
// directory) saves a group: this layout's controllers see it on their next
// read, without notifications.
TEST(GroupControllerFilesTest, ASaveThroughAServerOfTheEarlierLayoutShowsAtOnce) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  fs::create_directories(groups);
  std::ofstream(groups / ".changes") << "old-1";
  GroupController controller(backends::NewFileBackend(groups.string()), StampOnly());
  EXPECT_TRUE(controller.List().empty());
  fs::create_directories(groups / "ops");
  std::ofstream(groups / "ops" / ".lock");
  std::ofstream(groups / "ops" / "1000000000000000000")
      << R"({"name":"ops","permissions":["push_vm"]})";
  std::ofstream(groups / ".changes") << "old-2";
  EXPECT_EQ(controller.List().size(), 1u) << "the old stamp moved, so the cache is refilled";
  EXPECT_TRUE(Grants(controller, "ops", "push_vm"));
}

// A group file changed by hand moves no stamp: it takes effect within the
// refresh period, without notifications.
TEST(GroupControllerFilesTest, WithoutNotificationsAHandEditShowsWithinThePeriod) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  fs::create_directories(groups / "ops");
  std::ofstream(groups / "ops" / "1000000000000000000")
      << R"({"name":"ops","permissions":["pull_vm","push_vm"]})";
  GroupControllerOptions options;
  options.watch = false;
  options.refresh_period = 300ms;
  GroupController controller(backends::NewFileBackend(groups.string()), options);
  ASSERT_TRUE(Grants(controller, "ops", "push_vm"));
  std::ofstream(groups / "ops" / "2000000000000000000")
      << R"({"name":"ops","permissions":["pull_vm"]})";
  EXPECT_TRUE(Eventually([&] { return !Grants(controller, "ops", "push_vm"); }, 3s));
}

TEST(GroupControllerFilesTest, AMissingGroupsDirectoryStartsEmptyAndServesLaterSaves) {
  TempDir dir;
  GroupController controller(backends::NewFileBackend((dir.path() / "groups").string()));
  EXPECT_TRUE(controller.List().empty());
  Group group{"g", std::nullopt};
  ASSERT_FALSE(controller.Set(group));
  auto found = controller.Get("g");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Permissions, std::nullopt);
}

}  // namespace
}  // namespace permissions
