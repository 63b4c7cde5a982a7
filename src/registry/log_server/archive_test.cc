/*
 * Runs Compress on small trees built in a temporary directory and checks what reaches the sink,
 * the error and the byte count. Covered are the choice of entries, a source that cannot be opened,
 * a sink that stops, and the descriptor budget.
 */
#include "registry/log_server/archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "registry/log_server/testing_archive.h"

namespace log_server {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh root, removed afterwards.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    std::string pattern = (fs::temp_directory_path() / "kivo-archive-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~ArchiveTest() override {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << content;
  }
  fs::path root_;
};

TEST_F(ArchiveTest, HoldsRegularFilesOnlyUnderTheirRelativeNames) {
  Write("svc/svc.log.20200305-140709.1", "first\n");
  // Longer than the 256 KiB read chunk, so the file needs more than one read.
  Write("svc/svc.log.20200306-000000.1", std::string(300000, 'y'));
  Write("svc/old/inner.log", "inner\n");
  Write("outside.txt", "secret\n");
  fs::create_symlink("svc.log.20200306-000000.1", root_ / "svc" / "svc.log");
  fs::create_symlink("../outside.txt", root_ / "svc" / "escape");
  // Leads back to an ancestor: a walk that followed it would go round in circles.
  fs::create_directory_symlink(root_, root_ / "svc" / "loop");
  // Opening a pipe for reading waits for a writer, so a walk that tried to archive it would hang
  // here.
  ASSERT_EQ(::mkfifo((root_ / "svc" / "pipe").c_str(), 0600), 0);

  std::string out;
  CompressResult result = Compress((root_ / "svc").string(), [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.bytes_out, static_cast<std::int64_t>(out.size()));
  auto entries = testing::ReadTarGz(out);
  ASSERT_TRUE(entries);
  // A map has its own order, so this compares names and contents but not the order of the walk.
  std::map<std::string, std::string> expected = {
      {"old/inner.log", "inner\n"},
      {"svc.log.20200305-140709.1", "first\n"},
      {"svc.log.20200306-000000.1", std::string(300000, 'y')},
  };
  EXPECT_EQ(*entries, expected);
}

TEST_F(ArchiveTest, AMissingOrLinkedSourceFailsBeforeWritingAnything) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  for (const char* name : {"missing", "linked"}) {
    bool called = false;
    CompressResult result = Compress((root_ / name).string(), [&](std::string_view) {
      called = true;
      return true;
    });
    ASSERT_TRUE(result.error) << name;
    EXPECT_EQ(result.error->text.rfind("Unable to tar files - ", 0), 0u) << result.error->text;
    EXPECT_FALSE(called);
    EXPECT_EQ(result.bytes_out, 0);
  }
}

TEST_F(ArchiveTest, ASinkThatStopsEndsTheArchiveWithAnError) {
  std::string noise;
  // Varied digits compress poorly enough for the sink to be called a third time. The largest
  // product, 199999 * 7919, is about 1.58 billion and fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) noise += std::to_string(i * 7919 % 100003);
  Write("svc/a.log", noise);
  int calls = 0;
  CompressResult result =
      Compress((root_ / "svc").string(), [&](std::string_view) { return ++calls < 3; });
  ASSERT_TRUE(result.error);
  EXPECT_GT(result.bytes_out, 0);
}

TEST_F(ArchiveTest, EachDirectoryTheWalkIsInCountsInTheDescriptorBudget) {
  // Directories nested three deep below the service's: the walk holds all
  // three at the bottom.
  Write("svc/a/b/c/deep.log", "deep\n");
  struct Case {
    std::size_t descriptors;
    bool archived;
  };
  // The service's own directory is not counted by Compress, so three units cover a, b and c; with
  // two, the walk is refused at c.
  for (const Case& c : {Case{3, true}, Case{2, false}}) {
    SCOPED_TRACE(c.descriptors);
    platform::budget::ResourceBudget budget({.descriptors = c.descriptors});
    CompressResult result =
        Compress((root_ / "svc").string(), [](std::string_view) { return true; }, &budget);
    EXPECT_EQ(!result.error, c.archived);
    if (result.error) EXPECT_EQ(result.error->text, platform::budget::kNoDescriptorLeft);
    // Holds on the budget are returned after a failed walk as well as after a complete one.
    EXPECT_EQ(budget.DescriptorsInUse(), 0u);
  }
}

}  // namespace
}  // namespace log_server
