/*
 * Exercises the agent on a private directory of small files and symbolic links that imitate a
 * levelled log. Tests of retrying and stopping use a ScriptedSender whose failures can be switched
 * on and off, while tests of the posted requests run NewLogAgent against a FakeLogService. Since
 * the agent works on its own threads, the tests wait for an attempt, a post or a state before the
 * next step, and fixed sleeps serve only to give unwanted activity time to show.
 */
#include "common/eventLog/log_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/eventLog/rest_sender.h"
#include "common/eventLog/testing_log_service.h"
#include "common/eventLog/testing_sender.h"
#include "common/eventLog/testing_wait.h"
#include "platform/json/json.h"

namespace eventLog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using eventLog::testing::Eventually;
using Strings = std::vector<std::string>;

// Fast delays: a test never waits for the real 1 s, 5 s or 100 retries.
LogAgentSettings Fast() {
  LogAgentSettings settings;
  settings.retryDelay = 10ms;
  // With 10 ms between offers, a line that stays refused is dropped after six offers, roughly 50
  // ms.
  settings.retries = 5;
  settings.pollInterval = 5ms;
  settings.client.resendDelay = 10ms;
  return settings;
}

class LogAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("log_agent_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended before TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Append(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the test goes on.
    std::ofstream(dir_ / name, std::ios::app) << text;
  }
  // Points the link `link` at the file `target` (a bare name), as a
  // rotation of the levelled log does.
  void Link(const std::string& link, const std::string& target) {
    // create_symlink fails on an existing name, so the old link goes first. For a moment there is
    // no link at all, which a running agent has to tolerate.
    fs::remove(dir_ / link);
    fs::create_symlink(target, dir_ / link);
  }

  fs::path dir_;
};

TEST_F(LogAgentTest, RunFollowsExactlyTheLinks) {
  Append("app.host.log.INFO.20261215-160000.1", "i\n");
  Append("app.host.log.ERROR.20261215-160000.1", "e\n");
  Link("app.INFO", "app.host.log.INFO.20261215-160000.1");
  Link("app.ERROR", "app.host.log.ERROR.20261215-160000.1");
  // Points at a regular file like the others, so only its leading dot can keep it out.
  Link(".app.hidden", "app.host.log.INFO.20261215-160000.1");
  fs::create_directory(dir_ / "sub");
  Link("sublink.dir", "sub");  // a link to a directory is still a link
  Append(".dotfile", "x\n");

  auto sender = std::make_shared<testing::ScriptedSender>();
  LogAgent agent(dir_.string(), sender, Fast());
  ASSERT_FALSE(agent.Run());
  // The list is sorted by name, so ERROR comes before INFO although it was created later. The two
  // regular log files and "sub" are absent.
  EXPECT_EQ(agent.Followed(), (Strings{(dir_ / "app.ERROR").string(), (dir_ / "app.INFO").string(),
                                       (dir_ / "sublink.dir").string()}));
  ASSERT_TRUE(sender->WaitForAttempts(2));
  auto sent = sender->Attempts();
  // The two links are read by separate threads, so their lines may arrive in either order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (Strings{"e", "i"}));  // each whole file once, nothing of the dot-names
}

TEST_F(LogAgentTest, FirstLinesAreTakenNotRefusedAtStart) {
  Append("f1", "at once\n");
  Link("app.INFO", "f1");
  auto sender = std::make_shared<testing::ScriptedSender>();
  LogAgentSettings settings = Fast();
  settings.retryDelay = std::chrono::minutes(1);  // a refusal would hold the line this long
  LogAgent agent(dir_.string(), sender, settings);
  ASSERT_FALSE(agent.Run());
  // Far shorter than the one-minute retry delay, so a first offer that was refused makes this wait
  // fail.
  ASSERT_TRUE(sender->WaitForAttempts(1, 2s));
  EXPECT_EQ(sender->Attempts(), (Strings{"at once"}));
}

// The client's thread has already started when the listing fails, so this also relies on the
// destructor to stop and join it.
TEST_F(LogAgentTest, UnreadableDirectoryIsAnErrorAndNothingIsFollowed) {
  LogAgent agent((dir_ / "missing").string(), std::make_shared<testing::ScriptedSender>(), Fast());
  auto error = agent.Run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, centralLogging::ErrorKind::kIo);
  EXPECT_TRUE(agent.Followed().empty());
}

