/*
 * Exercises the embedded pages and the file system over them through the public interface: stored
 * bytes, path cleaning, reading, seeking, listing, metadata, closing, damaged input and concurrent
 * use. Tests that compare page contents take the expected text from ReadSourcePage, and one also
 * wants the source file's modification time to equal the stored one. The damaged-content tests
 * instead build small file systems from bytes they corrupt themselves. Several tests walk a table
 * of cases and name the current one with SCOPED_TRACE, so a failure tells which row broke.
 */
#include "registry/assets/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <thread>

#include "registry/assets/testing/test_util.h"

namespace assets {
namespace {

using testing::Gunzip;
using testing::Gzip;
using testing::ReadAll;
using testing::ReadSourcePage;

// The failure message reads opened.error only when the expectation fails, which is when it is set.
// EXPECT does not stop the test, so a failed open returns null, hence the ASSERT_TRUE that follows
// in several tests.
std::unique_ptr<File> MustOpen(const FS& fs, std::string_view name) {
  OpenResult opened = fs.Open(name);
  EXPECT_FALSE(opened.error) << name << ": " << opened.error->text;
  return std::move(opened.file);
}

TEST(EmbeddedPagesTest, StoredGzipMemberDecompressesToTheSourcePage) {
  for (std::string name : {"index.html", "viewer.html"}) {
    SCOPED_TRACE(name);
    std::string source = ReadSourcePage(name);
    auto file = MustOpen(Assets(), name);
    ASSERT_TRUE(file);
    auto info = std::dynamic_pointer_cast<const CompressedFileInfo>(file->Stat());
    ASSERT_TRUE(info);
    std::span<const unsigned char> gzip = info->GzipBytes();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so 18 bytes is the floor;
    // stopping here also keeps the indexing below within bounds.
    ASSERT_GE(gzip.size(), 18u);
    EXPECT_EQ(gzip[0], 0x1f);
    EXPECT_EQ(gzip[1], 0x8b);
    EXPECT_LT(gzip.size(), source.size());
    EXPECT_EQ(Gunzip(gzip), source);
    EXPECT_EQ(info->Size(), static_cast<std::int64_t>(source.size()));

    struct stat st;
    // Ties the stored time to the file on disk: touching a page without embedding it again makes
    // this test fail, even if its text is the same.
    ASSERT_EQ(::stat(testing::SourcePagePath(name).c_str(), &st), 0);
    auto mtime =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    EXPECT_EQ(info->ModTime().time_since_epoch(),
              std::chrono::duration_cast<TimePoint::duration>(mtime));
  }
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The rows for empty and "." names end with no elements, which gives the root. In "a/b/../../.."
  // the third ".." finds nothing left to drop, and "..." is an ordinary name, not a parent step.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"..", "/"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/a/../index.html", "/index.html"},
      {"//index.html", "/index.html"},
      {"./index.html", "/index.html"},
      {"../../index.html", "/index.html"},
      {"index.html/", "/index.html"},
      {"a//b/./c/..", "/a/b"},
      {"a/b/../../..", "/"},
      {"...", "/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.name), c.want) << "name " << c.name;
}

TEST(AssetsOpenTest, NamesResolveToTheCleanedPath) {
  struct Case {
    const char* name;
    const char* want_name;  // null: not found
    const char* want_error;
  };
  // want_name is the record's own name, so pages come back without the leading slash. Error texts
  // show the cleaned path rather than the name passed in: "/a/b/../missing.html" is reported as
  // "/a/missing.html". "index.html/x" is simply another key that the map lacks.
  const Case cases[] = {
      {"index.html", "index.html", ""},
      {"/index.html", "index.html", ""},
      {"/a/../index.html", "index.html", ""},
      {"../index.html", "index.html", ""},
      {"viewer.html", "viewer.html", ""},
      {"", "/", ""},
      {"/", "/", ""},
      {"missing.html", nullptr, "open /missing.html: file does not exist"},
      {"/a/b/../missing.html", nullptr, "open /a/missing.html: file does not exist"},
      {"index.htm", nullptr, "open /index.htm: file does not exist"},
      {"index.html/x", nullptr, "open /index.html/x: file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult opened = Assets().Open(c.name);
    if (c.want_name == nullptr) {
      EXPECT_FALSE(opened.file);
      ASSERT_TRUE(opened.error);
      EXPECT_EQ(opened.error->kind, ErrorKind::kNotFound);
      EXPECT_EQ(opened.error->text, c.want_error);
      continue;
    }
    ASSERT_FALSE(opened.error) << opened.error->text;
    EXPECT_EQ(opened.file->Name(), c.want_name);
  }
}

TEST(AssetsReadTest, ReadingInPiecesYieldsThePageThenEndOfFile) {
  for (std::string name : {"index.html", "viewer.html"}) {
    std::string source = ReadSourcePage(name);
    // One byte at a time makes the decompressor stop and resume after each byte, while the larger
    // sizes can let the page end partway through a buffer.
    for (std::size_t chunk : {1, 7, 100, 4096}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(chunk));
      auto file = MustOpen(Assets(), "/" + name);
      auto read = ReadAll(*file, chunk);
      EXPECT_EQ(read.data, source);
      EXPECT_TRUE(IsEndOfFile(read.last_error));
      EXPECT_EQ(static_cast<std::int64_t>(read.data.size()), file->Size());
      // End-of-file stays.
      char byte;
      ReadResult again = file->Read(std::span<char>(&byte, 1));
      EXPECT_EQ(again.count, 0u);
      EXPECT_TRUE(IsEndOfFile(again.error));
      EXPECT_FALSE(file->Close());
    }
  }
}

// One step of a scenario on an open "viewer.html".
struct Step {
  enum Op { kSeek, kRead } op;
  std::int64_t offset;  // kSeek: offset; kRead: buffer length
  int whence;           // kSeek only
  std::int64_t want;    // kSeek: position returned; kRead: page offset of the bytes (-1: none)
  std::size_t want_count;
  const char* want_error;  // "" none, "EOF", or the error text
};

// Far below the other values used for `want`, so kEnd - 10 and kEnd + 10 can still be told from -1
// and from ordinary positions.
constexpr std::int64_t kEnd = -1000;  // stands for the page's size in `want`/`offset`

TEST(AssetsSeekTest, Scenarios) {
  const std::string page = ReadSourcePage("viewer.html");
  const auto size = static_cast<std::int64_t>(page.size());
  // Keeps the fixed positions used below, the highest being 150 plus a 20-byte read, inside the
  // page.
  ASSERT_GT(size, 200);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Scenario {
    const char* title;
    std::vector<Step> steps;
  };
  // The first scenario reads 100 bytes, goes back to 10 and expects bytes 10 to 14, then 15 to 19,
  // which needs a restart and a discard of 10. In the tail scenario a 100-byte read gets the last
  // 10 bytes and end-of-file in one result.
  const Scenario scenarios[] = {
      {"backward seek after reading restarts",
       {{Step::kRead, 100, 0, 0, 100, ""},
        {Step::kSeek, 10, kSeekStart, 10, 0, ""},
        {Step::kRead, 5, 0, 10, 5, ""},
        {Step::kRead, 5, 0, 15, 5, ""}}},
      {"forward seek skips",
       {{Step::kSeek, 150, kSeekStart, 150, 0, ""}, {Step::kRead, 20, 0, 150, 20, ""}}},
      {"seek from the current position",
       {{Step::kSeek, 20, kSeekStart, 20, 0, ""},
        {Step::kSeek, 5, kSeekCurrent, 25, 0, ""},
        {Step::kRead, 3, 0, 25, 3, ""},
        {Step::kSeek, -8, kSeekCurrent, 20, 0, ""},
        {Step::kRead, 2, 0, 20, 2, ""}}},
      {"seek to the end",
       {{Step::kSeek, 0, kSeekEnd, kEnd, 0, ""}, {Step::kRead, 10, 0, -1, 0, "EOF"}}},
      {"seek before the end reads the tail with end-of-file",
       {{Step::kSeek, -10, kSeekEnd, kEnd - 10, 0, ""},
        {Step::kRead, 100, 0, kEnd - 10, 10, "EOF"}}},
      {"seek past the end, then back into the page",
       {{Step::kSeek, 10, kSeekEnd, kEnd + 10, 0, ""},
        {Step::kRead, 10, 0, -1, 0, "EOF"},
        {Step::kSeek, 5, kSeekStart, 5, 0, ""},
        {Step::kRead, 5, 0, 5, 5, ""}}},
      {"bad whence leaves the position",
       {{Step::kSeek, 30, kSeekStart, 30, 0, ""},
        {Step::kSeek, 3, 3, 30, 0, "invalid whence value: 3"},
        {Step::kSeek, 3, -1, 30, 0, "invalid whence value: -1"},
        {Step::kRead, 4, 0, 30, 4, ""}}},
      {"negative and overflowing positions are refused",
       {{Step::kSeek, 7, kSeekStart, 7, 0, ""},
        {Step::kSeek, -1, kSeekStart, 7, 0, "seek viewer.html: invalid position"},
        {Step::kSeek, -8, kSeekCurrent, 7, 0, "seek viewer.html: invalid position"},
        {Step::kSeek, max, kSeekEnd, 7, 0, "seek viewer.html: invalid position"},
        {Step::kRead, 4, 0, 7, 4, ""}}},
      {"an empty read moves nothing",
       {{Step::kSeek, 40, kSeekStart, 40, 0, ""},
        {Step::kRead, 0, 0, -1, 0, ""},
        {Step::kSeek, 0, kSeekCurrent, 40, 0, ""},
        {Step::kRead, 1, 0, 40, 1, ""}}},
  };
  // Maps values at or below -900 to distances from the page's end: kEnd - 10 is -1010, and -1010 +
  // 1000 + size is size - 10. Other values pass unchanged.
  auto resolve = [&](std::int64_t value) {
    return value <= kEnd + 100 ? value - kEnd + size : value;
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.title);
    auto file = MustOpen(Assets(), "viewer.html");
    ASSERT_TRUE(file);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      MaybeError error;
      if (step.op == Step::kSeek) {
        SeekResult sought = file->Seek(step.offset, step.whence);
        error = sought.error;
        if (!error) EXPECT_EQ(sought.position, resolve(step.want));
        // A zero relative seek reports the position without moving it, so this probe can check a
        // refused seek and leave later steps undisturbed.
        if (error) EXPECT_EQ(file->Seek(0, kSeekCurrent).position, resolve(step.want));
      } else {
        std::string buffer(static_cast<std::size_t>(step.offset), '\0');
        ReadResult read = file->Read(std::span<char>(buffer.data(), buffer.size()));
        error = read.error;
        ASSERT_EQ(read.count, step.want_count);
        // Rows that expect no bytes carry -1, which cast to size_t would make substr throw.
        if (step.want_count > 0) {
          EXPECT_EQ(buffer.substr(0, read.count),
                    page.substr(static_cast<std::size_t>(resolve(step.want)), step.want_count));
        }
      }
      std::string want_error = step.want_error;
      EXPECT_EQ(error ? error->text : "", want_error);
      if (want_error == "EOF") EXPECT_TRUE(IsEndOfFile(error));
    }
  }
}

TEST(AssetsDirTest, ReaddirSeekAndWrongOperations) {
  auto root = MustOpen(Assets(), "/");
  ASSERT_TRUE(root);
  auto names = [](const ReaddirResult& result) {
    std::vector<std::string> out;
    for (const auto& entry : result.entries) out.push_back(entry->Name());
    return out;
  };
  using Names = std::vector<std::string>;

  // The listing follows the order of the embedded page table. Taking the last entry gives no
  // end-of-file; only the next positive count does.
  EXPECT_EQ(names(root->Readdir(1)), Names{"index.html"});
  ReaddirResult second = root->Readdir(1);
  EXPECT_EQ(names(second), Names{"viewer.html"});
  EXPECT_FALSE(second.error);
  ReaddirResult third = root->Readdir(1);
  EXPECT_TRUE(third.entries.empty());
  EXPECT_TRUE(IsEndOfFile(third.error));

  SeekResult rewound = root->Seek(0, kSeekStart);
  EXPECT_FALSE(rewound.error);
  EXPECT_EQ(rewound.position, 0);
  ReaddirResult all = root->Readdir(0);
  EXPECT_EQ(names(all), (Names{"index.html", "viewer.html"}));
  EXPECT_FALSE(all.error);
  ReaddirResult none = root->Readdir(0);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.error);

