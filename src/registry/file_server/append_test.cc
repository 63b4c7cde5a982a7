/*
 * Tests AppendMissingTail on real files in a fresh temporary directory, with body readers that
 * deliver a string, trickle it slowly or fail. The fixture opens that directory as the root
 * descriptor and passes each test's file name as a single element below it. The cases cover
 * resumed and complete uploads, a read error, a directory in the file's place and several uploads
 * racing for one name.
 */
#include "registry/file_server/append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/testing/recorder.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::StringBodyReader;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  // The i / 251 term shifts the sequence, which would otherwise repeat every 26 bytes, so that
  // misplaced chunks show. For example, byte 0 is 'a' but byte 16384, where the second 16 KiB
  // chunk starts, is 'p'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Hands out at most `step` bytes per read, pausing between reads, so two
// concurrent uploads would interleave without the lock.
class TricklingReader : public platform::http::BodyReader {
 public:
  TricklingReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Once all data is handed out this is 0, which AppendMissingTail takes as the end of the body.
    std::size_t n = std::min({size, step_, data_.size() - position_});
    data_.copy(buffer, n, position_);
    position_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t position_ = 0;
};

class FailingReader : public platform::http::BodyReader {
 public:
  std::size_t Read(char*, std::size_t, std::error_code& error) override {
    // The error has to be set as well, since a bare 0 would read as a normal end of the upload.
    error = std::make_error_code(std::errc::connection_reset);
    return 0;
  }
};

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kivo-append-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    root_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    ::close(root_);
    fs::remove_all(dir_);
  }
  AppendResult Append(const std::string& name, platform::http::BodyReader& part) {
    return AppendMissingTail(root_, {name}, part, (dir_ / name).string(), std::chrono::seconds(60));
  }

  fs::path dir_;
  int root_ = -1;
};

// Each row stores a file, uploads over it and compares the result. With "0123" stored and
// "ABCDEFGHIJ" sent, the stored length is 4, so "ABCD" is discarded and the 6 bytes "EFGHIJ" are
// appended, giving "0123EFGHIJ".
TEST_F(AppendTest, OnlyBytesBeyondTheStoredLengthAreAppended) {
  struct Case {
    std::string stored;  // before the upload; "-" for no file
    std::string sent;
    std::string want;
    std::int64_t appended;
  };
  const Case cases[] = {
      {"-", "0123456789", "0123456789", 10},
      {"0123456789", "0123456789", "0123456789", 0},  // complete: unchanged
      {"0123", "0123456789", "0123456789", 6},        // resumed
      {"0123", "ABCDEFGHIJ", "0123EFGHIJ", 6},        // stored bytes never replaced
      {"0123456789", "01234", "0123456789", 0},       // shorter part: consumed, nothing written
      {"-", "", "", 0},                               // empty part: empty file
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // Append measures it.
    if (c.stored != "-") std::ofstream(dir_ / name, std::ios::binary) << c.stored;
    StringBodyReader part(c.sent);
    AppendResult result = Append(name, part);
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_EQ(Slurp(dir_ / name), c.want) << name;
    EXPECT_EQ(result.appended, c.appended) << name;
    EXPECT_EQ(result.created, c.stored == "-") << name;
  }
  // f0 was created by the upload itself, with bits 0660, so others get no access whatever the
  // umask is.
  EXPECT_EQ(fs::status(dir_ / "f0").permissions() & fs::perms::others_all, fs::perms::none);
}

// The first read already fails, so the file exists but is empty; it is not removed on error.
TEST_F(AppendTest, AFailedReadKeepsWhatWasWrittenAndReportsIt) {
  FailingReader part;
  AppendResult result = Append("cut", part);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, Errc::kCopy);
  EXPECT_TRUE(fs::exists(dir_ / "cut"));
}

TEST_F(AppendTest, ADirectoryUnderTheNameIsRefused) {
  fs::create_directory(dir_ / "d");
  StringBodyReader part("x");
  AppendResult result = Append("d", part);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, Errc::kOpen);
}

TEST_F(AppendTest, ConcurrentUploadsOfOneNameTakeTurns) {
  const std::string content = Pattern(512 * 1024);
  constexpr int kUploads = 4;
  std::vector<std::thread> threads;
  std::vector<AppendResult> results(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      TricklingReader part(content, 16 * 1024);
      // Each thread writes only its own slot of a vector sized beforehand, so the results need no
      // mutex.
      results[i] = Append("same.bin", part);
    });
  }
  for (auto& thread : threads) thread.join();
  std::int64_t total = 0;
  for (const auto& result : results) {
    ASSERT_FALSE(result.error) << result.error->message;
    total += result.appended;
  }
  // The first upload to get the lock appends all 524288 bytes and the other three find them stored
  // and append 0. Without the lock, several could measure a short file and the sum would exceed
  // one copy.
  EXPECT_EQ(total, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(Slurp(dir_ / "same.bin") == content);
}

}  // namespace
}  // namespace file_server
