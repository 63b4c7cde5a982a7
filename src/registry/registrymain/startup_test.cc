// Start-up of the real server binary: exit statuses and messages, option
// precedence across command line, environment and ini file, both listeners
// and the router middleware of each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/testing/http_test_client.h"
#include "platform/testing/child_process.h"

// POSIX leaves this declaration to the program; the Process constructor copies the child's
// environment from it.
extern char** environ;

namespace {

using platform::testing::UnusedLoopbackPort;

using namespace std::chrono_literals;
using platform::http::testing::HttpTestClient;

struct Outcome {
  int status = -1;  // exit status, or -1 when still running at the limit
  std::string out;
  std::string err;
};

// A started kivo-registry with its standard output and error captured.
class Process {
 public:
  // Spawns the binary with both output streams on pipes that Wait later drains. Failures are
  // reported with EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Standard input comes from /dev/null, so the child can neither wait for a terminal nor take
    // the test runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_text = {KIVO_REGISTRY_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers aim into the strings of argv_text, which must not grow or be destroyed before
    // the spawn; the same holds for envp and env_text. The null pointer after the loop ends the
    // array, as exec requires.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own KIVO_ variables must not leak into the child.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("KIVO_", 0) != 0) env_text.push_back(*e);
    }
    // The case's own variables come after the filter, so a KIVO_ variable passed in here does
    // reach the child.
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: a pipe reports end of file only when its last writer
    // is gone, and Wait takes that end as the sign that the child has finished.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
  ~Process() {
    // Wait sets pid_ to -1 once it has reaped the child. The test keeps kill from being called
    // with -1, which would signal every process the user may signal, and from hitting a process
    // number used again.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Collects output until the process ends or `limit` passes.
  Outcome Wait(std::chrono::milliseconds limit = 10s) {
    // The limit covers the whole call. Output gathers in outcome_ across calls, so a Stop after a
    // timed-out Wait returns the earlier text as well.
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // The 50 ms timeout brings the loop back to its deadline check even when the child writes
      // nothing.
      if (poll(fds, 2, 50) <= 0) continue;
      char buffer[4096];
      // Any event leads to a read, not just POLLIN: when the child exits the pipe may report only
      // a hang-up, and the read then returns the remaining bytes or 0 for the end.
      if (out_open && fds[0].revents) {
        ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0)
          out_open = false;
        else
          outcome_.out.append(buffer, n);
      }
      if (err_open && fds[1].revents) {
        ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n <= 0)
          err_open = false;
        else
          outcome_.err.append(buffer, n);
      }
    }
    int status = 0;
    // With both pipes closed the child is ending, so waitpid may block until it can be reaped.
    // After a timeout WNOHANG returns at once, pid_ stays set and the status remains -1, which
    // tells the caller that the process still runs.
    if (pid_ > 0 && waitpid(pid_, &status, out_open || err_open ? WNOHANG : 0) == pid_) {
      pid_ = -1;
      // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137, which no test
      // mistakes for the expected 0, 1 or 255.
      outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return outcome_;
  }

  // Stops a serving process and returns what it wrote.
  Outcome Stop(std::chrono::milliseconds limit = 10s) {
    // SIGTERM asks for the orderly stop, unlike the SIGKILL of the destructor, so the status shows
    // how the server ended itself. A process already reaped gets no signal, and Wait returns the
    // stored outcome.
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait(limit);
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  Outcome outcome_;
};

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits until the server answers on `port`; returns the status reply.
platform::http::testing::ClientResponse WaitServing(int port) {
  HttpTestClient client;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  platform::http::testing::ClientResponse reply;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = client.Get("http://" + Address(port) + "/registry/status");
    // Status 0 means that no reply came, as while the server has not bound its port yet. Any HTTP
    // status ends the wait, even an error, so callers compare the returned status with 200
    // themselves.
    if (reply.status != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return reply;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep the directories of tests apart, also when several
    // test processes run side by side.
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-startup-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "logs");
  }
  // Runs after the test body has returned, so the Process objects declared there have already
  // killed their children and nothing writes into the directory while it is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Keeps the store and the logs of a child inside the test's own directory. Tests append their
  // options to this list.
  std::vector<std::string> StoreArgs() const {
    return {"-base-path", dir_.string(), "-log_dir", (dir_ / "logs").string()};
  }
  std::filesystem::path dir_;
};