  // A refused seek leaves the position where it was.
  root->Seek(0, kSeekStart);
  EXPECT_EQ(names(root->Readdir(1)), Names{"index.html"});
  // Even a zero move from the current position is refused; only a rewind to the start is
  // supported. One entry has been taken, so the remaining list must still begin at the second.
  for (auto [offset, whence] : {std::pair{5, kSeekStart}, {0, kSeekCurrent}, {0, kSeekEnd}}) {
    SeekResult refused = root->Seek(offset, whence);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->text, "unsupported Seek in directory /");
  }
  ReaddirResult rest = root->Readdir(-1);
  EXPECT_EQ(names(rest), Names{"viewer.html"});
  EXPECT_FALSE(rest.error);

  // A count above what remains returns the rest without end-of-file.
  root->Seek(0, kSeekStart);
  EXPECT_EQ(names(root->Readdir(5)), (Names{"index.html", "viewer.html"}));
  EXPECT_TRUE(IsEndOfFile(root->Readdir(5).error));

  char byte;
  ReadResult read = root->Read(std::span<char>(&byte, 1));
  EXPECT_EQ(read.count, 0u);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->text, "cannot Read from directory /");
  EXPECT_FALSE(root->Close());

  auto file = MustOpen(Assets(), "index.html");
  ReaddirResult from_file = file->Readdir(0);
  EXPECT_TRUE(from_file.entries.empty());
  ASSERT_TRUE(from_file.error);
  EXPECT_EQ(from_file.error->text, "cannot Readdir from file index.html");
}

