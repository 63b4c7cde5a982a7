/*
 * Exercises the configuration API over real HTTP. The fixture mounts the routes on a loopback
 * server and sends requests with a test client, while a second loopback server plays the identity
 * provider for discovery. Tests fill auth_config_ and the provider's replies, call Start, then
 * compare status and exact body text. Start must come before the first Get, because it creates the
 * server that Get asks for its URL. The last test calls HttpGet directly to check its time and
 * size limits.
 */
#include "common/api/config_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/middleware/middleware.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::testing::ClientRequest;
using platform::http::testing::HttpTestClient;
using platform::http::testing::TestServer;

// A stand-in identity provider on loopback: each path answers what the test
// put there.
class Provider {
 public:
  // The handler looks up the request path at the time of the request, so replies may be added
  // after the server is running. A path that was never put answers 404 with an empty body.
  Provider()
      : server_([this](ResponseWriter& w, Request& r) {
          auto found = replies_.find(r.path);
          if (found == replies_.end()) {
            w.WriteHeader(404);
            return;
          }
          // Sleeps before anything is written, so a delayed reply looks like a stalled server to
          // the client.
          if (found->second.delay.count() > 0) std::this_thread::sleep_for(found->second.delay);
          w.WriteHeader(found->second.status);
          w.Write(found->second.body);
        }) {}
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Putting a path again replaces its earlier reply.
  void Put(const std::string& path, Reply reply) { replies_[path] = std::move(reply); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  // Declared before server_, so it is constructed first and destroyed last; the server's handler
  // reads it.
  std::map<std::string, Reply> replies_;  // set before requests are made
  TestServer server_;
};

// The configuration API on a real server, under "/config" with the JSON
// content-type middleware, as start-up wires it.
class ConfigApiTest : public ::testing::Test {
 protected:
  // The settings hold pointers to the fixture's own members, so later changes to auth_config_ show
  // up in the next reply without a restart.
  void Start() {
    features_ = featureFlags::NewServerFeatureFlags();
    ConfigSettings settings;
    settings.auth_config = &auth_config_;
    settings.features = &features_;
    settings.discovery_fetch = [](const std::string& url) { return HttpGet(url); };
    settings.keys_fetch = [](const std::string& url) { return HttpGet(url); };
    // The object is moved to its final place on the heap before RegisterRoutes runs, because the
    // routes capture its address.
    interface_ = std::make_unique<ConfigInterface>(NewConfigInterface(std::move(settings)));
    auto& config = router_.PathPrefix("/config").Subrouter();
    // This middleware supplies the Content-Type that the tests see; the envelope writer adds none.
    config.Use(middleware::JsonHeader);
    interface_->RegisterRoutes(config);
    server_ = std::make_unique<TestServer>(router_.AsHandler());
  }
  platform::http::testing::ClientResponse Get(const std::string& path,
                                              const std::string& method = "GET") {
    return client_.Send(ClientRequest{.method = method, .url = server_->Url(path)});
  }
  // Replaces the whole "oidc" record and may be called before or after Start. The fields are
  // deliberately not in alphabetical order, so a reply that sorted them would be noticed.
  void UseProvider(const std::string& url) {
    auth_config_["oidc"] = boost::json::object{{"provider_url", url},
                                               {"client_id", "registry"},
                                               {"user_name_field", "email"},
                                               {"groups_field", "roles"},
                                               {"display_name", ""}};
  }

  // Members are destroyed in reverse order, so the server goes before the router, interface and
  // settings that its handlers use.
  boost::json::object auth_config_;
  featureFlags::FeatureFlags features_;
  std::unique_ptr<ConfigInterface> interface_;
  platform::router::Router router_;
  std::unique_ptr<TestServer> server_;
  HttpTestClient client_;
};

// With no methods configured the body is an empty object, not null and not left out.
TEST_F(ConfigApiTest, AuthConfigIsEmptyWithoutAuthentication) {
  Start();
  auto reply = Get("/config/v1/auth");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
}

TEST_F(ConfigApiTest, AuthConfigListsMethodsInKeyOrderAndRecordsInFieldOrder) {
  auth_config_["superuser"] = boost::json::object{{"enabled", true}};
  Start();
  EXPECT_EQ(Get("/config/v1/auth").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"superuser\":{\"enabled\":true}}}\n");
  // "oidc" is inserted after "superuser" but has to be listed first, which shows that methods are
  // sorted. Inside the record provider_url still precedes client_id, which shows that fields are
  // not. The angle brackets in the URL must be escaped.
  UseProvider("https://id.example/realms/a<b>");
  EXPECT_EQ(Get("/config/v1/auth").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"oidc\":{\"provider_url\":"
            "\"https://id.example/realms/a\\u003cb\\u003e\",\"client_id\":\"registry\","
            "\"user_name_field\":\"email\",\"groups_field\":\"roles\",\"display_name\":\"\"},"
            "\"superuser\":{\"enabled\":true}}}\n");
}

// Pins the complete flag list and its order, so adding, removing or renaming a server flag means
// updating this text. Byte order places "basic-authentication" before "basicAuth" because "-"
// sorts below "A".
TEST_F(ConfigApiTest, FeaturesAreTheEightFlagsInByteOrder) {
  Start();
  auto reply = Get("/config/v1/features");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"features\":{\"authentication\":true,"
            "\"basic-authentication\":true,\"basicAuth\":true,\"eventLogging\":true,"
            "\"groups\":true,\"nodeUpgrade\":true,\"priority\":true,"
            "\"registry-dynamic-config\":true}}}\n");
}