TEST_F(StartupTest, ExitStatusesAndMessages) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // The first argument decides the version cases: "-version" prints and ends with 0 although a
  // refused value follows it, whereas "--version" passes as an unknown option and the run ends for
  // want of a listen address.
  const std::vector<Case> cases = {
      {"version first", {"-version"}, {}, 0, "kivo-registry version: ", ""},
      {"version ignores later arguments",
       {"-version", "-max-log-size", "abc"},
       {},
       0,
       "kivo-registry version: ",
       ""},
      {"no listen address", {}, {}, 1, "", "Listen address is not specified\r\n"},
      {"internal address alone is not enough",
       {"-internal_listen_addr", ":0"},
       {},
       1,
       "",
       "Listen address is not specified\r\n"},
      {"two-dash version is an unknown option",
       {"--version"},
       {},
       1,
       "",
       "Listen address is not specified"},
      {"refused value ends start-up",
       {"-max-log-size", "abc", "-listen_addr", "127.0.0.1:0"},
       {},
       1,
       "",
       "invalid value \"abc\" for flag -max-log-size: "},
      {"malformed argument ends start-up",
       {"---x", "-listen_addr", "127.0.0.1:0"},
       {},
       1,
       "",
       "bad flag syntax: ---x"},
      {"refused environment value ends start-up",
       {"-listen_addr", "127.0.0.1:0"},
       {"KIVO_USE_HTTPS=yes"},
       1,
       "",
       "invalid value \"yes\" for KIVO_USE_HTTPS"},
      {"a root token the authentication refuses ends start-up",
       {"-listen_addr", "127.0.0.1:0", "-enable-auth", "-root-token", "short"},
       {},
       255,
       "",
       "Password is too short"},
      {"https without a certificate",
       {"-listen_addr", "127.0.0.1:0", "-use-https"},
       {},
       255,
       "",
       "Could not set up tls from given cert files"},
      {"unusable ini file",
       {"-listen_addr", "127.0.0.1:0", "-config", "/nonexistent/k.ini"},
       {},
       1,
       "",
       ""},
  };
  for (const auto& c : cases) {
    // The store options go before those of the case, so a malformed argument such as "---x" is met
    // after valid ones.
    auto args = StoreArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    // "-version" must stay the first argument.
    if (!c.args.empty() && c.args.front() == "-version") args = c.args;
    Process process(args, c.env);
    // A case that starts serving by mistake gives status -1 after the ten-second limit and fails
    // the comparison; the destructor then kills it before the next case starts.
    Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << outcome.err;
    EXPECT_NE(outcome.out.find(c.out_has), std::string::npos) << c.what << ": " << outcome.out;
    EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << c.what << ": " << outcome.err;
  }
}

TEST_F(StartupTest, BindFailureIsFatal) {
  // Another program holds the port (without SO_REUSEPORT: a second
  // kivo-registry would bind beside the first, as restarts need).
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves the port 0, so the kernel picks a free one at bind. The number is
  // read back with getsockname below and converted from network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  auto args = StoreArgs();
  args.insert(args.end(), {"-listen_addr", Address(port)});
  Process second(args);
  Outcome outcome = second.Wait();
  EXPECT_EQ(outcome.status, 255) << outcome.err;
  // Closed only now: the port has to stay taken for the child's whole run.
  close(holder);
}