TEST(AssetsStatTest, FileAndDirectoryInformation) {
  auto index = MustOpen(Assets(), "index.html");
  auto viewer = MustOpen(Assets(), "viewer.html");
  auto root = MustOpen(Assets(), "/");
  ASSERT_TRUE(index && viewer && root);

  FileInfoPtr info = index->Stat();
  EXPECT_EQ(info->Name(), "index.html");
  EXPECT_EQ(info->Size(), static_cast<std::int64_t>(ReadSourcePage("index.html").size()));
  EXPECT_FALSE(info->IsDir());
  EXPECT_FALSE(info->Mode().directory);
  EXPECT_EQ(info->Mode().permissions, 0444u);
  EXPECT_EQ(index->Size(), info->Size());
  EXPECT_FALSE(index->IsDir());

  FileInfoPtr dir = root->Stat();
  EXPECT_EQ(dir->Name(), "/");
  EXPECT_EQ(dir->Size(), 0);
  EXPECT_TRUE(dir->IsDir());
  EXPECT_TRUE(dir->Mode().directory);
  EXPECT_EQ(dir->Mode().permissions, 0755u);
  EXPECT_EQ(dir->ModTime(), std::max(index->ModTime(), viewer->ModTime()));

  // The root lists the very records that Open hands out.
  ReaddirResult entries = root->Readdir(0);
  ASSERT_EQ(entries.entries.size(), 2u);
  // shared_ptr equality compares addresses, so this fails if the FS stored equal but separate
  // records in its map and its root listing.
  EXPECT_EQ(entries.entries[0], info);
  EXPECT_EQ(entries.entries[1], viewer->Stat());
}