TEST_F(LogAgentTest, AppendedLineReachesTheLogServiceInTheWireFormat) {
  testing::FakeLogService service;
  ASSERT_TRUE(service.ok());
  Append("f1", "present\n");
  Link("app.INFO", "f1");
  auto agent = NewLogAgent(service.Address(), dir_.string(), "registry", Fast());
  ASSERT_FALSE(agent->Run());
  // Waiting for the first post before appending fixes which line is posts[0] and which is
  // posts[1].
  ASSERT_TRUE(service.WaitFor(1));
  Append("f1", "appended <line> & more\n");
  ASSERT_TRUE(service.WaitFor(2));
  auto posts = service.Posts();
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/log");
  EXPECT_EQ(posts[0].content_type, "application/json");
  std::string machine;
  // The host name is escaped as a JSON string here, so the comparison holds on any machine.
  platform::json::AppendString(machine, HostName());
  // The whole body is compared, including field order, the empty host, the final newline and the
  // escapes for <, > and &.
  EXPECT_EQ(posts[1].body, "{\"machine_name\":" + machine +
                               ",\"service\":\"registry\",\"host\":\"\",\"content\":"
                               "\"appended \\u003cline\\u003e \\u0026 more\"}\n");
  agent->Stop();
}

TEST_F(LogAgentTest, FollowsTheLinkAcrossRotations) {
  testing::FakeLogService service;
  Append("f1", "one\n");
  Link("app.INFO", "f1");
  auto agent = NewLogAgent(service.Address(), dir_.string(), "registry", Fast());
  ASSERT_FALSE(agent->Run());
  ASSERT_TRUE(service.WaitFor(1));
  // The new file is filled before the late line is written to the old one, so the expected order
  // can only come from following the link, not from the time of writing.
  Append("f2", "two\n");
  Append("f1", "late in the old file\n");  // written just before the rotation
  Link("app.INFO", "f2");
  ASSERT_TRUE(service.WaitFor(3));
  Append("f2", "three\n");
  ASSERT_TRUE(service.WaitFor(4));
  auto contents = service.Contents();
  // The old file is read to its end before the new one.
  EXPECT_EQ(contents, (Strings{"one", "late in the old file", "two", "three"}));
}

TEST_F(LogAgentTest, LinkWithoutAFileYetIsFollowedOnceItNamesOne) {
  testing::FakeLogService service;
  // The link dangles at first. Run still lists it, because it examines the link and not its
  // target.
  Link("app.INFO", "later");
  auto agent = NewLogAgent(service.Address(), dir_.string(), "registry", Fast());
  ASSERT_FALSE(agent->Run());
  EXPECT_EQ(agent->Followed().size(), 1u);
  // Leaves time for several failed opens at the 5 ms poll interval before the file appears.
  std::this_thread::sleep_for(20ms);
  Append("later", "now\n");
  ASSERT_TRUE(service.WaitFor(1));
  EXPECT_EQ(service.Contents(), (Strings{"now"}));
}

TEST_F(LogAgentTest, FailedMessageIsPostedAgainUntilOk) {
  // FAIL twice, then OK.
  testing::FakeLogService service(0, [](int n) { return n < 2 ? "FAIL" : "OK"; });
  Append("f1", "");
  Link("app.INFO", "f1");
  auto agent = NewLogAgent(service.Address(), dir_.string(), "registry", Fast());
  ASSERT_FALSE(agent->Run());
  Append("f1", "first\n");
  ASSERT_TRUE(service.WaitFor(3));
  // The third post was answered with OK, but the client may not have resumed yet; a line offered
  // too early could be refused.
  ASSERT_TRUE(Eventually([&] { return agent->client().Running(); }));
  Append("f1", "second\n");
  ASSERT_TRUE(service.WaitFor(4));
  // Three posts of "first" are two failures and the success; "second" needs only one.
  EXPECT_EQ(service.Contents(), (Strings{"first", "first", "first", "second"}));
  auto posts = service.Posts();
  // A resend must repeat the same bytes.
  EXPECT_EQ(posts[0].body, posts[2].body);
}

