/*
 * Tests ReadForm end to end: bodies are assembled from small text helpers, read through a Reader
 * with boundary "b", and the resulting Form is compared with what should have stayed in memory,
 * spilled to disk or been refused. The fixture gives each test its own temporary directory to
 * spill into, so counting its entries shows how many spill files exist at that moment. Several
 * tests depend on when the Form goes out of scope, because its spill files must vanish with it.
 */
#include "platform/multipart/form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/multipart/testing_readers.h"

namespace platform::multipart {
namespace {

namespace fs = std::filesystem;
using testing::PieceReader;

// The names are put between the quotes unescaped, so a test must not pass one containing a quote.
// The closing CR LF is not content: it becomes the start of the next delimiter, so a part has to
// be followed by another part or by kEnd.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\n\r\n" + std::string(content) + "\r\n";
}

std::string ValuePart(std::string_view name, std::string_view content) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(content) + "\r\n";
}

constexpr std::string_view kEnd = "--b--\r\n";

std::string ReadContent(const FormFile& file) {
  std::error_code error;
  auto stream = file.Open(error);
  EXPECT_FALSE(error);
  if (!stream) return {};
  std::string content;
  // The small buffer forces repeated reads: the 1000-byte file needs at least 143 calls, so the
  // stream has to keep its position between them.
  char buffer[7];
  while (std::size_t n = stream->Read(buffer, sizeof buffer, error)) content.append(buffer, n);
  EXPECT_FALSE(error);
  return content;
}

class ReadFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "form_test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why it gets a writable string and why
    // pattern holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    spill_dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(spill_dir_); }

  std::size_t SpillFiles() const {
    return std::distance(fs::directory_iterator(spill_dir_), fs::directory_iterator());
  }

  Form Read(const std::string& body, std::size_t max_memory, std::error_code& error,
            const FormOptions& options = {}) {
    // The input and the reader end with this call, so the returned form must own everything the
    // tests look at later.
    PieceReader input(body, 100, 3);
    Reader reader(input, "b");
    return ReadForm(reader, max_memory, spill_dir_, error, options);
  }

  fs::path spill_dir_;
};

TEST_F(ReadFormTest, KeepsSmallPartsInMemoryAndSpillsTheRest) {
  const std::string big(1000, 'x');
  const std::string body = ValuePart("tag", "v1") + FilePart("image_files", "a.img", "aaaa") +
                           FilePart("image_files", "big.img", big) +
                           FilePart("state_files", "s.bin", "") +
                           "--b\r\nContent-Disposition: form-data\r\n\r\nno name\r\n" +
                           ValuePart("note", "n") + std::string(kEnd);
  std::error_code error;
  {
    // Only 7 content bytes count against the limit of 100: "v1", "aaaa" and "n". The 1000-byte
    // file cannot fit and spills, while the nameless part yields neither a value nor a file.
    Form form = Read(body, 100, error);
    ASSERT_FALSE(error) << error.message();

    ASSERT_EQ(form.values.size(), 2u);
    EXPECT_EQ(form.values[0].name, "tag");
    EXPECT_EQ(form.values[0].value, "v1");
    EXPECT_EQ(form.values[1].name, "note");

    ASSERT_EQ(form.files.size(), 3u);
    EXPECT_EQ(form.files[0].filename, "a.img");
    EXPECT_EQ(form.files[0].form_name, "image_files");
    EXPECT_EQ(form.files[0].spilled, nullptr);
    EXPECT_EQ(ReadContent(form.files[0]), "aaaa");

    EXPECT_EQ(form.files[1].filename, "big.img");
    EXPECT_EQ(form.files[1].size, 1000);
    ASSERT_NE(form.files[1].spilled, nullptr);
    EXPECT_TRUE(form.files[1].content.empty());
    EXPECT_EQ(ReadContent(form.files[1]), big);

    EXPECT_EQ(form.files[2].filename, "s.bin");
    EXPECT_EQ(ReadContent(form.files[2]), "");
    // The form is still alive here, so its one spilled file must exist; the count after the block
    // shows that destroying the form removed it.
    EXPECT_EQ(SpillFiles(), 1u);
  }
  EXPECT_EQ(SpillFiles(), 0u) << "spilled files outlive their form";
}