TEST(AssetsCloseTest, ClosedFileRefusesReadsAndCloseIsRepeatable) {
  auto file = MustOpen(Assets(), "index.html");
  EXPECT_FALSE(file->Close());
  char byte;
  ReadResult read = file->Read(std::span<char>(&byte, 1));
  EXPECT_EQ(read.count, 0u);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, ErrorKind::kClosed);
  EXPECT_FALSE(file->Close());
}

// File systems over stored bytes that are not what the generator writes.
class DamagedContentTest : public ::testing::Test {
 protected:
  // The page only points at `bytes`, so the string must outlive each FS built from it; pass a
  // fixture member or a local, not a temporary.
  static EmbeddedPage Page(const char* name, const std::string& bytes, std::int64_t size) {
    return {name, 0, 0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), size};
  }
  // 3000 + 7 = 3007 bytes, the size given to the pages cut or altered below. gzip_ and the two
  // members after it are derived from this one, so their order of declaration matters.
  const std::string page_ = std::string(3000, 'x') + "the end";
  const std::string gzip_ = Gzip(page_);
  // Half the member still holds the whole header, so Open succeeds and the loss shows only on
  // reading.
  const std::string truncated_ = gzip_.substr(0, gzip_.size() / 2);
  // Only the checksum is altered; the compressed data still decodes fully, and the mismatch is
  // found after the last byte.
  const std::string bad_check_ = [this] {
    std::string bytes = gzip_;
    bytes[bytes.size() - 8] ^= 0x01;  // CRC-32 of the trailer
    return bytes;
  }();
  const std::string not_gzip_ = "<html>plain</html>";
  const std::string empty_;
  const std::string empty_page_gzip_ = Gzip("");
};

