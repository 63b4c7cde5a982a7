/*
 * Runs the admin permission API end to end, sending HTTP requests to a local server and checking
 * status codes, exact reply bytes and what ends up on disk. Each test builds its own temporary
 * directory, file backend, controller, router and server, so no state passes between tests.
 * Requests go through Send, and the directory checks afterwards show whether a save or deletion
 * really happened or a refused one left nothing behind.
 */
#include "common/auth/authorization/permission_interface.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "common/auth/authorization/permissions/backends/file_backend.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"

namespace authorization {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
using platform::http::testing::TestServer;

void Ok(platform::http::ResponseWriter& w, platform::http::Request&) { w.Write("ok"); }

// The admin API on a real server over loopback, on a groups directory of its
// own, with a registry route beside it so the catalogue has more than its own.
class PermissionInterfaceTest : public ::testing::Test {
 protected:
  PermissionInterfaceTest() {
    std::string pattern = (fs::temp_directory_path() / "permission_interface_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the writable buffer of a string,
    // not a literal.
    dir_ = mkdtemp(pattern.data());
    // Only the path is set here. The first save creates the directory, so tests also meet the
    // state before it exists.
    groups_ = dir_ / "groups";
    controller_ = permissions::NewGroupController(permissions::backends::NewFileBackend(groups_));
    // The sub-router is made before the registry route, and the expected listing has the admin
    // names ahead of list_vms even though the admin routes are added to it later.
    auto& admin = router_.PathPrefix("/admin").Subrouter();
    router_.HandleFunc("/registry/vm", Ok).Methods({"GET"}).Name("list_vms");
    api_ = std::make_unique<PermissionInterface>(NewPermissionsInterface(catalogue_, *controller_));
    api_->RegisterRoutes(admin);
    // Runs once both sets of routes are in place, since the catalogue takes its permissions from
    // the router's named routes.
    catalogue_.RegisterPermissions(router_);
    server_ = std::make_unique<TestServer>(router_.AsHandler());
  }
  ~PermissionInterfaceTest() override {
    // The server goes first because its handlers use the controller by reference; the directory
    // goes last, when nothing works in it.
    server_.reset();
    controller_.reset();
    fs::remove_all(dir_);
  }

  ClientResponse Send(const char* method, const std::string& target,
                      std::optional<std::string> body = std::nullopt) {
    ClientRequest request{.method = method, .url = server_->Url(target)};
    request.body = std::move(body);
    // An empty string still counts as a body and gets the header; only nullopt sends a request
    // without one.
    if (request.body) request.headers.emplace_back("Content-Type", "application/json");
    return client_.Send(request);
  }

  fs::path dir_;
  fs::path groups_;
  std::unique_ptr<permissions::GroupController> controller_;
  permissions::Catalogue catalogue_;
  platform::router::Router router_;
  std::unique_ptr<PermissionInterface> api_;
  std::unique_ptr<TestServer> server_;
  HttpTestClient client_;
};

constexpr const char* kGroupPath = "/admin/v1/api/permission/group";

TEST_F(PermissionInterfaceTest, ListsTheCatalogueAsNamesOnly) {
  auto reply = Send("GET", "/admin/v1/api/permission");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"OK","message":"","body":[{"name":"view_permissions"},)"
                        R"({"name":"view_prmission_groups"},{"name":"update_permission_groups"},)"
                        R"({"name":"delete_permission_groups"},{"name":"list_vms"}]})"
                        "\n");
}

TEST_F(PermissionInterfaceTest, SavesReadsListsAndDeletesGroups) {
  // Nothing was saved yet, so there is no groups directory; the reply is still a 200 with an empty
  // array, not null or an error.
  auto empty = Send("GET", kGroupPath);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");

  // The key is accepted as "Name", and the value is trimmed and lowercased: "Build Admins " is
  // stored in the directory "build admins".
  auto saved = Send("POST", kGroupPath, R"({"Name":"Build Admins ","permissions":["push_vm"]})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
  EXPECT_TRUE(fs::is_directory(groups_ / "build admins"));

  // The id is normalised like a saved name, so different case still finds the group.
  auto found = Send("GET", std::string(kGroupPath) + "?id=BUILD%20Admins");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"name\":\"build admins\","
            "\"permissions\":[\"push_vm\"]}}\n");

  // Unknown keys are ignored, and a group saved without permissions lists them as null rather than
  // as an empty array.
  ASSERT_EQ(Send("POST", kGroupPath, R"({"name":"nulls","extra":[1,2]})").status, 200);
  // For GET an empty id means the whole list; DELETE refuses it.
  auto listed = Send("GET", std::string(kGroupPath) + "?id=");
  EXPECT_EQ(listed.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"name\":\"build admins\","
            "\"permissions\":[\"push_vm\"]},{\"name\":\"nulls\",\"permissions\":null}]}\n");

  // A "+" in the query decodes to a space, just as %20 does.
  auto deleted = Send("DELETE", std::string(kGroupPath) + "?id=Build+ADMINS");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"status\":\"OK\",\"message\":\"Deleted\"}\n");
  EXPECT_FALSE(fs::exists(groups_ / "build admins"));
  auto gone = Send("GET", std::string(kGroupPath) + "?id=build%20admins");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"status\":\"FAIL\",\"message\":\"No Such Group\"}\n");

  auto never = Send("DELETE", std::string(kGroupPath) + "?id=never-existed");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, "{\"status\":\"OK\",\"message\":\"Deleted\"}\n");
}

