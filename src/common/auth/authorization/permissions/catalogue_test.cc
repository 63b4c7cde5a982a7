/*
 * Builds a router shaped like the server's and checks which routes become permissions, in what
 * order, and which permission governs a given route. Registration walks the router once; lookups
 * afterwards go by route pointer, with a permission made on the spot for a named route that was
 * not registered.
 */
#include "common/auth/authorization/permissions/catalogue.h"

#include <gtest/gtest.h>

namespace permissions {
namespace {

using platform::router::Route;
using platform::router::Router;

void Noop(platform::http::ResponseWriter&, platform::http::Request&) {}

// The shapes the server's routes have: sub-routers made first, exact and
// prefix routes, several methods, unnamed and OPTIONS routes.
struct Table {
  Table() {
    Router& admin = router.PathPrefix("/admin").Subrouter();
    Router& config = router.PathPrefix("/config").Subrouter();
    config.HandleFunc("/v1/auth", Noop).Methods({"GET"});
    router.HandleFunc("/registry/status", Noop).Methods({"GET"});
    router.HandleFunc("/registry/vm", Noop).Methods({"GET"}).Name("list_vms");
    router.HandleFunc("/registry/vm", Noop).Methods({"POST"}).Name("push_vm");
    // Kept as a pointer into `router`, valid only while this Table lives. With GET and HEAD given,
    // the permission carries the first method, GET.
    download = &router.PathPrefix("/download/")
                    .Methods({"GET", "HEAD"})
                    .HandlerFunc(Noop)
                    .Name("download_vm");
    router.HandleFunc("/registry/vm", Noop).Methods({"OPTIONS"});
    // Named but without methods, so the catalogue skips it and the walk goes on.
    router.HandleFunc("/anything", Noop).Name("no_methods");
    admin.HandleFunc("/v1/api/permission", Noop).Methods({"GET"}).Name("view_permissions");
    admin.HandleFunc("/v1/api/permission", Noop).Methods({"OPTIONS"});
  }
  Router router;
  Route* download = nullptr;
};

TEST(CatalogueTest, OneEntryPerNamedRouteWithMethodsInWalkOrder) {
  Table table;
  Catalogue catalogue;
  EXPECT_TRUE(catalogue.Permissions().empty());
  catalogue.RegisterPermissions(table.router);
  struct Row {
    const char* name;
    const char* route;
    const char* method;
  };
  // The admin sub-router was made first, so its routes come first.
  const Row expected[] = {
      {"view_permissions", "/admin/v1/api/permission", "GET"},
      {"list_vms", "/registry/vm", "GET"},
      {"push_vm", "/registry/vm", "POST"},
      {"download_vm", "/download/", "GET"},
  };
  // Of the routes in Table only four have a name, a method and a path; the unnamed, OPTIONS and
  // method-less ones must leave no entry.
  ASSERT_EQ(catalogue.Permissions().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& p = catalogue.Permissions()[i];
    EXPECT_EQ(p.Name, expected[i].name);
    EXPECT_EQ(p.Route, expected[i].route);
    EXPECT_EQ(p.Method, expected[i].method);
    EXPECT_TRUE(p.Params.empty());
  }
}

TEST(CatalogueTest, TheServingRouteGovernsWhateverItsMethodOrPathBeyondThePrefix) {
  Table table;
  Catalogue catalogue;
  catalogue.RegisterPermissions(table.router);
  auto governing = catalogue.ForRoute(table.download);
  ASSERT_TRUE(governing);
  EXPECT_EQ(governing->Name, "download_vm");

  const Route* unnamed = nullptr;
  // Table keeps no pointer to this route, so the walk finds it by its path, which no other route
  // shares.
  table.router.Walk([&](Route& route) {
    if (route.GetPathTemplate() == "/registry/status") unnamed = &route;
  });
  ASSERT_NE(unnamed, nullptr);
  EXPECT_FALSE(catalogue.ForRoute(unnamed));
  EXPECT_FALSE(catalogue.ForRoute(nullptr));
}

TEST(CatalogueTest, ANamedRouteAddedLaterIsStillGovernedByItsName) {
  Table table;
  Catalogue catalogue;
  catalogue.RegisterPermissions(table.router);
  // Added after registration, so its address is not in the catalogue's map and ForRoute has to
  // build the permission from the route itself.
  Route& late = table.router.HandleFunc("/late", Noop).Methods({"POST"}).Name("late_route");
  EXPECT_EQ(catalogue.Permissions().size(), 4u) << "the catalogue itself is not changed";
  auto governing = catalogue.ForRoute(&late);
  ASSERT_TRUE(governing);
  EXPECT_EQ(governing->Name, "late_route");
}

TEST(CatalogueTest, ARouteWithMethodsButNoPathEndsTheWalk) {
  Router router;
  router.HandleFunc("/a", Noop).Methods({"GET"}).Name("a");
  // This route has a method but an empty path, which ends registration. "/b" would qualify on its
  // own but comes later, so only "a" is left.
  router.HandleFunc("", Noop).Methods({"GET"}).Name("empty");
  router.HandleFunc("/b", Noop).Methods({"GET"}).Name("b");
  Catalogue catalogue;
  catalogue.RegisterPermissions(router);
  ASSERT_EQ(catalogue.Permissions().size(), 1u);
  EXPECT_EQ(catalogue.Permissions()[0].Name, "a");
}

}  // namespace
}  // namespace permissions