// A second registry started by mistake on a serving one's port (another
// store, other options) fails instead of taking half its connections; one
// started to take over binds beside it and serves.
TEST_F(StartupTest, APortInUseFailsTheStartUnlessTakingOver) {
  int port = UnusedLoopbackPort();
  auto args = StoreArgs();
  args.insert(args.end(), {"-listen_addr", Address(port)});
  Process first(args);
  // The first server has to hold the port before the second starts; otherwise the second could
  // bind it and the first would be the one refused.
  ASSERT_EQ(WaitServing(port).status, 200);

  Process stray(args);
  Outcome refused = stray.Wait();
  EXPECT_EQ(refused.status, 255) << refused.err;
  EXPECT_NE(refused.err.find("listen tcp " + Address(port) + ": Address already in use"),
            std::string::npos)
      << refused.err;

  auto taking_over = args;
  taking_over.push_back("-take_over");
  Process next(taking_over);
  // Bound beside the first: it is still running once it would have failed.
  EXPECT_EQ(next.Wait(2s).status, -1) << "the take-over did not start";
  // The old server stops while the new one is already bound, which is the order of a restart. Its
  // status 0 shows that the take-over did not disturb its orderly end.
  Outcome drained = first.Stop();
  EXPECT_EQ(drained.status, 0) << drained.err;
  // The first process has been reaped by now, so this reply can come only from the one that took
  // over.
  EXPECT_EQ(WaitServing(port).status, 200);
  EXPECT_EQ(next.Stop().status, 0);
}

// A request whose decoded path holds line breaks and the start of a line
// (here the file service's download line, the access log and whatever logs
// the path) cannot write a line of its own into the log or standard error.
TEST_F(StartupTest, RequestTextCannotForgeALogLine) {
  int port = UnusedLoopbackPort();
  auto args = StoreArgs();
  args.insert(args.end(), {"-listen_addr", Address(port), "-access_logs"});
  Process server(args);
  ASSERT_EQ(WaitServing(port).status, 200);
  // Once decoded, each %20 is a space and the text has the shape of a glog error line: severity
  // and date, time, thread number, source position and message.
  const std::string forged = "E1218%2014:44:00.000000%2012345%20auth_handler.cc:42]%20FORGED";
  HttpTestClient client;
  // The first path breaks the line with a line feed. The second uses carriage return and line feed
  // and adds the terminal sequence that erases a line. The third sends the forged text to a
  // registry route in place of the file service.
  for (const std::string& path : {"/files/x%0A" + forged, "/files/x%0D%0A" + forged + "%1B[2K",
                                  "/registry/vm/x%0A" + forged}) {
    // The reply's status does not matter; an answer of any kind shows that the request was handled
    // and had its chance to be logged.
    EXPECT_NE(client.Get("http://" + Address(port) + path).status, 0) << path;
  }
  // The process has to end before the log is read, because glog may buffer info lines until they
  // are flushed.
  Outcome outcome = server.Stop();
  // glog keeps a link with this short name pointing to the newest info log, whose real name
  // carries the time and process number.
  std::ifstream info(dir_ / "logs" / "kivo-registry.INFO");
  std::stringstream file;
  file << info.rdbuf();
  // Looks for the line feed as the two characters backslash and n. This proves that the request
  // was logged at all; without it the checks below would also pass on a log that never mentions
  // the path.
  EXPECT_NE(file.str().find("/files/x\\nE1218 14:44:00.000000 12345 auth_handler.cc:42] FORGED"),
            std::string::npos)
      << file.str();
  for (const auto& [where, text] : {std::pair{"info file", file.str()}, {"stderr", outcome.err}}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // A match at position 0 would mean that the request's text began a line. The same text
      // further along a line is expected.
      EXPECT_NE(line.rfind("E1218", 0), 0u) << where << ": " << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << where << ": " << line;
    }
  }
}

TEST_F(StartupTest, CommandLineBeatsEnvironmentBeatsIniFile) {
  // Each source names a different port, so the port that answers tells which source won.
  int ini_port = UnusedLoopbackPort(), env_port = UnusedLoopbackPort(),
      cli_port = UnusedLoopbackPort();
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before any child reads it.
  std::ofstream(dir_ / "kivo.ini")
      << "# listen here unless told otherwise\nlisten_addr = " << Address(ini_port) << "\n";
  auto args = StoreArgs();
  args.insert(args.end(), {"-config", (dir_ / "kivo.ini").string()});

  {
    // The block ends this server before the next starts, so the three runs on one store do not
    // overlap.
    Process from_ini(args);
    EXPECT_EQ(WaitServing(ini_port).status, 200);
  }
  {
    Process from_env(args, {"KIVO_LISTEN_ADDR=" + Address(env_port)});
    EXPECT_EQ(WaitServing(env_port).status, 200);
  }
  auto with_cli = args;
  with_cli.insert(with_cli.end(), {"-listen_addr", Address(cli_port)});
  // All three sources are set here. The environment value loses, and the server also has to say so
  // in the warning checked below.
  Process from_cli(with_cli, {"KIVO_LISTEN_ADDR=" + Address(env_port)});
  EXPECT_EQ(WaitServing(cli_port).status, 200);
  Outcome outcome = from_cli.Stop();
  EXPECT_NE(outcome.out.find("WARNING: conflicting environment variable  KIVO_LISTEN_ADDR  is "
                             "shadowed by corresponding command-line flag"),
            std::string::npos)
      << outcome.out;
}

