/*
 * Serves the admin API for listing permissions and for reading, saving and deleting groups.
 * RegisterRoutes binds each handler to a path and method on the admin router. Handlers read the
 * catalogue or call the group controller, then answer through one shared reply function, so
 * successes and failures have the same JSON shape.
 */
#include "common/auth/authorization/permission_interface.h"

#include <glog/logging.h>

#include "common/api/api.h"

namespace authorization {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

void Reply(ResponseWriter& w, int status, std::string result, std::string message,
           std::optional<boost::json::value> body = std::nullopt) {
  api::WriteResponse(
      w, api::StandardResponse{std::move(result), std::move(message), std::move(body)}, status);
}

// A missing "id" and an empty one both give an empty string, so callers treat them alike.
std::string QueryId(const Request& r) {
  auto found = r.query.find("id");
  return found == r.query.end() ? std::string() : found->second;
}

// The request body, at most `limit` bytes; false when it is longer or
// cannot be read.
bool ReadBody(Request& r, std::size_t limit, std::string& body, std::string& why) {
  // A declared length over the limit is refused before any byte is read. Requests without a
  // declared length are caught in the loop below.
  if (r.content_length && *r.content_length > static_cast<std::int64_t>(limit)) {
    why = "request body larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  char buffer[8192];
  for (;;) {
    std::error_code error;
    std::size_t n = r.body->Read(buffer, sizeof buffer, error);
    if (error) {
      why = "reading the request body: " + error.message();
      return false;
    }
    // Zero bytes without an error mark the end of the body.
    if (n == 0) return true;
    body.append(buffer, n);
    // Checked after each append, so body may exceed the limit by at most one buffer, 8192 bytes,
    // before refusal. A body of exactly the limit passes.
    if (body.size() > limit) {
      why = "request body larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
}

// The one place where controller errors become statuses. A save refused
// for its input is the caller's fault (400), a failing store the server's
// (500); a delete answers 500 for every failure, a name that is not one path
// component included.
int StatusOf(const permissions::Error& error, bool deleting) {
  return !deleting && error.IsPermissionsError() ? 400 : 500;
}

}  // namespace

PermissionInterface::PermissionInterface(const permissions::Catalogue& catalogue,
                                         permissions::GroupController& controller)
    : catalogue_(catalogue), controller_(controller) {}

PermissionInterface NewPermissionsInterface(const permissions::Catalogue& catalogue,
                                            permissions::GroupController& controller) {
  return PermissionInterface(catalogue, controller);
}

// The bound handlers keep this, so the interface must outlive the router's use of them.
void PermissionInterface::RegisterRoutes(platform::router::Router& adminRouter) const {
  LOG(INFO) << "Registering admin routes";
  // Turns a member function pointer into a plain handler that calls it on this object.
  auto bind = [this](auto method) {
    return [this, method](ResponseWriter& w, Request& r) { (this->*method)(w, r); };
  };
  // The route name doubles as the permission a group must hold to use it, so renaming a route
  // takes access away from groups stored with the old name.
  adminRouter.HandleFunc("/v1/api/permission", bind(&PermissionInterface::ListPermissions))
      .Methods({"GET"})
      .Name("view_permissions");
  // OPTIONS routes carry no name, so they add no permission of their own.
  adminRouter.HandleFunc("/v1/api/permission", api::HandleOptions).Methods({"OPTIONS"});
  adminRouter.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::GetGroups))
      .Methods({"GET"})
      .Name("view_prmission_groups");
  adminRouter.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::SetGroup))
      .Methods({"POST"})
      .Name("update_permission_groups");
  adminRouter.HandleFunc("/v1/api/permission/group", bind(&PermissionInterface::DeleteGroup))
      .Methods({"DELETE"})
      .Name("delete_permission_groups");
  adminRouter.HandleFunc("/v1/api/permission/group", api::HandleOptions).Methods({"OPTIONS"});
}

void PermissionInterface::ListPermissions(ResponseWriter& w, Request&) const {
  boost::json::array list;
  for (const auto& permission : catalogue_.Permissions()) {
    list.push_back(permissions::types::ToJson(permission));
  }
  Reply(w, 200, "OK", "", boost::json::value(std::move(list)));
}

void PermissionInterface::GetGroups(ResponseWriter& w, Request& r) const {
  const std::string id = QueryId(r);
  // Without an id the answer is an array of all groups, empty if there are none; with one it is a
  // single object or 404.
  if (id.empty()) {
    boost::json::array list;
    for (const auto& group : controller_.List()) list.push_back(permissions::types::ToJson(group));
    Reply(w, 200, "OK", "", boost::json::value(std::move(list)));
    return;
  }
  auto group = controller_.Get(id);
  if (!group) {
    Reply(w, 404, "FAIL", "No Such Group");
    return;
  }
  Reply(w, 200, "OK", "", permissions::types::ToJson(*group));
}

void PermissionInterface::SetGroup(ResponseWriter& w, Request& r) const {
  std::string body;
  std::string why;
  if (!ReadBody(r, kMaxGroupRequestBody, body, why)) {
    // The detail goes to the log, while the client gets the same general message for an unreadable
    // body and for one that does not decode.
    LOG(ERROR) << why;
    Reply(w, 400, "FAIL", "Could not understand request");
    return;
  }
  auto decoded = permissions::types::DecodeGroup(body);
  if (!decoded.ok()) {
    LOG(ERROR) << *decoded.error;
    Reply(w, 400, "FAIL", "Could not understand request");
    return;
  }
  if (auto failed = controller_.Set(decoded.value)) {
    // Input the controller refuses is reported to the caller only; other failures, which become
    // 500, are logged too.
    if (!failed->IsPermissionsError()) LOG(ERROR) << failed->message;
    Reply(w, StatusOf(*failed, /*deleting=*/false), "FAIL", failed->message);
    return;
  }
  Reply(w, 200, "OK", "Saved");
}

void PermissionInterface::DeleteGroup(ResponseWriter& w, Request& r) const {
  const std::string id = QueryId(r);
  // Unlike GetGroups, an empty id is an error here and never means all groups.
  if (id.empty()) {
    Reply(w, 400, "FAIL", "Request must contain id query parameter");
    return;
  }
  if (auto failed = controller_.Delete(id)) {
    Reply(w, StatusOf(*failed, /*deleting=*/true), "FAIL", failed->message);
    return;
  }
  Reply(w, 200, "OK", "Deleted");
}

}  // namespace authorization