TEST_F(LogAgentTest, LinesAreRefusedWhilePausedAndDroppedAfterTheRetries) {
  auto sender = std::make_shared<testing::ScriptedSender>();
  sender->SetFailing(true);
  Append("f1", "");
  Link("app.INFO", "f1");
  LogAgentSettings settings = Fast();
  settings.client.resendDelay = 5ms;
  LogAgent agent(dir_.string(), sender, settings);
  ASSERT_FALSE(agent.Run());
  Append("f1", "taken\n");
  ASSERT_TRUE(sender->WaitForAttempts(2));  // paused: the client resends "taken"
  Append("f1", "refused\n");
  // "refused" is offered six times, 10 ms apart, while the sender keeps failing, and is then
  // counted once.
  ASSERT_TRUE(Eventually([&] { return agent.Dropped() == 1; }));
  sender->SetFailing(false);
  ASSERT_TRUE(Eventually([&] { return agent.client().Running(); }));
  Append("f1", "after\n");
  // back() is valid here, because at least two attempts were recorded above.
  ASSERT_TRUE(Eventually([&] { return sender->Attempts().back() == "after"; }));
  for (const auto& attempt : sender->Attempts()) EXPECT_NE(attempt, "refused");
  EXPECT_EQ(agent.Dropped(), 1u);
}

TEST_F(LogAgentTest, RefusedLineIsOfferedAgainAndGoesThroughWhenTheClientResumes) {
  auto sender = std::make_shared<testing::ScriptedSender>();
  sender->SetFailing(true);
  Append("f1", "");
  Link("app.INFO", "f1");
  LogAgentSettings settings = Fast();
  settings.retries = 1000;  // never exhausted here
  LogAgent agent(dir_.string(), sender, settings);
  ASSERT_FALSE(agent.Run());
  // Each line has its own part: "taken" is resent by the client, "waiting" is held in Offer, and
  // "behind" stays unread until "waiting" is accepted.
  Append("f1", "taken\nwaiting\nbehind\n");
  ASSERT_TRUE(sender->WaitForAttempts(3));
  sender->SetFailing(false);
  ASSERT_TRUE(Eventually([&] { return sender->Attempts().back() == "behind"; }));
  auto attempts = sender->Attempts();
  ASSERT_GE(attempts.size(), 3u);
  // Only the end is compared, since the number of times "taken" was resent depends on timing.
  EXPECT_EQ(Strings(attempts.end() - 2, attempts.end()), (Strings{"waiting", "behind"}));
  EXPECT_EQ(agent.Dropped(), 0u);
}

TEST_F(LogAgentTest, StopEndsEveryTaskAndNothingIsPostedAfterwards) {
  auto sender = std::make_shared<testing::ScriptedSender>();
  Append("f1", "before\n");
  Link("app.INFO", "f1");
  // Both links name the same file and each has its own thread, so "before" is expected twice.
  Link("app.WARNING", "f1");
  LogAgent agent(dir_.string(), sender, Fast());
  ASSERT_FALSE(agent.Run());
  EXPECT_TRUE(agent.Running());
  ASSERT_TRUE(sender->WaitForAttempts(2));
  agent.Stop();
  EXPECT_FALSE(agent.Running());
  EXPECT_TRUE(agent.client().Stopped());
  Append("f1", "after\n");
  // Ten poll intervals, enough for a thread that was still following the file to pick up the new
  // line.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sender->Attempts(), (Strings{"before", "before"}));
  agent.Stop();  // twice is fine
}