TEST_F(StartupTest, PublicAndInternalListenersCarryTheirOwnMiddleware) {
  int public_port = UnusedLoopbackPort(), internal_port = UnusedLoopbackPort();
  auto args = StoreArgs();
  // "-access_logs" is a switch and does not take "stray" as its value, so that word stays a plain
  // argument. "-nosuch=1" follows it to show that options after a plain argument are still looked
  // at; both must appear in the warning about unknown arguments.
  args.insert(args.end(), {"-listen_addr", Address(public_port), "-internal_listen_addr",
                           Address(internal_port), "-access_logs", "stray", "-nosuch=1"});
  Process server(args);
  auto public_reply = WaitServing(public_port);
  ASSERT_EQ(public_reply.status, 200);
  EXPECT_EQ(public_reply.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(public_reply.headers.Get("Content-Type"), "application/json");
  EXPECT_NE(public_reply.body.find("\"status\":\"Running\""), std::string::npos);

  auto internal_reply = WaitServing(internal_port);
  ASSERT_EQ(internal_reply.status, 200);
  // The internal listener leaves out the header that lets browsers of other origins read a reply,
  // while both listeners set the JSON content type.
  EXPECT_FALSE(internal_reply.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(internal_reply.headers.Get("Content-Type"), "application/json");

  HttpTestClient client;
  // Unmatched paths pass no router middleware; the admin sub-router is empty.
  for (const char* path : {"/nothing", "/admin/groups"}) {
    auto reply = client.Get("http://" + Address(public_port) + path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found\n") << path;
    EXPECT_FALSE(reply.headers.Has("Access-Control-Allow-Origin")) << path;
  }

  Outcome outcome = server.Stop();
  // The access log covers the public listener only.
  EXPECT_NE(outcome.err.find(" GET /registry/status\n"), std::string::npos) << outcome.err;
  // First and last match at the same place mean exactly one such line. WaitServing sent one
  // answered request to each listener, so a log that also covered the internal one would hold two.
  EXPECT_EQ(outcome.err.find(" GET /registry/status\n"),
            outcome.err.rfind(" GET /registry/status\n"))
      << outcome.err;
  EXPECT_NE(outcome.err.find("Unknown arguments used: stray, nosuch"), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("!! Not Using tls"), std::string::npos);
}

TEST_F(StartupTest, StopSignalEndsTheProcessInOrder) {
  int public_port = UnusedLoopbackPort(), internal_port = UnusedLoopbackPort();
  auto args = StoreArgs();
  args.insert(args.end(), {"-listen_addr", Address(public_port), "-internal_listen_addr",
                           Address(internal_port)});
  Process server(args);
  ASSERT_EQ(WaitServing(public_port).status, 200);
  ASSERT_EQ(WaitServing(internal_port).status, 200);
  // Neither a kept-alive idle connection nor a half-sent request holds the
  // stop: only requests being served get the grace.
  HttpTestClient kept;
  ASSERT_EQ(kept.Get("http://" + Address(public_port) + "/registry/status").status, 200);
  platform::http::testing::RawConnection partial(internal_port);
  // No blank line follows, so the request's headers never end and the server cannot begin to serve
  // it.
  partial.Send("GET /registry/status HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = server.Stop();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Five seconds is half the ten-second grace: a stop that waited for either idle connection would
  // overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(outcome.err.find("received SIGTERM: stopping"), std::string::npos) << outcome.err;
  EXPECT_TRUE(partial.ClosedByPeer(1s));
  // Status 0 shows that the kept connection is gone and that nothing accepts a new one on the
  // port.
  EXPECT_EQ(kept.Get("http://" + Address(public_port) + "/registry/status").status, 0);
}

// A push still receiving when the grace ends is cut: the process ends with 0
// and the store shows no version of it, nor a file it was receiving.
TEST_F(StartupTest, PushCutAtTheStopBoundLeavesNoVersion) {
  int port = UnusedLoopbackPort();
  auto args = StoreArgs();
  args.insert(args.end(), {"-listen_addr", Address(port)});
  Process server(args);
  ASSERT_EQ(WaitServing(port).status, 200);
  // The first part is complete, since the next boundary follows it. The image part has no closing
  // boundary, so the server has begun that file and waits for more.
  const std::string head =
      "--b0\r\nContent-Disposition: form-data; name=\"vm_files\"; filename=\"cut.yaml\"\r\n\r\n"
      "name: cut\n\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"cut.img\"\r\n\r\n"
      "the start of an image";
  platform::http::testing::RawConnection push(port);
  // The declared length of 100000000 bytes is far beyond what is sent, which keeps the request in
  // progress until the server cuts it.
  ASSERT_TRUE(push.Send(
      "POST /registry/vm?id=cut HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 100000000\r\n\r\n" +
      head));
  const std::filesystem::path vm = dir_ / "vm_dir" / "cut";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the temporary image file, the sign that the server has read as far as the second
  // part. Stopping earlier could cut the push before it had stored anything and would prove
  // nothing.
  while (!std::filesystem::exists(dir_ / "images_dir" / "cut.img.upload") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The version being received has a temporary name too, so its absence as "0" below is not due to
  // a push that never began.
  ASSERT_TRUE(std::filesystem::exists(vm / "0.upload"));

  auto start = std::chrono::steady_clock::now();
  Outcome outcome = server.Stop(30s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The push uses up the ten-second grace and the cut may take five more; 25 seconds leaves room
  // for a slow machine while still catching a stop that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_FALSE(std::filesystem::exists(vm / "0"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "images_dir" / "cut.img"));
  EXPECT_TRUE(push.ClosedByPeer(1s));
}

TEST_F(StartupTest, FileServiceOnBothListenersUnderTheBasePath) {
  Process help({"-h"});
  Outcome listing = help.Wait();
  const std::string text = listing.out + listing.err;
  std::size_t line = text.find("\n-files-dir (string) ");
  ASSERT_NE(line, std::string::npos) << text;
  // The description starts 40 characters after the line break that find matched, so 39 characters
  // of name, type and padding come before it. The length runs from there to the end of that line.
  EXPECT_EQ(text.substr(line + 40, text.find('\n', line + 1) - line - 40),
            "Dir to store files (default: \"/files\")");

  int public_port = UnusedLoopbackPort(), internal_port = UnusedLoopbackPort();
  auto args = StoreArgs();
  // "/shared" looks absolute but is taken below the base path: the upload is looked for in the
  // test directory under shared/d.
  args.insert(args.end(), {"-listen_addr", Address(public_port), "-internal_listen_addr",
                           Address(internal_port), "-files-dir", "/shared"});
  Process server(args);
  ASSERT_EQ(WaitServing(public_port).status, 200);
  ASSERT_EQ(WaitServing(internal_port).status, 200);
  HttpTestClient client;
  const std::string body =
      "--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
      "hello\r\n--b0--\r\n";
  // Uploaded through the public listener and downloaded through the internal one, so the test also
  // shows that both serve the same directory.
  auto upload = client.Send({.method = "POST",
                             .url = "http://" + Address(public_port) + "/files/d/",
                             .headers = {{"Content-Type", "multipart/form-data; boundary=b0"}},
                             .body = body});
  EXPECT_EQ(upload.status, 200) << upload.body;
  std::ifstream stored(dir_ / "shared" / "d" / "a.txt");
  std::string content((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_EQ(content, "hello");
  auto download = client.Get("http://" + Address(internal_port) + "/files/d/a.txt");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "hello");
  server.Stop();
}

TEST(LogServerAddress, DerivedFromTheListenAddresses) {
  // Covered through the binary: without a port the agent address cannot be
  // derived and start-up ends with status 1.
  Process process({"-listen_addr", "nohost", "-enable-central-logging", "-log_dir", "/tmp"});
  EXPECT_EQ(process.Wait().status, 1);
}

}  // namespace
