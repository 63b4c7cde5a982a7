/*
 * Runs store operations while one chosen system call is made to fail, and checks that each
 * operation reports the failure instead of returning a shorter result. The first test walks a
 * table of operations, each with a fresh store and one injected fault. The second stops a
 * version's removal part-way and looks at what the listing then shows.
 */
#include "registry/storage_driver/system_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/testing/faulty_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::FaultyCalls;
using testing::TempStore;
using Kind = SystemCalls::Kind;

// A failed call is reported, never taken for a shorter answer.
TEST(SystemCallsTest, FailuresAreReportedNotPartialAnswers) {
  struct Case {
    const char* what;
    Kind kind;
    int err;
    // True when the operation reported an error. Wrapping the check in a function lets one table
    // cover results, optional errors and a lock that was not obtained.
    std::function<bool()> reports_error;
  };
  const Case cases[] = {
      {"template listing", Kind::kReaddir, EIO, [] { return !ReadVmsDir().ok(); }},
      {"version listing", Kind::kReaddir, EMFILE, [] { return !ReadVmVersions("abc").ok(); }},
      {"list read", Kind::kRead, EIO,
       [] {
         // Both halves matter: an error that still carried the names read so far could be used as
         // the whole list.
         auto names = GetVmDepFileNames("abc", "0", kImagesList);
         return !names.ok() && names.value.empty();
       }},
      {"list open", Kind::kOpen, EMFILE,
       [] { return !GetVmDepFileNames("abc", "0", kImagesList).ok(); }},
      {"tag write", Kind::kWrite, ENOSPC,
       [] { return SetVersionTag("abc", "0", "t").has_value(); }},
      {"tag sync", Kind::kFsync, EIO, [] { return SetVersionTag("abc", "0", "t").has_value(); }},
      {"tag rename", Kind::kRename, EIO, [] { return SetVersionTag("abc", "0", "t").has_value(); }},
      {"directory sync", Kind::kFsync, EIO,
       [] { return SyncDir(VmDirFullPath("abc")).has_value(); }},
      {"directory creation", Kind::kMkdir, ENOSPC, [] { return CreateVmDir("new").has_value(); }},
      {"version removal", Kind::kUnlink, EIO,
       [] { return DeleteVmDirWithVersion("abc", "0").has_value(); }},
      {"version removal", Kind::kRmdir, EIO,
       [] { return DeleteVmDirWithVersion("abc", "0").has_value(); }},
      {"size write", Kind::kRename, ENOSPC, [] { return WriteSizeToFile("abc", "0").has_value(); }},
      {"shared file removal", Kind::kRename, EIO, [] { return DeleteImageFile("a").has_value(); }},
      {"store lock", Kind::kFlock, ENOSPC,
       [] { return !StoreLock(StoreLock::Mode::kShared).held(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " failing " + SystemCalls::KindName(c.kind));
    TempStore store;
    store.Version("abc", "0", "abc", {"a", "b"}, {"s"});
    store.Image("a", 3);
    // Declared after the store is filled, so the set-up calls cannot use up the fault. It is also
    // destroyed first, which restores the POSIX calls before the store goes away.
    FaultyCalls faults;
    faults.FailNth(1, c.err, c.kind);
    EXPECT_TRUE(c.reports_error());
    // Without this, an error with some other cause would pass the check above.
    EXPECT_TRUE(faults.Failed());
  }
}

// A version whose removal fails part-way is out of sight: no listing shows
// it with some of its files gone.
TEST(SystemCallsTest, PartlyRemovedVersionIsNotListed) {
  TempStore store;
  store.Version("abc", "0", "abc", {"a"});
  store.Version("abc", "1", "abc", {"a"});
  FaultyCalls faults;
  faults.FailNth(2, EIO, Kind::kUnlink);  // the first file in the directory
  EXPECT_TRUE(DeleteVmDirWithVersion("abc", "1").has_value());
  // The exact comparison also shows that the untouched version 0 stays listed.
  EXPECT_EQ(ListVmVersions("abc"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace storage_driver
