/*
 * Runs requests through a real router, a file-backed group controller and the authorization
 * middleware, with only authentication replaced. The fixture builds routes and groups anew for
 * each test in its own temporary directory. Serve plants a user in the request context, the
 * wrapper attaches it as authentication would, and the status and body show whether the route's
 * handler was reached.
 */
#include "common/auth/authorization/authorization.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/auth/authorization/permissions/backends/file_backend.h"
#include "common/auth/user.h"
#include "platform/http/testing/recorder.h"
#include "platform/router/router.h"

namespace authorization {
namespace {

namespace fs = std::filesystem;
using permissions::types::Group;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;

// Its fixed body proves that a request got past the middleware.
void Ok(ResponseWriter& w, Request&) { w.Write("served"); }

std::vector<std::string> Names(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// A router shaped like the server's, with stored groups, behind a stand-in
// for authentication (the principal named by test-only request fields) and
// the authorization middleware.
class AuthorizationTest : public ::testing::Test {
 protected:
  AuthorizationTest() {
    std::string pattern = (fs::temp_directory_path() / "authorization_test_XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so it needs the mutable
    // buffer of pattern.
    dir_ = mkdtemp(pattern.data());
    controller_ = permissions::NewGroupController(permissions::backends::NewFileBackend(dir_));
    auto& admin = router_.PathPrefix("/admin").Subrouter();
    auto& config = router_.PathPrefix("/config").Subrouter();
    admin.HandleFunc("/v1/api/permission/group", Ok).Methods({"GET"}).Name("view_prmission_groups");
    // Left without a name, as is "/registry/status", so that no permission governs it.
    config.HandleFunc("/v1/auth", Ok).Methods({"GET"});
    router_.HandleFunc("/registry/status", Ok).Methods({"GET"});
    router_.HandleFunc("/registry/vm", Ok).Methods({"GET"}).Name("list_vms");
    router_.HandleFunc("/registry/vm", Ok).Methods({"POST"}).Name("push_vm");
    router_.HandleFunc("/registry/vm", Ok).Methods({"DELETE"}).Name("delete_vm");
    router_.HandleFunc("/registry/vm", Ok).Methods({"OPTIONS"});
    router_.HandleFunc("/registry/pull", Ok).Methods({"GET"}).Name("pull_vm");
    router_.PathPrefix("/download/").Methods({"GET", "HEAD"}).HandlerFunc(Ok).Name("download_vm");
    router_.PathPrefix("/files/").Methods({"POST"}).HandlerFunc(Ok).Name("upload_file");
    router_.PathPrefix("/files/").Methods({"GET"}).HandlerFunc(Ok).Name("download_file");
    // Runs after the routes are added and named, because the catalogue takes its permissions from
    // the router.
    catalogue_.RegisterPermissions(router_);
    // Must exist before WrapRoutes, whose wrapper dereferences it to build each handler.
    authorizer_ = std::make_unique<Authorizer>(catalogue_, *controller_);
    router_.WrapRoutes(
        [this](platform::http::Handler next) {
          // The user is attached in the outer layer, before the authorization handler inside it
          // looks for one.
          return [next = authorizer_->AuthorizationHandler(std::move(next))](ResponseWriter& w,
                                                                             Request& r) {
            auto user = r.context.find("test:user");
            if (user != r.context.end()) {
              auth::ContextWithUser(r, std::any_cast<auth::User>(user->second));
            }
            next(w, r);
          };
        },
        {"/config"});
    Save("builders", Names({"head_push_vm", "push_vm", "list_vms"}));
    Save("readers", Names({"pull_vm", "download_vm", "view_prmission_groups"}));
    Save("files", Names({"download_file"}));
    // Group names ignore letter case but permission names do not, so this group grants neither
    // push_vm nor delete_vm.
    Save("shouty", Names({"PUSH_VM", "Delete_Vm"}));
    // Differs by one letter from the route name "view_prmission_groups", so it does not open that
    // route.
    Save("misspelt", Names({"view_permission_groups"}));
    // Stores a group whose permission list is null rather than empty.
    Save("nothing", std::nullopt);
  }
  ~AuthorizationTest() override {
    // Members outlive the destructor body, so the controller is released by hand before its
    // directory is deleted.
    controller_.reset();
    fs::remove_all(dir_);
  }

  void Save(const char* name, std::optional<std::vector<std::string>> permissions) {
    Group group{name, std::move(permissions)};
    // Set returns an error on failure and nothing on success, hence the check for false.
    ASSERT_FALSE(controller_->Set(group));
  }

  // Serves one request as `user` (none: no principal attached).
  Recorder Serve(const std::optional<auth::User>& user, const char* method, const char* target) {
    TestRequest request(method, target);
    // The field is set only when a user is given; its absence is how a test stands for an
    // unauthenticated request.
    if (user) request.request.context["test:user"] = *user;
    Recorder recorder;
    // Going through the router matters: Check needs the matched route to find the permission.
    router_.ServeHTTP(recorder, request.request);
    return recorder;
  }

  std::string dir_;
  std::unique_ptr<permissions::GroupController> controller_;
  platform::router::Router router_;
  permissions::Catalogue catalogue_;
  // Declared after the catalogue it refers to, so it is destroyed first.
  std::unique_ptr<Authorizer> authorizer_;
};

// The false flag makes an ordinary user, whose access depends on groups alone.
auth::User Member(std::vector<std::string> groups) {
  return auth::User{"alice", std::move(groups), false};
}

TEST_F(AuthorizationTest, AllowAndDenyTable) {
  struct Row {
    std::optional<auth::User> user;
    const char* method;
    const char* target;
    int status;
    const char* why;
  };
  // Rows vary user, method and path separately. For example, "builders" holds push_vm and
  // list_vms, so POST and GET on "/registry/vm" pass, while DELETE on the same path needs
  // delete_vm and gets 403.
  const Row rows[] = {
      {auth::NewSuperUser(), "DELETE", "/registry/vm?id=x", 200, "super user passes everything"},
      {auth::NewSuperUser(), "GET", "/files/a", 200, "super user, permission no group grants"},
      {std::nullopt, "GET", "/registry/vm", 403, "no principal"},
      {std::nullopt, "GET", "/registry/status", 403, "no principal, unnamed route"},
      {std::nullopt, "OPTIONS", "/registry/vm", 200, "OPTIONS always passes"},
      {Member({}), "POST", "/registry/vm", 403, "no groups, named route"},
      {Member({}), "GET", "/registry/status", 200, "no groups, unnamed route"},
      {Member({}), "OPTIONS", "/registry/vm", 200, "no groups, OPTIONS"},
      {Member({}), "GET", "/config/v1/auth", 200, "configuration API is outside the chain"},
      {Member({"builders"}), "POST", "/registry/vm", 200, "granted"},
      {Member({"BUILDERS"}), "POST", "/registry/vm", 200, "group name in upper case"},
      {Member({"Builders"}), "GET", "/registry/vm", 200, "group name in mixed case"},
      {Member({"builders"}), "DELETE", "/registry/vm", 403, "same path, other route's permission"},
      {Member({"shouty"}), "POST", "/registry/vm", 403, "permission names match exactly"},
      {Member({"shouty"}), "DELETE", "/registry/vm", 403, "permission names match exactly"},
      {Member({"no-such-group", "readers"}), "GET", "/registry/pull", 200,
       "a missing group is skipped"},
      {Member({"no-such-group"}), "GET", "/registry/pull", 403, "only missing groups"},
      {Member({"nothing"}), "GET", "/registry/pull", 403, "null permissions grant nothing"},
      {Member({"readers"}), "HEAD", "/download/images_dir/disk.img", 200, "HEAD on download_vm"},
      {Member({"readers"}), "GET", "/files/a/b/c", 403, "download_file not granted"},
      {Member({"files"}), "GET", "/files/a/b/c", 200, "any path under the prefix"},
      {Member({"files"}), "POST", "/files/a", 403, "upload_file is another route"},
      {Member({"readers"}), "GET", "/admin/v1/api/permission/group", 200,
       "view_prmission_groups as spelt"},
      {Member({"misspelt"}), "GET", "/admin/v1/api/permission/group", 403,
       "the usual spelling grants nothing"},
      {Member({"../readers", "readers/..", "."}), "GET", "/registry/pull", 403,
       "path-like group names"},
      {Member({" readers"}), "GET", "/registry/pull", 403, "group names are not trimmed"},
  };
  for (const auto& row : rows) {
    Recorder reply = Serve(row.user, row.method, row.target);
    EXPECT_EQ(reply.Status(), row.status) << row.method << " " << row.target << ": " << row.why;
    if (row.status == 403) {
      // The exact body is compared, including the newline at its end.
      EXPECT_EQ(reply.body, "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n") << row.why;
    } else if (std::string(row.method) != "OPTIONS" || row.status != 200) {
      // Reached for allowed requests other than OPTIONS, whose rows are judged by status alone.
      EXPECT_EQ(reply.body, "served") << row.why;
    }
  }
}

// The same request is asked twice: before routing it has no permission, and afterwards it keeps
// the route that served it. HEAD shares the GET route, so the name is download_vm.
TEST_F(AuthorizationTest, GovernedByTheServingRoute) {
  TestRequest request("HEAD", "/download/x");
  Recorder recorder;
  // Outside a routed request nothing governs.
  EXPECT_FALSE(authorizer_->permissionFromRequest(request.request));
  router_.ServeHTTP(recorder, request.request);
  auto permission = authorizer_->permissionFromRequest(request.request);
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->Name, "download_vm");
}

TEST_F(AuthorizationTest, GroupChangesTakeEffectOnTheNextRequest) {
  // "readers" starts without list_vms, which GET on this path needs.
  EXPECT_EQ(Serve(Member({"readers"}), "GET", "/registry/vm").Status(), 403);
  // Replaces "readers" despite the capital letter, now with list_vms included.
  Save("Readers", Names({"pull_vm", "list_vms"}));
  EXPECT_EQ(Serve(Member({"readers"}), "GET", "/registry/vm").Status(), 200);
  // A third spelling deletes the same group. The user still names it, but the lookup then finds
  // nothing and access ends.
  ASSERT_FALSE(controller_->Delete("READERS"));
  EXPECT_EQ(Serve(Member({"readers"}), "GET", "/registry/vm").Status(), 403);
}

}  // namespace
}  // namespace authorization
