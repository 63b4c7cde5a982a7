// Authentication on the real kivo-registry binary over loopback: every
// public route behind the chain, root token and ID tokens from a test
// identity provider over TLS (trusted through ca-cert), the internal
// listener left open, and the root token kept out of every output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/authentication/authenticators/openIdConnect/testing/test_idp.h"
#include "platform/base64/base64.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/testing/child_process.h"

extern char** environ;

namespace {

using platform::testing::UnusedLoopbackPort;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using openIdConnect::testing::NowSeconds;
using openIdConnect::testing::TestIdp;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
using platform::jwt::testing::SigningKey;

// Also serves as a search string: the tests look for it in the server's output and fail if it
// turns up there.
const std::string kRootToken = "s3cret-Root-Token-77";
const std::string kClientId = "kivo-registry";
// Compared with the whole reply body, so the closing newline is part of what the server has to
// send.
const std::string k401Body = "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n";

// kivo-registry with its standard output and error in one file; killed when
// the object goes.
class Process {
 public:
  // The counter is shared by all objects in this test program, so each process writes to its own
  // file even though they share one directory. The binary's path goes in front of the arguments
  // because argv[0] names the program.
  Process(const fs::path& dir, std::vector<std::string> args) {
    static int count = 0;
    out_ = dir / ("process-" + std::to_string(++count) + ".out");
    args.insert(args.begin(), KIVO_REGISTRY_BIN);
    pid_ = platform::testing::Spawn({.argv = args, .output = out_.string()});
    EXPECT_GT(pid_, 0);
  }
  ~Process() {
    // pid_ is positive only while the child has not been reaped. Wait and Answers set it to -1
    // once waitpid has collected the child, since the system may then give the number to another
    // process, which this kill would hit.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, once the process ends within `limit` (-1 otherwise).
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, so the loop keeps polling
      // until the deadline instead of blocking past it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported the way a shell does it, as 128 plus the signal number:
        // SIGKILL, which is 9, gives 137. It cannot be mistaken for a small exit status such as 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Waits until `url` answers; false when the process ended first.
  bool Answers(const std::string& url, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    HttpTestClient client;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any HTTP status counts as an answer, a 401 included, so this works without credentials on
      // a protected route. Status 0 stands for no reply, as when the port is not open yet.
      if (client.Send(ClientRequest{.url = url, .timeout = 2s}).status != 0) return true;
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Reads the file from its start at each call, so the result is a snapshot. A server that is
  // still running may add lines later, and a test that wants those has to call this again.
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The test CA, the identity provider and the keys are static and shared by the whole suite, while
// each test starts a server process of its own. A test that changes what the provider publishes
// therefore has to put it back before it ends.
class AuthStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "auth_startup_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string and not
    // a constant.
    dir = mkdtemp(pattern.data());
    ca = new tls_helper::testing::TestCa();
    idp = new TestIdp(ca->Issue("localhost", true));
    key = new SigningKey(SigningKey::Rsa("key-1"));
    // Carries the same key id as the published key but is a different key. A token signed with it
    // names a key the server can find, so it is the signature check that has to refuse it.
    other = new SigningKey(SigningKey::Rsa("key-1"));
    next = new SigningKey(SigningKey::Ec("key-2", "P-256"));
    // The key set starts with this one key. The second key stays unknown to the server until the
    // rotation step in CredentialsTable publishes it.
    idp->Publish({key});
    ca_file = (dir / "ca.pem").string();
    tls_helper::testing::WriteFile(ca_file, ca->Root().CertPem());
  }
  static void TearDownTestSuite() {
    for (auto* k : {key, other, next}) delete k;
    delete idp;
    delete ca;
    fs::remove_all(dir);
  }

  // Owns the server: when a Running goes out of scope, its Process kills the child, so it must
  // outlive the requests a test sends.
  struct Running {
    std::unique_ptr<Process> process;
    int port = 0, internal = 0;
    std::string Url(const std::string& target) const {
      return "http://127.0.0.1:" + std::to_string(port) + target;
    }
    std::string InternalUrl(const std::string& target) const {
      return "http://127.0.0.1:" + std::to_string(internal) + target;
    }
  };

  // A server with both methods on, -v=1 so the route table is logged.
  static Running Start(std::vector<std::string> extra = {}) {
    Running r;
    r.port = UnusedLoopbackPort();
    r.internal = UnusedLoopbackPort();
    // Named after the server's public port, which keeps the stores of servers on different ports
    // apart within the shared directory.
    fs::path store = dir / ("store-" + std::to_string(r.port));
    fs::create_directories(store);
    std::vector<std::string> args = {"-listen_addr",
                                     "127.0.0.1:" + std::to_string(r.port),
                                     "-internal_listen_addr",
                                     "127.0.0.1:" + std::to_string(r.internal),
                                     "-base-path",
                                     store.string(),
                                     "-logtostderr",
                                     "-v=1",
                                     "-enable-auth",
                                     "-root-token",
                                     kRootToken,
                                     "-oidc-provider-url",
                                     idp->Issuer(),
                                     "-oidc-client-id",
                                     kClientId,
                                     "-ca-cert",
                                     ca_file};
    args.insert(args.end(), extra.begin(), extra.end());
    r.process = std::make_unique<Process>(dir, args);
    // Both listeners are waited for, since one may answer before the other. The public one is
    // expected to refuse this request with 401, which is still an answer. On failure the server's
    // output is printed to show why it did not come up.
    EXPECT_TRUE(r.process->Answers(r.Url("/registry/status"))) << r.process->Output();
    EXPECT_TRUE(r.process->Answers(r.InternalUrl("/registry/status"))) << r.process->Output();
    return r;
  }

  static ClientResponse Send(const std::string& method, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestClient client;
    ClientRequest request{.method = method, .url = url, .headers = std::move(headers)};
    if (method == "POST" || method == "PUT") request.body = "";
    if (method == "HEAD") {
      request.configure = [](void* curl) { (void)curl; };
    }
    return client.Send(request);
  }

  static inline fs::path dir;
  static inline tls_helper::testing::TestCa* ca;
  static inline TestIdp* idp;
  static inline SigningKey *key, *other, *next;
  static inline std::string ca_file;
};

struct LoggedRoute {
  std::vector<std::string> methods;
  std::string path;  // a concrete path the route serves
  bool open;
};

// The "public route ..." lines the server logs at verbosity 1.
std::vector<LoggedRoute> RouteTable(const std::string& output) {
  std::vector<LoggedRoute> routes;
  std::regex line(R"(public route (\S+) (\S+) (open|behind the middleware chain))");
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    LoggedRoute route;
    std::stringstream methods((*it)[1].str());
    // Splits the comma-separated list. ANY means the route names no methods, so one GET stands in
    // for it.
    for (std::string m; std::getline(methods, m, ',');)
      route.methods.push_back(m == "ANY" ? "GET" : m);
    route.path = (*it)[2].str();
    if (route.path.back() == '*') route.path.back() = 'x';  // a path under the prefix
    route.open = (*it)[3].str() == "open";
    routes.push_back(route);
  }
  return routes;
}

// Takes the routes from the server's own log instead of a fixed list, so a route added later is
// checked without a change here. Each one is called with its logged methods and no credentials,
// and must answer 401 unless it is under /config.
TEST_F(AuthStartupTest, EveryPublicRouteNeedsCredentialsButConfigOptionsAndTheInternalListener) {
  Running server = Start();
  const std::string output = server.process->Output();
  std::vector<LoggedRoute> routes = RouteTable(output);
  // Guards the loop below: if the log wording changed and the expression matched nothing, the loop
  // would check no route and pass.
  ASSERT_GE(routes.size(), 13u) << output;
  bool saw_status = false, saw_config = false;
  for (const auto& route : routes) {
    saw_status |= route.path == "/registry/status";
    saw_config |= route.open;
    // Holds in both directions: a route under /config must be logged as open, and a route
    // elsewhere must not be.
    EXPECT_EQ(route.open, route.path.rfind("/config", 0) == 0) << route.path;
    for (const auto& method : route.methods) {
      ClientResponse reply = Send(method, server.Url(route.path + "?id=t"));
      if (route.open || method == "OPTIONS") {  // OPTIONS passes the chain
        EXPECT_NE(reply.status, 401) << method << " " << route.path;
        continue;
      }
      EXPECT_EQ(reply.status, 401) << method << " " << route.path;
      // A reply to HEAD carries no body, so only its status can be compared.
      if (method != "HEAD") EXPECT_EQ(reply.body, k401Body) << method << " " << route.path;
      // Pre-flight requests pass without credentials.
      EXPECT_NE(Send("OPTIONS", server.Url(route.path)).status, 401) << route.path;
    }
  }
  EXPECT_TRUE(saw_status);
  EXPECT_TRUE(saw_config);
  // Routes of services registered beside the registry API, and the admin API.
  for (const std::string path : {"/files/a", "/log", "/admin/x", "/download/vm_dir/x"}) {
    ClientResponse reply = Send("GET", server.Url(path));
    // A route that is registered is stopped by the chain with 401, and a path nobody serves may
    // give 404. Any other status, above all 200, would mean the request got through without
    // credentials.
    EXPECT_TRUE(reply.status == 401 || reply.status == 404) << path << " " << reply.status;
  }
  // The internal listener serves the registry API without credentials.
  EXPECT_EQ(Send("GET", server.InternalUrl("/registry/status")).status, 200);
  EXPECT_EQ(Send("GET", server.InternalUrl("/registry/vm")).status, 200);
  EXPECT_EQ(Send("GET", server.InternalUrl("/config/x")).status, 404);
  EXPECT_EQ(output.find(kRootToken), std::string::npos);
}

// Sends each form of credentials to one running server and then rotates the provider's key. The
// refused tokens are built from a valid one with one thing changed, so a refusal points at the
// check for that thing.
TEST_F(AuthStartupTest, CredentialsTable) {
  Running server = Start();
  // Basic credentials are the base64 form of user:password. The user here is an arbitrary name,
  // which shows that the token in the password place decides.
  const std::string basic = platform::base64::EncodeStd("anyone:" + kRootToken);
  const auto claims = idp->Claims(kClientId, "ann", {"ops"});
  // Works on a copy, so the shared claims stay valid for the cases that follow.
  auto with = [&](const char* name, boost::json::value value) {
    boost::json::object changed = claims;
    changed[name] = std::move(value);
    return changed;
  };
  const std::string good = key->Sign("RS256", claims);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"none", {}, 401},
      {"root token as basic", {{"Authorization", "Basic " + basic}}, 200},
      {"root token as bare base64", {{"Authorization", basic}}, 200},
      {"root token as cookie", {{"Cookie", "basic=" + basic}}, 200},
      {"wrong token",
       {{"Authorization", "Basic " + platform::base64::EncodeStd("root:not-the-token")}},
       401},
      {"id token bearer", {{"Authorization", "Bearer " + good}}, 200},
      {"id token cookie", {{"Cookie", "id_token=" + good}}, 200},
      {"expired",
       {{"Authorization", "Bearer " + key->Sign("RS256", with("exp", NowSeconds() - 5))}},
       401},
      {"wrong audience",
       {{"Authorization", "Bearer " + key->Sign("RS256", with("aud", "x"))}},
       401},
      {"wrong issuer",
       {{"Authorization", "Bearer " + key->Sign("RS256", with("iss", "https://evil"))}},
       401},
      {"bad signature", {{"Authorization", "Bearer " + other->Sign("RS256", claims)}}, 401},
      {"alg none",
       {{"Authorization", "Bearer " + platform::jwt::testing::UnsignedToken(claims)}},
       401},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/registry/status", "/registry/vm?id=none"}) {
      ClientResponse reply = Send("GET", server.Url(target), c.headers);
      int expected = c.status;
      // For the VM query only the authentication result matters, because id=none may get a status
      // of its own from the handler. A 401 is compared with 200 and fails; a 404, for example, is
      // compared with itself and passes.
      if (expected == 200 && target != "/registry/status")
        expected = reply.status == 401 ? 200 : reply.status;
      EXPECT_EQ(reply.status, expected) << c.name << " " << target << " " << reply.body;
    }
  }
  // Key rotation at the provider: a token from the new key works after one
  // refetch of the key set.
  idp->Publish({key, next});
  ClientResponse rotated = Send("GET", server.Url("/registry/status"),
                                {{"Authorization", "Bearer " + next->Sign("ES256", claims)}});
  EXPECT_EQ(rotated.status, 200) << server.process->Output();
  // Puts the shared provider back to the single key, so that other tests in the suite find the key
  // set they started with.
  idp->Publish({key});
  EXPECT_EQ(server.process->Output().find(kRootToken), std::string::npos);
}