TEST_F(LogAgentTest, StopIsPromptWhilePausedAndRetrying) {
  auto sender = std::make_shared<testing::ScriptedSender>();
  sender->SetFailing(true);
  Append("f1", "a\nb\n");
  Link("app.INFO", "f1");
  LogAgentSettings settings;  // the real delays: Stop must not wait them out
  settings.pollInterval = 5ms;
  LogAgent agent(dir_.string(), sender, settings);
  ASSERT_FALSE(agent.Run());
  ASSERT_TRUE(sender->WaitForAttempts(2));
  std::this_thread::sleep_for(20ms);  // "b" is being refused
  auto stopping = std::chrono::steady_clock::now();
  // The follower is in its one-second pause between offers of "b" and the client is still failing
  // to send "a"; Stop has to interrupt both.
  agent.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

TEST_F(LogAgentTest, SurvivesALogServiceThatGoesAwayAndComesBack) {
  auto service = std::make_unique<testing::FakeLogService>();
  const int port = service->port();
  Append("f1", "");
  Link("app.INFO", "f1");
  auto agent = NewLogAgent(service->Address(), dir_.string(), "registry", Fast());
  ASSERT_FALSE(agent->Run());
  Append("f1", "up\n");
  ASSERT_TRUE(service->WaitFor(1));
  std::this_thread::sleep_for(20ms);  // its reply is out
  service.reset();                    // gone
  Append("f1", "while away\n");
  // A client that no longer runs shows that sending "while away" has failed and that it is now
  // held for resending.
  ASSERT_TRUE(Eventually([&] { return !agent->client().Running(); }));
  std::this_thread::sleep_for(30ms);
  // The agent's address was fixed when it was made, so the new service must listen on the same
  // port to be found.
  service = std::make_unique<testing::FakeLogService>(port);  // back on the same port
  ASSERT_TRUE(service->ok());
  ASSERT_TRUE(service->WaitFor(1));
  // The service has the resent line by now, but the client takes new ones only after it has
  // handled the reply.
  ASSERT_TRUE(Eventually([&] { return agent->client().Running(); }));
  Append("f1", "back\n");
  ASSERT_TRUE(Eventually([&] { return service->Contents().back() == "back"; }));
  auto contents = service->Contents();
  // "up" may come again: when the first service went away before its reply
  // was out, the client cannot know it arrived and sends it again.
  if (!contents.empty() && contents.front() == "up") contents.erase(contents.begin());
  EXPECT_EQ(contents, (Strings{"while away", "back"}));
}

TEST_F(LogAgentTest, ErrorLinesOfQuietSourcesAreNotForwarded) {
  Append("f1",
         "E20261215 16:02:18.123456 12 messages_server.cc:28] cannot write\n"
         "I20261215 16:02:18.123456 12 messages_server.cc:30] info of a quiet source\n"
         "E20261215 16:02:18.123456 12 ingest.cc:44] error of another source\n"
         "E20261215 16:02:18.123456 12 rest_sender.cc:52] own error\n"
         "last\n");
  Link("app.INFO", "f1");
  auto sender = std::make_shared<testing::ScriptedSender>();
  LogAgentSettings settings = Fast();
  // The rest_sender.cc line is missing from the result although it is not named here: the agent's
  // own sources are filtered regardless of this setting.
  settings.quietSources = {"messages_server.cc", "log_writer.cc"};
  LogAgent agent(dir_.string(), sender, settings);
  ASSERT_FALSE(agent.Run());
  // "last" serves as an end marker. One thread offers the file's lines in order, so once it
  // arrives, every line before it has been either sent or skipped.
  ASSERT_TRUE(Eventually([&] {
    auto attempts = sender->Attempts();
    return !attempts.empty() && attempts.back() == "last";
  }));
  EXPECT_EQ(
      sender->Attempts(),
      (Strings{"I20261215 16:02:18.123456 12 messages_server.cc:30] info of a quiet source",
               "E20261215 16:02:18.123456 12 ingest.cc:44] error of another source", "last"}));
}

// Only the digits after "E" and the final "file:number" are checked, not the time or the thread.
// So "E2026 rest_sender.cc:1] x" counts as own: its first space is at 5, the lowest position
// allowed. "my_log_agent.cc" does not, because whole names are compared, and "log_agent.cc:x"
// fails for want of a line number.
TEST(IsOwnErrorLine, OnlyErrorLinesOfTheAgentsSources) {
  struct Case {
    const char* line;
    bool own;
  } cases[] = {
      {"E20261215 16:02:18.123456 12345 messages_client.cc:31] refused", true},
      {"E20261215 16:02:18.123456 12345 rest_sender.cc:52] Post \"x\": failed", true},
      {"E1215 16:02:18.123456    77 log_agent.cc:120] Client is paused", true},
      {"E20261215 16:02:18.123456 12345 log_agent.cc:9] ", true},
      {"I20261215 16:02:18.123456 12345 log_agent.cc:50] Starting log agent", false},
      {"W20261215 16:02:18.123456 12345 rest_sender.cc:52] x", false},
      {"E20261215 16:02:18.123456 12345 upload.cc:52] Client is paused", false},
      {"E20261215 16:02:18.123456 12345 my_log_agent.cc:52] x", false},
      {"E20261215 16:02:18.123456 12345 log_agent.cc:x] x", false},
      {"Client is paused", false},
      {"Error: see rest_sender.cc:1] x", false},
      {"E2026 rest_sender.cc:1] x", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnErrorLine(c.line), c.own) << c.line;
}

}  // namespace
}  // namespace eventLog
