// Every store call of a push, a template deletion, a revert and a gc is
// failed in turn (EIO, ENOSPC, EMFILE); after each run the store must still
// hold every shared file a version lists, and a success must mean the
// change is wholly on disk.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/test_util.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/regtool/regtool.h"
#include "registry/regtool/verify.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/stored_files.h"
#include "registry/storage_driver/testing/faulty_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace regtool {
namespace {

namespace sd = storage_driver;
using registry_logic::testing::Part;
using registry_logic::testing::StringBody;
using sd::testing::FaultyCalls;
using sd::testing::TempStore;

constexpr int kErrors[] = {EIO, ENOSPC, EMFILE};

using Setup = std::function<void(const TempStore&)>;

// Two templates sharing images "b" and "c", with `extra` added; every size
// file matches.
void Fixture(const TempStore& store, const Setup& extra) {
  store.Version("A", "0", "A", {"a", "b"}, {"s"}, "t0");
  store.Version("A", "1", "A", {"b", "c"}, {"s"}, "t1");
  store.Version("B", "0", "B", {"c", "d"}, {}, "");
  for (const char* image : {"a", "b", "c", "d"}) store.Image(image, 100);
  store.State("s", 10);
  if (extra) extra(store);
  for (const auto& [id, versions] :
       {std::pair<std::string, std::vector<std::string>>{"A", {"0", "1"}}, {"B", {"0"}}}) {
    for (const auto& v : versions) sd::WriteSizeToFile(id, v);
    sd::WriteSizeToFile(id, "");
    size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
  }
}

// The store as regtool check sees it once the faults are gone.
void ExpectSound(const std::string& what) {
  CheckReport report = CheckStore();
  std::ostringstream printed;
  PrintReport(report, printed);
  EXPECT_TRUE(report.missing_files.empty()) << what << "\n" << printed.str();
  EXPECT_TRUE(report.size_mismatches.empty()) << what << "\n" << printed.str();
  EXPECT_TRUE(report.read_errors.empty()) << what << "\n" << printed.str();
}

// Runs `operation` on a fresh fixture once per store call it makes, failing
// that call; `verify(ok)` checks the outcome of each run.
void WalkFaults(const Setup& extra, const std::function<bool()>& operation,
                const std::function<void(bool)>& verify) {
  FaultyCalls calls;
  calls.SkipSync(true);
  long count = 0;
  {
    TempStore store;
    Fixture(store, extra);
    calls.FailNth(0, 0);
    ASSERT_TRUE(operation()) << "the operation must succeed without faults";
    count = calls.Count();
    verify(true);
  }
  ASSERT_GT(count, 0);
  for (long n = 1; n <= count; ++n) {
    TempStore store;
    calls.FailNth(0, 0);
    Fixture(store, extra);
    calls.FailNth(n, kErrors[n % 3]);
    bool ok = operation();
    calls.FailNth(0, 0);
    std::string what = "failing call " + std::to_string(n) + " of " + std::to_string(count) + " (" +
                       sd::SystemCalls::KindName(calls.FailedKind()) + ", " +
                       std::strerror(kErrors[n % 3]) + ")";
    SCOPED_TRACE(what);
    verify(ok);
    ExpectSound(what);
    if (::testing::Test::HasFailure()) return;  // one report, not hundreds
  }
}

class FaultTest : public ::testing::Test {
 protected:
  // Hundreds of small stores: on a memory file system when there is one.
  static void SetUpTestSuite() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  void SetUp() override { FLAGS_minloglevel = 3; }  // the failures log by design
  void TearDown() override { FLAGS_minloglevel = 0; }
};

TEST_F(FaultTest, PushAnswersSuccessOnlyForAVersionWhollyOnDisk) {
  auto push = [] {
    registry_logic::VersionBuilder builder;
    if (builder.InitVersion("A", "t2")) {
      builder.Finish();
      return false;
    }
    StringBody config("name: A\n"), image_n(std::string(5000, 'n')), none("");
    auto vm_file = Part("A.yaml", config, 8);
    auto new_image = Part("n", image_n, 5000);
    auto held_image = Part("b", none);
    auto held_state = Part("s", none);
    builder.WriteVmFile(vm_file);
    builder.WriteImageFile(new_image);
    builder.WriteImageFile(held_image);
    builder.WriteStateFile(held_state);
    return !builder.Finish();
  };
  WalkFaults({}, push, [](bool ok) {
    auto read = [&](const std::string& rel) {
      auto file = sd::OpenFile(rel);
      return file.ok() ? file.value.ReadAll().value : std::string("<missing>");
    };
    auto images = sd::GetVmDepFileNames("A", "2", sd::kImagesList);
    if (ok) {
      EXPECT_EQ(read("vm_dir/A/2/A.yaml"), "name: A\n");
      EXPECT_EQ(read("vm_dir/A/2/tag"), "t2");
      EXPECT_EQ(images.value, (std::vector<std::string>{"n", "b"}));
      EXPECT_EQ(read("images_dir/n"), std::string(5000, 'n'));
    } else {
      EXPECT_FALSE(sd::CheckIfVmDirExist("A") && sd::GetVmFilePath("A", "", 2) != "")
          << "a failed push left version 2 visible";
    }
  });
}

TEST_F(FaultTest, TemplateDeletionKeepsEveryListedFile) {
  WalkFaults(
      {}, [] { return !registry_logic::DeleteVmAndFiles("A"); },
      [](bool ok) {
        if (ok) EXPECT_FALSE(sd::CheckIfVmDirExist("A"));
        EXPECT_TRUE(sd::IsImageFileExists("c")) << "still listed by B";
      });
}

TEST_F(FaultTest, RevertKeepsEveryListedFile) {
  WalkFaults(
      {}, [] { return !registry_logic::DeleteVersion("A", "", 1); },
      [](bool ok) {
        if (ok) EXPECT_EQ(sd::GetVmFilePath("A", "", 1), "");
        EXPECT_TRUE(sd::IsImageFileExists("b")) << "still listed by version 0";
      });
}

TEST_F(FaultTest, GcKeepsEveryListedFileAndLeavesSizesTrue) {
  // An abandoned upload of A listing "u" and "b", an unlisted image and a
  // leftover temporary file.
  auto garbage = [](const TempStore& store) {
    store.Version("A", "2.upload", "", {"u", "b"});
    store.Age("vm_dir/A/2.upload", std::chrono::seconds(600));
    store.Image("u", 50);
    store.Image("z", 7);
    store.Write("images_dir/t.upload", "x");
  };
  WalkFaults(
      garbage,
      [] {
        std::istringstream yes("y\n");
        std::ostringstream out;
        Gc(yes, out);
        return out.str().find("Removed 4 entries\n") != std::string::npos;
      },
      [](bool ok) {
        if (ok) EXPECT_TRUE(CheckStore().Consistent());
        EXPECT_TRUE(sd::IsImageFileExists("b"));
      });
}

// The fill-in of digests (none of the fixture's files has one) succeeds only
// when every file got its record; any other run names each file it leaves
// without one (by its path, or the directory it could not list).
TEST_F(FaultTest, FillInNamesEveryFileItLeavesWithoutARecord) {
  std::string printed;
  VerifyReport report;
  WalkFaults(
      {},
      [&] {
        std::ostringstream out;
        report = FillDigests(out, VerifyOptions{false, 1});
        printed = out.str();
        return report.unreadable.empty() && report.no_digest.empty();
      },
      [&](bool ok) {
        const sd::StoredFiles listed = sd::ListStoredFiles();
        ASSERT_FALSE(listed.files.empty());
        for (const auto& file : listed.files) {
          auto recorded = sd::ReadStoredDigest(file);
          ASSERT_TRUE(recorded.ok()) << recorded.error->text;
          if (recorded.value) continue;
          EXPECT_FALSE(ok) << file.path << " has no record after a fill-in that succeeded";
          bool named = printed.find(file.path) != std::string::npos ||
                       printed.find("No digest recorded: ") != std::string::npos;
          for (auto slash = file.path.rfind('/'); !named && slash != std::string::npos;
               slash = slash == 0 ? std::string::npos : file.path.rfind('/', slash - 1)) {
            named = printed.find(file.path.substr(0, slash) + ":") != std::string::npos;
          }
          EXPECT_TRUE(named) << file.path << " left without a record unnamed:\n" << printed;
        }
      });
}

}  // namespace
}  // namespace regtool
