// The log agent task as start-up runs it: its start delay, its Stop, and the
// whole loop through the real log service over loopback, whose handling of
// the agent's posts must add no line to the levelled log the agent follows.
#include "registry/registrymain/agent_wiring.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/eventLog/rest_sender.h"
#include "common/eventLog/testing_log_service.h"
#include "common/eventLog/testing_wait.h"
#include "platform/http/testing/test_server.h"
#include "platform/router/router.h"
#include "registry/log_server/log_server.h"

namespace registrymain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using eventLog::testing::Eventually;
using eventLog::testing::ReadAll;

std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AgentWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent_wiring_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  LogAgentTaskSettings Settings(const std::string& address, std::chrono::milliseconds delay) {
    LogAgentTaskSettings settings;
    settings.address = address;
    settings.logDir = (dir_ / "logs").string();
    settings.startDelay = delay;
    settings.agent.retryDelay = 10ms;
    settings.agent.retries = 5;
    settings.agent.pollInterval = 5ms;
    settings.agent.client.resendDelay = 10ms;
    return settings;
  }

  fs::path dir_;
};

TEST_F(AgentWiringTest, RunsAfterTheStartDelay) {
  eventLog::testing::FakeLogService service;
  std::ofstream(dir_ / "logs" / "f1") << "present\n";
  fs::create_symlink("f1", dir_ / "logs" / "app.INFO");
  auto started = std::chrono::steady_clock::now();
  LogAgentTask task(Settings(service.Address(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // start-up goes on at once
  ASSERT_TRUE(service.WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(service.Contents(), (std::vector<std::string>{"present"}));
  EXPECT_EQ(service.Posts()[0].path, "/log");
}

TEST_F(AgentWiringTest, StopDuringTheDelayEndsTheTaskAtOnce) {
  eventLog::testing::FakeLogService service;
  std::ofstream(dir_ / "logs" / "f1") << "present\n";
  fs::create_symlink("f1", dir_ / "logs" / "app.INFO");
  LogAgentTask task(Settings(service.Address(), std::chrono::minutes(1)));
  auto stopping = std::chrono::steady_clock::now();
  task.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service.Posts().empty());
  task.Stop();
}

TEST_F(AgentWiringTest, DirectoryThatCannotBeListedIsIgnored) {
  eventLog::testing::FakeLogService service;
  auto settings = Settings(service.Address(), 0ms);
  settings.logDir = (dir_ / "missing").string();
  LogAgentTask task(settings);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service.Posts().empty());
}

// The levelled log of this process goes to dir_/logs; the registry's own log
// service (real, on loopback) receives what the agent forwards.
TEST_F(AgentWiringTest, ForwardingThroughTheLogServiceAddsNoLevelledLogLines) {
  FLAGS_log_dir = (dir_ / "logs").string();
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_logbuflevel = -1;  // every line reaches its file at once
  google::InitGoogleLogging("agent_wiring");
  LOG(ERROR) << "first line";  // makes the INFO, WARNING and ERROR links

  log_server::LogServerSettings service_settings;
  service_settings.base_path = (dir_ / "files").string();
  service_settings.flush_interval = 10ms;
  log_server::LogServer logServer(service_settings);
  platform::router::Router router;
  logServer.RegisterRoutes(router);
  platform::http::testing::TestServer server(router.AsHandler());
  ASSERT_TRUE(server.ok());

  const fs::path central = fs::path(logServer.LogDir()) / "registry" / "registry.log";
  const fs::path levelled = dir_ / "logs" / "agent_wiring.INFO";
  LogAgentTask task(Settings(server.Url(""), 0ms));
  ASSERT_TRUE(Eventually(
      [&] { return ReadAll(central.string()).find("first line") != std::string::npos; }));

  const std::size_t before = CountLines(ReadAll(levelled.string()));
  for (int i = 0; i < 5; ++i) LOG(INFO) << "line " << i;
  ASSERT_TRUE(
      Eventually([&] { return ReadAll(central.string()).find("line 4") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);  // time for any echo of the posts
  EXPECT_EQ(CountLines(ReadAll(levelled.string())), before + 5) << ReadAll(levelled.string());
  // Each forwarded line is filed under registry with this machine's name.
  const std::string filed = ReadAll(central.string());
  EXPECT_NE(filed.find("(" + eventLog::HostName() + ") I"), std::string::npos) << filed;
  EXPECT_NE(filed.find("] line 0 \n"), std::string::npos) << filed;

  task.Stop();
  logServer.Stop();
  google::ShutdownGoogleLogging();
}

}  // namespace
}  // namespace registrymain
