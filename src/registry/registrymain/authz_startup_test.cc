// The configuration API, the permission-group admin API, the permission
// check for a caller with an ID token, and group changes across server
// processes, on the real kivo-registry binary over loopback.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/authentication/authenticators/openIdConnect/testing/test_idp.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/jwt/testing/token_maker.h"
#include "platform/testing/child_process.h"
#include "tls_helper/testing/test_pki.h"

// Starts real server processes on loopback ports and checks their exact HTTP replies for
// configuration, group administration and permission checks. A fixture owns one temporary store
// directory and one client; each test starts one or two servers on that store, waits until they
// answer, then sends requests with the root credentials, an ID token or none. Two servers share no
// state but the store, so whatever one shows of the other's changes must have travelled through
// files. Servers are locals of the test body and so die before the fixture removes the store.
extern char** environ;

namespace {

using platform::testing::UnusedLoopbackPort;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;

constexpr const char* kRootToken = "kivo-root-token-1";
// "Basic " + base64("root:kivo-root-token-1")
constexpr const char* kRootCredentials = "Basic cm9vdDpraXZvLXJvb3QtdG9rZW4tMQ==";

// A kivo-registry on 127.0.0.1 with its output in a file; killed when the
// object goes.
class Server {
 public:
  // The port is part of the output file's name, so two servers on the same store keep separate
  // output. The file name uses port_, which is initialised before the body runs.
  Server(const fs::path& store, std::vector<std::string> extra) : port_(UnusedLoopbackPort()) {
    log_ = store / ("server-" + std::to_string(port_) + ".out");
    std::vector<std::string> args = {
        KIVO_REGISTRY_BIN, "-listen_addr", "127.0.0.1:" + std::to_string(port_),
        "-base-path",      store.string(), "-logtostderr"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = platform::testing::Spawn({.argv = args, .output = log_.string()});
    // EXPECT rather than ASSERT, because a constructor cannot contain the return that ASSERT
    // expands to. After a failed spawn the object still exists, and its destructor skips a pid
    // that is not positive.
    EXPECT_GT(pid_, 0);
  }
  // SIGKILL gives the server no chance of an orderly shutdown. The blocking waitpid then reaps it,
  // so no zombie stays behind and the process has stopped touching the store before the fixture
  // deletes the directory.
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the server answers; false when it ended or the limit passed.
  bool Serving(std::chrono::milliseconds limit = 20s) {
    // The deadline is looked at only between attempts, so a call can overrun the limit by about
    // one request timeout of 2 s.
    auto deadline = std::chrono::steady_clock::now() + limit;
    HttpTestClient client;
    while (std::chrono::steady_clock::now() < deadline) {
      // Whatever status comes back counts as serving, a 401 or 403 included, since the probe
      // carries no credentials; status 0 is taken as no answer yet.
      if (client.Send(ClientRequest{.url = Url("/registry/status"), .timeout = 2s}).status != 0) {
        return true;
      }
      // With WNOHANG the call returns 0 while the child still runs and its pid once it has ended,
      // which lets a server that refuses its options fail the wait early instead of using up the
      // whole limit.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child has just been reaped, so its pid may be reused by the system; -1 keeps the
        // destructor from killing an unrelated process.
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Reads the file afresh on each call, so it can be used while the server runs as well as after
  // it has ended.
  std::string Output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  int port_;
  fs::path log_;
  // Positive only while there is a child to kill and reap; -1 before the spawn and after Serving()
  // has seen the process end.
  pid_t pid_ = -1;
};

// Gives each test an empty store of its own, so groups saved in one test cannot show up in
// another, and sends requests as root unless told otherwise.
class AuthzStartupTest : public ::testing::Test {
 protected:
  AuthzStartupTest() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable, named
    // string.
    std::string pattern = (fs::temp_directory_path() / "authz_startup_test_XXXXXX").string();
    store_ = mkdtemp(pattern.data());
  }
  ~AuthzStartupTest() override { fs::remove_all(store_); }

  // A server with authentication (root token) and authorization on; skips
  // the test when this build refuses authentication.
  std::unique_ptr<Server> StartWithAuth() {
    auto server = std::make_unique<Server>(
        store_, std::vector<std::string>{"-enable-auth", "-enable-authorization", "-root-token",
                                         kRootToken});
    if (!server->Serving()) {
      // Null has two meanings for the caller: without a recorded failure the build lacks
      // authentication and the test is to be skipped; with one, start-up went wrong and the output
      // is in the failure text.
      if (server->Output().find("no authentication support") != std::string::npos) return nullptr;
      ADD_FAILURE() << server->Output();
      return nullptr;
    }
    return server;
  }

  ClientResponse Send(const Server& server, const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt, bool credentials = true) {
    ClientRequest request{.method = method, .url = server.Url(target)};
    // Leaving the header out is how a test plays an anonymous caller; an absent body is likewise
    // passed on as absent, not as an empty string.
    if (credentials) request.headers.emplace_back("Authorization", kRootCredentials);
    request.body = std::move(body);
    return client_.Send(request);
  }

  fs::path store_;
  HttpTestClient client_;
};

// A macro because GTEST_SKIP and the plain return must leave the test body itself, which a helper
// function could not do. It declares `name` in the caller's scope, so it cannot sit in a block of
// its own, and a second use in the same test needs another name.
#define START_WITH_AUTH_OR_SKIP(name)                                                 \
  auto name = StartWithAuth();                                                        \
  if (!name) {                                                                        \
    if (HasFailure()) return;                                                         \
    GTEST_SKIP() << "this build refuses -enable-auth (authentication not wired yet)"; \
  }

TEST_F(AuthzStartupTest, ConfigurationApiOnThePublicListenerOnly) {
  const int internal_port = UnusedLoopbackPort();
  // Started without -enable-auth, so the expectations below describe a server with no
  // authentication method and no admin API.
  Server server(store_, {"-internal_listen_addr", "127.0.0.1:" + std::to_string(internal_port)});
  ASSERT_TRUE(server.Serving()) << server.Output();
  auto auth = client_.Get(server.Url("/config/v1/auth"));
  EXPECT_EQ(auth.status, 200);
  EXPECT_EQ(auth.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  EXPECT_EQ(auth.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(auth.headers.Get("Access-Control-Allow-Origin"), "*");
  auto features = client_.Get(server.Url("/config/v1/features"));
  EXPECT_EQ(features.status, 200);
  // Compared byte for byte, so key order and the final newline count too. "authentication" is true
  // even though this server runs without it: the entry does not tell whether authentication is
  // switched on.
  EXPECT_EQ(features.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"features\":{\"authentication\":true,"
            "\"basic-authentication\":true,\"basicAuth\":true,\"eventLogging\":true,"
            "\"groups\":true,\"nodeUpgrade\":true,\"priority\":true,"
            "\"registry-dynamic-config\":true}}}\n");
  // Without a provider there is nothing to pass on, and the reply is bare text instead of the JSON
  // envelope that the other two endpoints use.
  auto discovery = client_.Get(server.Url("/config/v1/oidc/discovery"));
  EXPECT_EQ(discovery.status, 404);
  EXPECT_EQ(discovery.body, "not found");
  for (const char* path : {"/config/v1/auth", "/config/v1/features", "/config/v1/oidc/discovery"}) {
    auto options = client_.Send(ClientRequest{.method = "OPTIONS", .url = server.Url(path)});
    EXPECT_EQ(options.status, 200) << path;
    EXPECT_EQ(options.body, "") << path;
  }
  // Not on the internal listener; no admin API without authentication.
  EXPECT_EQ(
      client_.Get("http://127.0.0.1:" + std::to_string(internal_port) + "/config/v1/auth").status,
      404);
  EXPECT_EQ(client_.Get(server.Url("/admin/v1/api/permission")).status, 404);
  EXPECT_FALSE(fs::exists(store_ / "groups")) << "no group store without authentication";
}

TEST_F(AuthzStartupTest, AdminApiListsTheCatalogueOfTheWholeRouteTable) {
  START_WITH_AUTH_OR_SKIP(server);
  EXPECT_EQ(client_.Get(server->Url("/config/v1/auth")).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"superuser\":{\"enabled\":true}}}\n");
  EXPECT_EQ(Send(*server, "GET", "/admin/v1/api/permission", std::nullopt, false).status, 401);
  auto listed = Send(*server, "GET", "/admin/v1/api/permission");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  // The parsed value needs a name: looping directly over a part of a temporary would leave the
  // array dangling once the temporary is destroyed.
  const boost::json::value reply = boost::json::parse(listed.body);
  for (const auto& entry : reply.at("body").as_array()) {
    ASSERT_EQ(entry.as_object().size(), 1u);
    names.emplace_back(entry.at("name").as_string());
  }
  // Only the beginning of the catalogue is fixed, in this order and spelling; names after these 16
  // are not checked.
  const std::vector<std::string> first = {"view_permissions",
                                          "view_prmission_groups",
                                          "update_permission_groups",
                                          "delete_permission_groups",
                                          "head_push_vm",
                                          "list_vms",
                                          "vm_info",
                                          "push_vm",
                                          "delete_vm",
                                          "pull_vm",
                                          "download_vm",
                                          "revert",
                                          "get_disk_info",
                                          "api_version",
                                          "index",
                                          "v2_list_vms"};
  // Must stop the test when it fails, since the next line would otherwise step past the end of
  // `names`.
  ASSERT_GE(names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + first.size()), first);
}

// Two servers on one store: groups saved, changed and deleted through one
// are seen by the other, also when the other holds them in its cache; a
// file written by hand in the groups directory takes effect too.
TEST_F(AuthzStartupTest, TwoServersOnOneStoreSeeEachOthersGroupChanges) {
  START_WITH_AUTH_OR_SKIP(first);
  START_WITH_AUTH_OR_SKIP(second);
  const std::string groups = "/admin/v1/api/permission/group";
  auto list_of = [&](const Server& server) { return Send(server, "GET", groups).body; };
  // Polls because a change made through one server may take a moment to show on the other. It
  // records the failure itself, with the last body seen, so callers can ignore the result; the
  // test then carries on.
  auto eventually = [&](const Server& server, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = list_of(server);
      if (seen == expected) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "last seen: " << seen << "expected: " << expected;
    return false;
  };
  // Also makes the second server answer a listing before anything is saved, so the next check
  // proves that it does not stay with its earlier, empty answer.
  ASSERT_EQ(list_of(*second), "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");

  // The name is sent with a capital and a trailing space and comes back as "builders", while the
  // permissions keep the order they were sent in.
  auto saved =
      Send(*first, "POST", groups, R"({"name":"Builders ","permissions":["push_vm","delete_vm"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
  eventually(*second,
             "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"name\":\"builders\","
             "\"permissions\":[\"push_vm\",\"delete_vm\"]}]}\n");

  // Saving under an existing name replaces the record and does not merge: delete_vm is gone
  // afterwards and the list still has one entry.
  ASSERT_EQ(Send(*first, "POST", groups, R"({"name":"builders","permissions":["push_vm"]})").status,
            200);
  eventually(*second,
             "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"name\":\"builders\","
             "\"permissions\":[\"push_vm\"]}]}\n");

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before polling starts. The directory already exists from the saves above; ofstream would not
  // create it.
  std::ofstream(store_ / "groups" / "builders" / "9000000000000000000")
      << R"({"name":"builders","permissions":["pull_vm"]})";
  eventually(*first,
             "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"name\":\"builders\","
             "\"permissions\":[\"pull_vm\"]}]}\n");

  // Deletes through the server that did not save the group, with the name in capitals. The list
  // must then be empty, so neither the saved records nor the one written by hand may come back.
  auto deleted = Send(*second, "DELETE", groups + "?id=BUILDERS");
  EXPECT_EQ(deleted.body, "{\"status\":\"OK\",\"message\":\"Deleted\"}\n");
  eventually(*first, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
  // No polling needed: the line above has already waited until this server saw the deletion.
  auto gone = Send(*first, "GET", groups + "?id=builders");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"status\":\"FAIL\",\"message\":\"No Such Group\"}\n");
}

// Groups named like the store's bookkeeping, saved through one server, are
// listed and read back through the other.
TEST_F(AuthzStartupTest, GroupsNamedLikeTheBookkeepingAreSavedListedAndReadOnBothServers) {
  START_WITH_AUTH_OR_SKIP(first);
  START_WITH_AUTH_OR_SKIP(second);
  const std::string groups = "/admin/v1/api/permission/group";
  std::string expected_list;
  // The names are in ascending order, and the listing is expected in that same order, so a name
  // added here has to keep it.
  for (const char* name : {".changes", ".hidden", ".lock"}) {
    SCOPED_TRACE(name);
    const std::string record =
        std::string(R"({"name":")") + name + R"(","permissions":["pull_vm"]})";
    auto saved = Send(*first, "POST", groups, record);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
    // Asked once, without polling: the other server must find the group as soon as the save has
    // been answered.
    auto read = Send(*second, "GET", groups + "?id=" + name);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":" + record + "}\n");
    // Joins the records with commas, none before the first: after two rounds it holds the .changes
    // record, a comma and the .hidden record.
    expected_list += (expected_list.empty() ? "" : ",") + record;
  }
  EXPECT_EQ(Send(*second, "GET", groups).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[" + expected_list + "]}\n");
  EXPECT_EQ(Send(*first, "GET", groups).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[" + expected_list + "]}\n");
}

// A caller with an ID token (groups from its claims) against groups saved
// through the admin API: 403 until a group grants the route, group names in
// any letter case, permission names exact, and 403 again once the group is
// deleted. Then the configuration API's view of the same provider.
TEST_F(AuthzStartupTest, IdTokenCallersNeedAGroupThatGrantsTheRoute) {
  tls_helper::testing::TestCa ca;
  // The provider and its key must be up before the server starts, because a provider that cannot
  // be set up ends start-up. Being declared earlier, it also outlives the server.
  openIdConnect::testing::TestIdp idp(ca.Issue("localhost", true));
  auto key = platform::jwt::testing::SigningKey::Rsa("key-1");
  idp.Publish({&key});
  const std::string ca_file = (store_ / "ca.pem").string();
  tls_helper::testing::WriteFile(ca_file, ca.Root().CertPem());
  auto server = std::make_unique<Server>(
      store_, std::vector<std::string>{"-enable-auth", "-enable-authorization", "-root-token",
                                       kRootToken, "-oidc-provider-url", idp.Issuer(),
                                       "-oidc-client-id", "registry", "-ca-cert", ca_file});
  if (!server->Serving()) {
    if (server->Output().find("no authentication support") != std::string::npos) {
      GTEST_SKIP() << "this build refuses -enable-auth (authentication not wired yet)";
    }
    FAIL() << server->Output();
  }
  // Signed once and used to the end, so every change between 403 and 200 comes from the stored
  // groups and not from the token. The claim "Builders" is to match the group "builders"; "absent"
  // is never created and must do no harm.
  const std::string token =
      key.Sign("RS256", idp.Claims("registry", "ann", {"Builders", "absent"}));
  auto as_ann = [&](const std::string& method, const std::string& target) {
    ClientRequest request{.method = method, .url = server->Url(target)};
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (method == "POST") request.body = "";
    return client_.Send(request);
  };
  const std::string refused = "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n";
  const std::string groups = "/admin/v1/api/permission/group";

  // 403 and not 401: the token is accepted, but no stored group grants the route yet.
  auto before = as_ann("GET", "/registry/vm");
  EXPECT_EQ(before.status, 403);
  EXPECT_EQ(before.body, refused);
  EXPECT_EQ(as_ann("GET", "/registry/status").status, 200) << "unnamed route";
  EXPECT_EQ(as_ann("OPTIONS", groups).status, 200) << "OPTIONS passes";
  EXPECT_EQ(as_ann("GET", groups).status, 403) << "the admin API is guarded too";

  // The save is accepted although PULL_VM differs in case from the catalogue's pull_vm; the entry
  // simply grants nothing, as the pull request below shows. Save and checks go to the same server,
  // so no polling is needed.
  ASSERT_EQ(Send(*server, "POST", groups,
                 R"({"name":"builders","permissions":["list_vms","v2_list_vms","PULL_VM"]})")
                .status,
            200);
  EXPECT_EQ(as_ann("GET", "/registry/vm").status, 200);
  EXPECT_EQ(as_ann("GET", "/registry/v2/vm").status, 200);
  EXPECT_EQ(as_ann("GET", "/registry/pull?id=x").status, 403) << "permission names are exact";
  // Same path as the GET allowed above, yet refused: the permission needed depends on the method
  // as well as the path.
  auto push = as_ann("POST", "/registry/vm?id=x");
  EXPECT_EQ(push.status, 403);
  EXPECT_EQ(push.body, refused);

  ASSERT_EQ(Send(*server, "DELETE", groups + "?id=BUILDERS").status, 200);
  EXPECT_EQ(as_ann("GET", "/registry/vm").status, 403);

  // The configuration API names the provider and passes its discovery
  // document and key set on, fetched through the outbound client (which
  // trusts the provider's CA through -ca-cert), without credentials.
  auto methods = boost::json::parse(client_.Get(server->Url("/config/v1/auth")).body);
  EXPECT_EQ(methods.at("body").at("oidc").at("provider_url").as_string(), idp.Issuer());
  // Compares the whole object, so an additional member beside "enabled" would fail the test.
  EXPECT_EQ(methods.at("body").at("superuser"), (boost::json::object{{"enabled", true}}));
  auto discovery = client_.Get(server->Url("/config/v1/oidc/discovery"));
  ASSERT_EQ(discovery.status, 200) << discovery.body;
  auto found = boost::json::parse(discovery.body);
  // The document and the key set sit at the top level of this reply, not under "body" as in the
  // other configuration replies.
  EXPECT_EQ(found.at("doc").at("issuer").as_string(), idp.Issuer());
  EXPECT_EQ(found.at("jwks").at("keys").at(0).at("kid").as_string(), "key-1");
}

}  // namespace
