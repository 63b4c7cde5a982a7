// Gathered lines reach the file in order and whole: together when flushed
// or when the batch is full, at once (with what waited) when a line must
// go out now.
#include "platform/logging/batched_log_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::logging {
namespace {

class RecordingFile : public google::base::Logger {
 public:
  struct Call {
    bool force;
    time_t timestamp;
    std::string text;
  };
  void Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) override {
    calls.push_back({force_flush, timestamp, std::string(message, message_len)});
    size += static_cast<google::uint32>(message_len);
  }
  void Flush() override { ++flushes; }
  google::uint32 LogSize() override { return size; }

  std::vector<Call> calls;
  int flushes = 0;
  google::uint32 size = 0;
};

TEST(BatchedLogFile, GathersBufferedLinesAndHandsThemOnTogether) {
  RecordingFile file;
  BatchedLogFile batched(&file);
  batched.Write(false, 100, "a\n", 2);
  batched.Write(false, 101, "b\n", 2);
  EXPECT_TRUE(file.calls.empty());
  EXPECT_EQ(batched.LogSize(), 4u);  // what waits counts

  // A line to go out at once takes what waited with it, in order.
  batched.Write(true, 102, "W\n", 2);
  ASSERT_EQ(file.calls.size(), 1u);
  EXPECT_TRUE(file.calls[0].force);
  EXPECT_EQ(file.calls[0].timestamp, 100);
  EXPECT_EQ(file.calls[0].text, "a\nb\nW\n");

  // A flush hands on what waits, then flushes the file; an empty one only
  // flushes.
  batched.Write(false, 103, "c\n", 2);
  batched.Flush();
  ASSERT_EQ(file.calls.size(), 2u);
  EXPECT_FALSE(file.calls[1].force);
  EXPECT_EQ(file.calls[1].text, "c\n");
  EXPECT_EQ(file.flushes, 1);
  batched.Flush();
  EXPECT_EQ(file.calls.size(), 2u);
  EXPECT_EQ(file.flushes, 2);
}

TEST(BatchedLogFile, AFullBatchIsHandedOnWithoutAFlush) {
  RecordingFile file;
  BatchedLogFile batched(&file);
  const std::string line(100, 'x');
  std::size_t lines = BatchedLogFile::kBatchBytes / line.size() + 1;
  for (std::size_t i = 0; i < lines; ++i) batched.Write(false, 1, line.data(), line.size());
  ASSERT_EQ(file.calls.size(), 1u);
  EXPECT_EQ(file.calls[0].text.size(), lines * line.size());
  EXPECT_EQ(file.flushes, 0);
  EXPECT_EQ(batched.LogSize(), lines * line.size());
}

}  // namespace
}  // namespace platform::logging
