// The log agent task as start-up runs it: its start delay, its Stop, and the
// whole loop through the real log service over loopback, whose handling of
// the agent's posts must add no line to the levelled log the agent follows.
#include "registry/registrymain/agent_wiring.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/eventLog/rest_sender.h"
#include "common/eventLog/testing_glog.h"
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

TEST(StartupAgentSettings, QuietsTheWritePathOfItsOwnLogServiceOnly) {
  auto own = StartupAgentSettings("http://localhost:8089", "/var/log/kivo", true);
  EXPECT_EQ(own.address, "http://localhost:8089");
  EXPECT_EQ(own.logDir, "/var/log/kivo");
  EXPECT_EQ(own.serviceName, "registry");
  EXPECT_EQ(own.startDelay, 15s);
  EXPECT_EQ(own.agent.retryDelay, 1s);
  EXPECT_EQ(own.agent.retries, 100);
  EXPECT_EQ(own.agent.client.resendDelay, 5s);
  EXPECT_EQ(own.agent.client.queueBufferSize, 100u);
  EXPECT_EQ(own.agent.quietSources,
            (std::vector<std::string>{"messages_server.cc", "log_writer.cc"}));
  EXPECT_TRUE(StartupAgentSettings("http://logs:8089", "/d", false).agent.quietSources.empty());
}

// The levelled log of this process (set up once, for every test below) and
// the registry's own log service on loopback, which receives what the agent
// forwards.
class AgentOverOwnLogServiceTest : public AgentWiringTest {
 protected:
  static const fs::path& LevelledDir() {
    return eventLog::testing::LevelledLogDirectory("agent_wiring", "first line");
  }

  void SetUp() override {
    AgentWiringTest::SetUp();
    LevelledDir();
    log_server::LogServerSettings settings;
    settings.base_path = (dir_ / "files").string();
    settings.flush_interval = 10ms;
    logServer_ = std::make_unique<log_server::LogServer>(settings);
    logServer_->RegisterRoutes(router_);
    server_ = std::make_unique<platform::http::testing::TestServer>(router_.AsHandler());
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    logServer_->Stop();
    AgentWiringTest::TearDown();
  }

  // The start-up settings for this server's own service, with fast delays.
  LogAgentTaskSettings OwnServiceSettings() {
    auto settings = StartupAgentSettings(server_->Url(""), LevelledDir().string(), true);
    settings.startDelay = 0ms;
    settings.agent.retryDelay = 10ms;
    settings.agent.retries = 5;
    settings.agent.pollInterval = 5ms;
    settings.agent.client.resendDelay = 10ms;
    return settings;
  }
  std::string Levelled() { return ReadAll((LevelledDir() / "agent_wiring.INFO").string()); }
  fs::path Central() { return fs::path(logServer_->LogDir()) / "registry" / "registry.log"; }

  platform::router::Router router_;
  std::unique_ptr<log_server::LogServer> logServer_;
  std::unique_ptr<platform::http::testing::TestServer> server_;
};

TEST_F(AgentOverOwnLogServiceTest, ForwardingAddsNoLevelledLogLines) {
  LogAgentTask task(OwnServiceSettings());
  ASSERT_TRUE(Eventually(
      [&] { return ReadAll(Central().string()).find("first line") != std::string::npos; }));

  const std::size_t before = CountLines(Levelled());
  for (int i = 0; i < 5; ++i) LOG(INFO) << "line " << i;
  ASSERT_TRUE(
      Eventually([&] { return ReadAll(Central().string()).find("line 4") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);  // time for any echo of the posts
  EXPECT_EQ(CountLines(Levelled()), before + 5) << Levelled();
  // Each forwarded line is filed under registry with this machine's name.
  const std::string filed = ReadAll(Central().string());
  EXPECT_NE(filed.find("(" + eventLog::HostName() + ") I"), std::string::npos) << filed;
  EXPECT_NE(filed.find("] line 0 \n"), std::string::npos) << filed;
}

TEST_F(AgentOverOwnLogServiceTest, LinesItCannotStoreDoNotComeBackForEver) {
  // A regular file where the service's directory belongs: every line of the
  // service fails to be written, and the failure is logged each time.
  fs::create_directories(logServer_->LogDir());
  std::ofstream(fs::path(logServer_->LogDir()) / "registry") << "in the way\n";
  LogAgentTask task(OwnServiceSettings());
  LOG(WARNING) << "cannot be stored";
  ASSERT_TRUE(Eventually([&] {
    return ReadAll((LevelledDir() / "agent_wiring.ERROR").string()).find("log_writer.cc") !=
           std::string::npos;
  }));
  // The failures are logged, but not forwarded into new failures: the
  // levelled log stops growing.
  std::size_t settled = 0;
  ASSERT_TRUE(Eventually([&] {
    std::size_t now = CountLines(Levelled());
    std::this_thread::sleep_for(150ms);
    settled = CountLines(Levelled());
    return settled == now;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountLines(Levelled()), settled);
}

}  // namespace
}  // namespace registrymain