// Part contents held in memory never pass the limit: files that would go
// over it spill, values that would are refused.
TEST_F(ReadFormTest, MemoryLimitIsExact) {
  struct Case {
    std::string name;
    std::string body;
    std::error_code error;
    std::size_t spilled;
  };
  const std::string sixty(60, 'f');
  // The limit is 100 in each case. With two 60-byte files the first stays in memory and the second
  // would make 120, so it spills; the 40-byte value then brings the total to exactly 100 and is
  // accepted.
  const Case cases[] = {
      {"values up to the limit",
       ValuePart("a", std::string(60, 'v')) + ValuePart("b", std::string(40, 'v')) +
           std::string(kEnd),
       {},
       0},
      {"a value one byte over",
       ValuePart("a", std::string(60, 'v')) + ValuePart("b", std::string(41, 'v')) +
           std::string(kEnd),
       Errc::kMessageTooLarge, 0},
      {"a single value over", ValuePart("a", std::string(10000, 'v')) + std::string(kEnd),
       Errc::kMessageTooLarge, 0},
      {"a file exactly filling the limit",
       FilePart("f", "f", std::string(100, 'f')) + std::string(kEnd),
       {},
       0},
      {"files share the limit",
       FilePart("f", "1", sixty) + FilePart("f", "2", sixty) +
           ValuePart("v", std::string(40, 'v')) + std::string(kEnd),
       {},
       1},
      {"spilled files leave room for values",
       FilePart("f", "1", std::string(500, 'f')) + ValuePart("v", std::string(100, 'v')) +
           std::string(kEnd),
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    Form form = Read(c.body, 100, error);
    EXPECT_EQ(error, c.error);
    std::size_t spilled = 0;
    std::size_t in_memory = 0;
    for (const FormFile& file : form.files) {
      // The comparison adds 1 for a file on disk and 0 for one in memory.
      spilled += file.spilled != nullptr;
      in_memory += file.content.size();
    }
    for (const FormValue& value : form.values) in_memory += value.value.size();
    EXPECT_EQ(spilled, c.spilled);
    EXPECT_LE(in_memory, 100u);
    if (error) {
      EXPECT_TRUE(form.files.empty() && form.values.empty());
      // The count is taken while the form still exists, so files spilled before the failure must
      // already be gone when ReadForm returns.
      EXPECT_EQ(SpillFiles(), 0u);
    }
  }
}

// The push check's shape: a tag larger than its 24,576-byte budget is
// still readable (from disk), the file name parts cost nothing.
TEST_F(ReadFormTest, PushCheckFormWithinItsBudget) {
  const std::string tag(30000, 't');
  std::string body = FilePart("tag", "tag", tag);
  for (int i = 0; i < 100; ++i) body += FilePart("image_files", "disk" + std::to_string(i), "");
  body += kEnd;
  std::error_code error;
  Form form = Read(body, 24576, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(form.files.size(), 101u);
  EXPECT_NE(form.files[0].spilled, nullptr);
  EXPECT_EQ(ReadContent(form.files[0]), tag);
  // The tag takes index 0, so the image parts disk0 to disk99 sit at 1 to 100.
  EXPECT_EQ(form.files[100].filename, "disk99");
}

TEST_F(ReadFormTest, UnlimitedMemoryKeepsValues) {
  std::error_code error;
  // With SIZE_MAX as the limit, a check that computed limit + 1 would wrap to 0 and refuse this
  // value.
  Form form = Read(ValuePart("v", std::string(100000, 'v')) + std::string(kEnd), SIZE_MAX, error);
  ASSERT_FALSE(error);
  ASSERT_EQ(form.values.size(), 1u);
  EXPECT_EQ(form.values[0].value.size(), 100000u);
}

TEST_F(ReadFormTest, BoundsTheNumberOfPartsAndHeaderBytes) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += "--b\r\n\r\n\r\n";  // unnamed parts count too
  body += kEnd;
  std::error_code error;
  Read(body, 100, error, FormOptions{.max_parts = 5});
  EXPECT_FALSE(error);
  // The bound is inclusive: five parts pass with max_parts at 5 and fail at 4.
  Read(body, 100, error, FormOptions{.max_parts = 4});
  EXPECT_EQ(error, Errc::kMessageTooLarge);

  std::string headers = ValuePart("a", "") + ValuePart("b", "") + std::string(kEnd);
  // The variable still holds the error of the previous read, so the next check also shows that a
  // successful read clears it.
  Read(headers, 100, error, FormOptions{.max_header_bytes = 1000});
  EXPECT_FALSE(error);
  // Each part's header line has 40 characters. One is below 60 but the two together make 80, so
  // this fails only if the bound covers the whole form.
  Read(headers, 100, error, FormOptions{.max_header_bytes = 60});
  EXPECT_EQ(error, Errc::kMessageTooLarge);
}

TEST_F(ReadFormTest, FailuresLeaveNoFilesBehind) {
  std::error_code error;
  // Truncated after a spilled file.
  Form form = Read(FilePart("f", "1", std::string(500, 'f')) + "--b\r\n\r\nabc", 100, error);
  EXPECT_EQ(error, Errc::kTruncated);
  EXPECT_TRUE(form.files.empty());
  EXPECT_EQ(SpillFiles(), 0u);

  // Nowhere to spill.
  PieceReader input(FilePart("f", "1", std::string(500, 'f')) + std::string(kEnd), 100, 3);
  // The reader is built by hand here because the fixture's Read passes the existing spill
  // directory.
  Reader reader(input, "b");
  ReadForm(reader, 100, spill_dir_ / "missing", error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace platform::multipart