TEST_F(DamagedContentTest, OpenRefusesBytesThatDoNotBeginAGzipMember) {
  const EmbeddedPage pages[] = {Page("plain.html", not_gzip_, 18), Page("empty.html", empty_, 0)};
  // Four bytes are fewer than the 10 fixed header bytes, so input runs out while Start is still
  // parsing. A named local keeps them alive for fs_half.
  std::string half_header = gzip_.substr(0, 4);
  const EmbeddedPage half[] = {Page("half-header.html", half_header, 10)};
  FS fs(pages);
  FS fs_half(half);
  struct Case {
    const FS* fs;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {&fs, "plain.html",
       "unexpected error reading own gzip compressed bytes: incorrect header check"},
      {&fs, "empty.html", "unexpected error reading own gzip compressed bytes: EOF"},
      {&fs_half, "half-header.html",
       "unexpected error reading own gzip compressed bytes: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult opened = c.fs->Open(c.name);
    EXPECT_FALSE(opened.file);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error->kind, ErrorKind::kCorruptContent);
    EXPECT_EQ(opened.error->text, c.want);
  }
}

TEST_F(DamagedContentTest, ReadReportsTheDecompressorsErrorNotEndOfFile) {
  const EmbeddedPage pages[] = {Page("bad-check.html", bad_check_, 3007),
                                Page("empty-page.html", empty_page_gzip_, 0),
                                Page("truncated.html", truncated_, 3007)};
  FS fs(pages);
  struct Case {
    const char* name;
    const char* want_error;
    bool want_prefix;  // the bytes read are a prefix of the page
  };
  // The empty page is the healthy case: Start already meets the stream's end, Open still succeeds,
  // and the first read gives end-of-file with no bytes.
  const Case cases[] = {
      {"bad-check.html", "incorrect data check", true},
      {"truncated.html", "unexpected EOF", true},
      {"empty-page.html", "EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = MustOpen(fs, c.name);
    ASSERT_TRUE(file);
    auto read = ReadAll(*file, 256);
    ASSERT_TRUE(read.last_error);
    EXPECT_EQ(read.last_error->text, c.want_error);
    if (std::string(c.want_error) != "EOF") {
      EXPECT_EQ(read.last_error->kind, ErrorKind::kCorruptContent);
    }
    // Whatever was delivered before the fault must match the page up to that length.
    EXPECT_EQ(page_.substr(0, read.data.size()), read.data);
    // A seek backwards restarts and meets the same fault again, without hanging.
    EXPECT_FALSE(file->Seek(0, kSeekStart).error);
    EXPECT_EQ(ReadAll(*file, 1000).last_error->text, c.want_error);
  }
}

TEST(AssetsConcurrencyTest, HandlersOpenAndReadAtTheSameTime) {
  const std::string index = ReadSourcePage("index.html");
  const std::string viewer = ReadSourcePage("viewer.html");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Each round opens its own handles, so the threads share only the FS and its records.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto a = Assets().Open("index.html");
        auto b = Assets().Open("viewer.html");
        // The error tests come first, so a failed open is counted without touching its null
        // handle.
        if (a.error || b.error || ReadAll(*a.file, 333).data != index ||
            ReadAll(*b.file, 333).data != viewer) {
          ++mismatches;
        }
      }
    });
  }
  // Joining first makes the count final and keeps the locals captured by reference alive while the
  // threads use them.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace assets