TEST_F(PermissionInterfaceTest, RefusedSaves) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // empty: any
  };
  const std::string not_understood = "Could not understand request";
  // The rows go from malformed or wrongly typed JSON, through blank names and names that are not
  // one path component, to an oversized body. That last one is valid JSON, so only its size can
  // refuse it: 1,048,576 letters plus 31 bytes around them exceed the limit.
  const Case cases[] = {
      {"not json", 400, not_understood},
      {"", 400, not_understood},
      {R"({"name":"a"} {"name":"b"})", 400, not_understood},
      {R"(["a"])", 400, not_understood},
      {R"({"name":5})", 400, not_understood},
      {R"({"name":"a","permissions":"push_vm"})", 400, not_understood},
      {R"({"name":"a","permissions":[true]})", 400, not_understood},
      {R"({"name":"  "})", 400, "Can't create a group with empty name"},
      {R"({"permissions":["x"]})", 400, "Can't create a group with empty name"},
      {R"({"name":"../outside"})", 400, ""},
      {R"({"name":".."})", 400, ""},
      {R"({"name":"x","permissions":[")" + std::string(kMaxGroupRequestBody, 'p') + "\"]}", 400,
       not_understood},
  };
  for (const auto& c : cases) {
    auto reply = Send("POST", kGroupPath, c.body);
    // The cut keeps the oversized body from flooding the failure output.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
    auto parsed = boost::json::parse(reply.body);
    EXPECT_EQ(parsed.at("status"), "FAIL");
    if (!c.message.empty())
      EXPECT_EQ(std::string(parsed.at("message").as_string()), c.message) << c.body.substr(0, 60);
    EXPECT_FALSE(parsed.as_object().contains("body"));
  }
  // Seen from the groups directory, "../outside" is this path, so a save that escaped would show
  // up here.
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  // is_empty also counts dot files, so a leftover lock or change stamp would fail this. The
  // existence check comes first because is_empty throws on a missing path.
  EXPECT_TRUE(!fs::exists(groups_) || fs::is_empty(groups_));
}

TEST_F(PermissionInterfaceTest, RefusedDeletes) {
  auto missing = Send("DELETE", kGroupPath);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            "{\"status\":\"FAIL\",\"message\":\"Request must contain id query parameter\"}\n");
  EXPECT_EQ(Send("DELETE", std::string(kGroupPath) + "?id=").status, 400);
  // A name that is not one path component: the store's error, as a 500.
  fs::create_directories(dir_ / "keep");
  // Decoded, the second id is "../keep", which names the directory just made, and ".." names its
  // parent; either deletion, if carried out, would take "keep" with it.
  for (const char* id : {"..", "..%2Fkeep", "a%2Fb"}) {
    auto refused = Send("DELETE", std::string(kGroupPath) + "?id=" + id);
    EXPECT_EQ(refused.status, 500) << id;
    auto reply = boost::json::parse(refused.body).as_object();
    EXPECT_EQ(reply.at("status"), "FAIL") << id;
    EXPECT_FALSE(reply.at("message").as_string().empty()) << id;
    EXPECT_TRUE(fs::exists(dir_ / "keep"));
  }
}

TEST_F(PermissionInterfaceTest, OptionsOnBothPaths) {
  for (const char* path : {"/admin/v1/api/permission", kGroupPath}) {
    auto reply = Send("OPTIONS", path);
    EXPECT_EQ(reply.status, 200) << path;
    // The reply has no envelope, unlike those of the other methods.
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT");
  }
}

}  // namespace
}  // namespace authorization