// Runs the binary with set-ups it must refuse, plus -dumpflags, which ends normally with 0. Each
// run is checked for its exit status, for its message and for the absence of the token in its
// output.
TEST_F(AuthStartupTest, RefusedSetUpEndsStartUpWithoutShowingTheToken) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string short_token = "short-tok";
  // The second case passes no -ca-cert, so the certificate from the test CA is not trusted and
  // discovery fails. The third ends with 1, the status ConfigureOutboundClients exits with when
  // the TLS configuration cannot be built.
  const std::vector<Case> cases = {
      {"short token",
       {"-listen_addr", "127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "-enable-auth",
        "-root-token", short_token},
       255,
       "Password is too short"},
      {"provider not trusted without ca-cert",
       {"-listen_addr", "127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "-enable-auth",
        "-oidc-provider-url", idp->Issuer(), "-oidc-client-id", kClientId},
       255,
       "provider discovery failed"},
      {"unreadable ca-cert",
       {"-listen_addr", "127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "-ca-cert",
        (dir / "absent.pem").string()},
       1,
       "Could not build tls configuration:"},
      {"dumpflags", {"-root-token", kRootToken, "-dumpflags"}, 0, "root-token = ******"},
  };
  for (const auto& c : cases) {
    Process process(dir, c.args);
    EXPECT_EQ(process.Wait(), c.status) << c.name << "\n" << process.Output();
    // Read after Wait, when the process has normally ended and its output is complete.
    const std::string output = process.Output();
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << "\n" << output;
    EXPECT_EQ(output.find(kRootToken), std::string::npos) << c.name;
    EXPECT_EQ(output.find("-root-token " + short_token), std::string::npos) << c.name;
  }
}

}  // namespace
