// The agent over the real levelled log: it follows the links glog keeps and
// never forwards its own complaints about the log service, so an outage of
// the service cannot turn into ever more lines to forward.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/eventLog/log_agent.h"
#include "common/eventLog/testing_glog.h"
#include "common/eventLog/testing_log_service.h"
#include "common/eventLog/testing_wait.h"

namespace eventLog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using eventLog::testing::Eventually;
using eventLog::testing::ReadAll;

bool Contains(const std::vector<std::string>& lines, const std::string& piece) {
  for (const auto& line : lines) {
    if (line.find(piece) != std::string::npos) return true;
  }
  return false;
}

TEST(LogAgentOverGlog, OwnErrorLinesAreWrittenButNeverForwarded) {
  const fs::path& dir = testing::LevelledLogDirectory("agent_glog", "before the agent");

  std::atomic<bool> refusing{true};
  testing::FakeLogService service(0, [&](int) { return refusing ? "FAIL" : "OK"; });
  LogAgentSettings settings;
  settings.retryDelay = 5ms;
  settings.retries = 3;
  settings.pollInterval = 5ms;
  settings.client.resendDelay = 10ms;
  auto agent = NewLogAgent(service.Address(), dir.string(), "registry", settings);
  ASSERT_FALSE(agent->Run());
  ASSERT_EQ(agent->Followed().size(), 3u);

  // The service refuses: the client pauses, the sender and the client log
  // each failure, the agent logs each refused line and drops some.
  ASSERT_TRUE(service.WaitFor(5));
  LOG(INFO) << "while paused";
  ASSERT_TRUE(Eventually([&] { return agent->Dropped() >= 1; }));
  refusing = false;
  ASSERT_TRUE(Eventually([&] { return agent->client().Running(); }));
  LOG(WARNING) << "after recovery";
  ASSERT_TRUE(Eventually([&] { return Contains(service.Contents(), "after recovery"); }));

  // Once the agent has caught up, nothing more comes: forwarding creates no
  // lines of its own.
  std::size_t settled = 0;
  ASSERT_TRUE(Eventually([&] {
    std::size_t now = service.Posts().size();
    std::this_thread::sleep_for(100ms);
    bool still = service.Posts().size() == now;
    settled = now;
    return still;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.Posts().size(), settled);

  const auto forwarded = service.Contents();
  EXPECT_TRUE(Contains(forwarded, "before the agent"));
  for (const auto& line : forwarded) {
    EXPECT_FALSE(IsOwnErrorLine(line)) << line;
    EXPECT_EQ(line.find("Client is paused"), std::string::npos) << line;
    EXPECT_EQ(line.find("refused "), std::string::npos) << line;
  }
  // They are in the levelled log all the same.
  const std::string errors = ReadAll((dir / "agent_glog.ERROR").string());
  EXPECT_NE(errors.find("] Client is paused"), std::string::npos);
  EXPECT_NE(errors.find("rest_sender.cc:"), std::string::npos);
  EXPECT_NE(errors.find("messages_client.cc:"), std::string::npos);

  agent->Stop();
}

}  // namespace
}  // namespace eventLog