TEST_F(ConfigApiTest, OptionsOnEveryPath) {
  Start();
  // Each path has its own OPTIONS route, so one that was not registered would show up here.
  for (const char* path : {"/config/v1/auth", "/config/v1/features", "/config/v1/oidc/discovery"}) {
    auto reply = Get(path, "OPTIONS");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    EXPECT_EQ(reply.headers.Get("Access-Control-Request-Headers"), "origin, content-type");
  }
}

TEST_F(ConfigApiTest, DiscoveryWithoutOpenIdConnectIsNotFound) {
  auth_config_["superuser"] = boost::json::object{{"enabled", true}};
  // A string in place of the settings record must count as no provider and give 404, not an
  // exception from treating it as an object.
  auth_config_["oidc"] = "not a settings record";
  Start();
  auto reply = Get("/config/v1/oidc/discovery");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "not found");
}

TEST_F(ConfigApiTest, DiscoveryPassesTheDocumentAndKeySetOn) {
  Provider provider;
  provider.Put("/realm/.well-known/openid-configuration",
               {200, R"({"issuer":"x","jwks_uri":")" + provider.Url("/keys") + R"("})"});
  provider.Put("/keys", {200, R"({"keys":[{"kid":"1","kty":"RSA"}]})"});
  // The trailing slash must not produce a double slash; the provider knows just the path with
  // single ones, so a wrong join would get its 404.
  UseProvider(provider.Url("/realm/"));
  Start();
  auto reply = Get("/config/v1/oidc/discovery");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"doc\":{\"issuer\":\"x\",\"jwks_uri\":\"" + provider.Url("/keys") +
                            "\"},\"jwks\":{\"keys\":[{\"kid\":\"1\",\"kty\":\"RSA\"}]}}\n");
}

TEST_F(ConfigApiTest, DiscoveryOutcomes) {
  Provider provider;
  const std::string keys = provider.Url("/keys");
  provider.Put("/keys", {200, R"({"keys":[]})"});
  // Valid JSON, but an array, so it fails the check for an object and not the parser.
  provider.Put("/bad-keys", {200, "[1]"});
  provider.Put("/error/.well-known/openid-configuration",
               {500, R"({"error":"down","jwks_uri":")" + keys + R"("})"});
  provider.Put("/numeric/.well-known/openid-configuration", {200, R"({"jwks_uri":5})"});
  provider.Put("/nojwks/.well-known/openid-configuration", {200, R"({"issuer":"x"})"});
  provider.Put("/notjson/.well-known/openid-configuration", {200, "<html>"});
  provider.Put("/badkeys/.well-known/openid-configuration",
               {200, R"({"jwks_uri":")" + provider.Url("/bad-keys") + R"("})"});
  // Nothing is put at /missing-keys, so the provider answers 404 with an empty body. The failure
  // comes from parsing that body, since the status is not checked.
  provider.Put("/gonekeys/.well-known/openid-configuration",
               {200, R"({"jwks_uri":")" + provider.Url("/missing-keys") + R"("})"});
  struct Case {
    std::string provider_url;
    int status;
    std::string body;  // "*": any non-empty text
  };
  // The expected results separate three outcomes: documents passed on with 200, a missing jwks_uri
  // with an empty 500, and the other failures with 500 and some text. The last URL lacks its
  // closing bracket and already fails to parse, before any fetch.
  const Case cases[] = {
      // An error status with a JSON body is passed on as the document.
      {provider.Url("/error"), 200,
       R"({"doc":{"error":"down","jwks_uri":")" + keys +
           R"("},"jwks":{"keys":[]}})"
           "\n"},
      {provider.Url("/numeric"), 200, "{\"doc\":{\"jwks_uri\":5},\"jwks\":null}\n"},
      {provider.Url("/nojwks"), 500, ""},
      {provider.Url("/notjson"), 500, "*"},
      {provider.Url("/badkeys"), 500, "*"},
      {provider.Url("/gonekeys"), 500, "*"},
      {"http://127.0.0.1:1/nothing-listens", 500, "*"},
      {"http://[::1", 500, "*"},
  };
  Start();
  // One running server handles all cases, because the provider URL is read anew on each request.
  for (const auto& c : cases) {
    UseProvider(c.provider_url);
    auto reply = Get("/config/v1/oidc/discovery");
    EXPECT_EQ(reply.status, c.status) << c.provider_url;
    // These messages come partly from the JSON, URL and HTTP libraries, so the test asks only that
    // there is some text.
    if (c.body == "*") {
      EXPECT_FALSE(reply.body.empty()) << c.provider_url;
    } else {
      EXPECT_EQ(reply.body, c.body) << c.provider_url;
    }
  }
}

TEST(HttpGetTest, AStalledOrOversizedReplyFails) {
  Provider provider;
  provider.Put("/slow", {200, "{}", 800ms});
  provider.Put("/big", {200, std::string(2048, 'x')});
  auto started = std::chrono::steady_clock::now();
  auto slow = HttpGet(provider.Url("/slow"), FetchOptions{.timeout = 200ms});
  EXPECT_TRUE(slow.error);
  // The provider would answer after 800 ms. Returning in under 600 ms shows that the 200 ms limit
  // ended the call, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
  // 2048 bytes against a limit of 1024 must fail with the message that names the limit, not with a
  // general write error.
  auto big = HttpGet(provider.Url("/big"), FetchOptions{.max_body = 1024});
  ASSERT_TRUE(big.error);
  EXPECT_NE(big.error->find("larger than 1024 bytes"), std::string::npos) << *big.error;
  // The same path passes under the default limit of 1 << 20 bytes, so the failure above came from
  // the limit and not from the reply.
  auto fine = HttpGet(provider.Url("/big"));
  EXPECT_FALSE(fine.error);
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body.size(), 2048u);
}

}  // namespace
}  // namespace api
