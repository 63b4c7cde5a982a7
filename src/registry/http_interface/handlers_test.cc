// Handler tests through the route table with an in-memory writer: status
// codes, messages by error kind, query rules and byte-exact envelopes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/middleware/middleware.h"
#include "platform/http/testing/recorder.h"
#include "platform/router/router.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/testing_store.h"

namespace http_interface {
namespace {

using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;
using namespace http_interface::testing;

// Values copied out of the recorder, so a test can compare replies after the recorder that
// produced them is gone.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  platform::http::Headers headers;
};

// Each test gets a fresh store and a fresh route table. Requests go through the router instead of
// calling handlers directly, so method matching, middleware and handler are checked together.
class HandlersTest : public ::testing::Test {
 protected:
  // The RegistryServer is a local that is destroyed when this constructor returns, while the
  // router goes on serving its routes. Handlers registered here must therefore not keep a
  // reference to that object.
  HandlersTest() {
    RegistryServer server;
    server.RegisterRoutes(router_);
    server.RegisterRoutesV2(router_);
    router_.Use(middleware::JsonHeader);
  }

  // The declared length is independent of the body: it is passed on as given and stays unset by
  // default. That lets a test announce 2^62 bytes while sending a few hundred, or send a body with
  // no length at all.
  Reply Serve(const std::string& method, const std::string& target, std::string body = {},
              const std::string& content_type = {},
              std::optional<std::int64_t> content_length = std::nullopt) {
    TestRequest test(method, target, std::move(body));
    if (!content_type.empty()) test.request.headers.Set("Content-Type", content_type);
    test.request.content_length = content_length;
    Recorder recorder;
    router_.ServeHTTP(recorder, test.request);
    return Reply{recorder.Status(), recorder.body, recorder.SentHeader().Get("Content-Type"),
                 recorder.SentHeader()};
  }
  Reply Push(const std::string& target, const std::vector<BodyPart>& parts, bool closed = true) {
    std::string body = MultipartBody(parts, closed);
    // The size must be taken before the body is moved into Serve, since a moved-from string no
    // longer has a dependable length.
    auto length = static_cast<std::int64_t>(body.size());
    return Serve("POST", target, std::move(body), MultipartContentType(), length);
  }

  // The message is pasted in without JSON escaping, so a caller whose message holds quotes must
  // write them already escaped, as in parsing \"x\" with its backslashes. The trailing newline is
  // part of the expected bytes.
  static std::string Error(const std::string& message) {
    return R"({"status":"ERROR","body":null,"message":")" + message + "\"}\n";
  }
  // Returns by value because the parsed document is a temporary that ends with this statement. A
  // reply that is not JSON, or has no body member, throws and fails the test.
  static boost::json::value Body(const Reply& reply) {
    return boost::json::parse(reply.body).as_object().at("body");
  }

  // Declared before the router, so the store is built before routes are registered and is
  // destroyed after the router.
  TempStore store_;
  platform::router::Router router_;
};

constexpr char kOkNull[] = "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n";

// Pins the registration order as well as the names. Each row is the path, the methods with a comma
// after each, then the name; the status route has no name, so its row ends in a space.
TEST_F(HandlersTest, RouteTableNamesAndMethods) {
  std::vector<std::string> routes;
  router_.Walk([&](platform::router::Route& route) {
    std::string methods;
    for (const auto& m : route.GetMethods()) methods += m + ",";
    routes.push_back(route.GetPathTemplate() + " " + methods + " " + route.GetName());
  });
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "/registry/status GET, ",
                        "/registry/vm/head POST, head_push_vm",
                        "/registry/vm GET, list_vms",
                        "/registry/vm/info GET, vm_info",
                        "/registry/vm POST, push_vm",
                        "/registry/vm DELETE, delete_vm",
                        "/registry/pull GET, pull_vm",
                        "/download/ GET,HEAD, download_vm",
                        "/registry/revert DELETE, revert",
                        "/registry/disk GET, get_disk_info",
                        "/registry/apiVersion GET, api_version",
                        "/ GET, index",
                        "/registry/v2/vm GET, v2_list_vms",
                    }));
}

// A known path with the wrong method gives 405 and an empty body, while a path that matches no
// route gives a plain 404 text outside the JSON envelope. HEAD on the index is 405, so a GET route
// does not accept HEAD by itself; the download route lists both.
TEST_F(HandlersTest, FixedRepliesAndRouting) {
  // Must run before the status request, whose expected body repeats this string.
  SetVersion("1.2.3-abc");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/registry/status", 200,
       R"({"status":"OK","body":{"status":"Running","version":"1.2.3-abc"},"message":""})"
       "\n"},
      {"GET", "/registry/apiVersion", 200,
       R"({"status":"OK","body":{"version":"v2"},"message":""})"
       "\n"},
      {"GET", "/registry/vm", 200, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n"},
      {"GET", "/registry/v2/vm", 200, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n"},
      {"PUT", "/registry/vm", 405, ""},
      {"GET", "/registry/revert", 405, ""},
      {"DELETE", "/download/x", 405, ""},
      {"HEAD", "/", 405, ""},
      {"GET", "/registry/vm/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Reply reply = Serve(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Serve("GET", "/registry/status").content_type, "application/json");
  Reply index = Serve("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_NE(index.body.find("<html"), std::string::npos);

  auto disk = Body(Serve("GET", "/registry/disk")).as_object();
  ASSERT_EQ(disk.size(), 2u);
  // Boost.JSON objects keep insertion order, so looking at the first key checks the order in which
  // the members were written, not just their presence.
  EXPECT_EQ(disk.begin()->key(), "free");
  // to_number accepts integer and floating-point values alike, so the check does not depend on how
  // the total is encoded.
  EXPECT_GT(disk.at("total").to_number<double>(), 0);
}

// The template named hidden has only an unfinished upload, so it must be missing from both lists
// and answer 404 when asked for by id.
TEST_F(HandlersTest, ListsAndTemplateInformation) {
  store_.AddVersion("abc", 0, "t");
  store_.AddVersion("abc", 1, "", {"img1"});
  store_.AddVersion("b", 0, "");
  store_.AddUploadInProgress("hidden", 0);

  EXPECT_EQ(Serve("GET", "/registry/vm").body,
            R"({"status":"OK","body":[{"abc":"abc"},{"b":"b"}],"message":""})"
            "\n");
  // A bare question mark is an empty query and still lists. A non-empty one such as x=1 switches
  // to the lookup of a single template, which then fails with 400 for want of an id.
  EXPECT_EQ(Serve("GET", "/registry/vm?").body, Serve("GET", "/registry/vm").body);
  auto list = Body(Serve("GET", "/registry/v2/vm")).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "abc");
  EXPECT_EQ(list[0].at("name"), "abc");
  EXPECT_TRUE(list[0].at("size").is_int64());

  Reply info = Serve("GET", "/registry/vm?id=abc");
  ASSERT_EQ(info.status, 200);
  auto vm = Body(info).as_object();
  EXPECT_EQ(vm.at("id"), "abc");
  ASSERT_EQ(vm.at("versions").as_array().size(), 2u);
  // Index 1 is the version added with img1, so this also checks that versions come out in
  // ascending order.
  EXPECT_EQ(vm.at("versions").as_array()[1].at("images"), boost::json::array({"img1"}));
  EXPECT_EQ(Serve("GET", "/registry/v2/vm?id=abc").body, info.body);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } errors[] = {
      {"/registry/vm?x=1", 400, Error("must specify vm id in push request")},
      {"/registry/v2/vm?id=", 400, Error("must specify vm id in push request")},
      {"/registry/vm?id=nope", 404, Error("")},
      {"/registry/vm?id=hidden", 404, Error("")},
  };
  for (const auto& c : errors) {
    Reply reply = Serve("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // Errors on these routes are expected as plain text although the JSON header middleware is
    // installed and the body is still a JSON envelope.
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.target;
  }
}

// Stored version 0 carries a configuration whose own version field is 3, and stored version 1
// carries one with 4. The field in the reply therefore tells which stored version was picked: 3
// means number 0 and 4 means number 1.
TEST_F(HandlersTest, VmConfigurationAsJson) {
  store_.AddVersion("abc", 0, "t", {}, {},
                    "uuid: u-1\nname: abc\nversion: 3\nram: 8GB\nnvram: true\n"
                    "firmware: {type: efi}\nusb: {host: 1, pci_slot: 2, tablet: 0}\n"
                    "display:\n  frame_buffer:\n    size: {w: 1024, h: 768}\n    <b>: x & y\n"
                    "hard_drives:\n  - file: disk.img\n    bus: {kind: sata, slot: 1}\n"
                    "network_cards:\n  - mac_address: aa\n    mode: nat\n    pci_slot: 5\n"
                    "    port_forwarding_rules:\n      - {vmport: 22, nodeport: 2222, "
                    "protocol: tcp, name: ssh}\n"
                    "state_file: s.vmss\ncpu: {cores: 4}\n");
  store_.AddVersion("abc", 1, "", {}, {}, "name: abc\nversion: 4\n");

  Reply reply = Serve("GET", "/registry/vm/info?id=abc&tag=t");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"status":"OK","body":{"uuid":"u-1","description":"","name":"abc","version":3,)"
      R"("firmware":{"type":"efi"},"usb":{"host":1,"pci_slot":2,"tablet":0},"ram":"8GB",)"
      R"("display":{"frame_buffer":{"\u003cb\u003e":"x \u0026 y","size":{"h":768,"w":1024}}},)"
      R"("nvram":true,"hard_drives":[{"bus":{"kind":"sata","slot":1},"file":"disk.img"}],)"
      R"("network_cards":[{"mac_address":"aa","mode":"nat","pci_slot":5,)"
      R"("port_forwarding_rules":[{"guest_port":22,"host_port":2222,"protocol":"tcp",)"
      R"("rule_name":"ssh"}]}],"state_file":"s.vmss","cpu":{"cores":4}},"message":""})"
      "\n");

  // Fatal ASSERT macros cannot be used in a lambda that returns a value, so a failed request is
  // recorded and yields -1, which matches none of the versions expected below.
  auto version_of = [&](const std::string& target) {
    Reply r = Serve("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.status == 200 ? Body(r).at("version").as_int64() : -1;
  };
  // No selector and version=-1 both mean the latest version.
  EXPECT_EQ(version_of("/registry/vm/info?id=abc"), 4);
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&version=-1"), 4);
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&version=0"), 3);
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&tag_name=t"), 3);
  // An empty tag_name counts as absent and falls through to tag. In the next two lines a non-empty
  // tag_name wins over tag, and the first of two repeated values wins, so zzz is not looked up.
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&tag_name=&tag=t"), 3);
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&tag_name=t&tag=zzz"), 3);
  EXPECT_EQ(version_of("/registry/vm/info?id=abc&tag_name=t&tag_name=zzz"), 3);

  // The first file is malformed YAML with an unclosed bracket. The second is valid YAML, but
  // infinity has no JSON form, so it fails only at conversion. Both end as 404 with some message.
  store_.AddVersion("bad", 0, "", {}, {}, "name: bad\nversion: [1\n");
  store_.AddVersion("inf", 0, "", {}, {}, "name: inf\nhard_drives:\n  - size: .inf\n");
  struct Case {
    std::string target;
    int status;
    std::string message;  // empty: only the status is checked
  } errors[] = {
      {"/registry/vm/info", 400, "must specify vm id in push request"},
      {"/registry/vm/info?id=abc&version=x", 400, "parsing \"x\": invalid syntax"},
      {"/registry/vm/info?id=abc&version=1.5", 400, "parsing \"1.5\": invalid syntax"},
      {"/registry/vm/info?id=nope", 404, "there are no versions for vm nope"},
      {"/registry/vm/info?id=abc&tag=zzz", 404, "there are no versions for vm abc"},
      {"/registry/vm/info?id=bad", 404, ""},
      {"/registry/vm/info?id=inf", 404, ""},
  };
  for (const auto& c : errors) {
    Reply r = Serve("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The message is compared after parsing, so the table above holds plain quotes rather than the
    // escaped ones that Error needs.
    auto message = boost::json::parse(r.body).at("message").as_string();
    if (c.message.empty()) {
      EXPECT_FALSE(message.empty()) << c.target;
    } else {
      EXPECT_EQ(message, c.message) << c.target;
    }
  }
  // The version directory is still there without its configuration file, and the request must
  // answer 404 as it does for an unknown version.
  std::filesystem::remove(store_.vm("abc") / "1" / "abc.yaml");
  EXPECT_EQ(Serve("GET", "/registry/vm/info?id=abc&version=1").status, 404);
}

// Version 2 is the latest, and version 1 is the only one with a tag, a state file and an nvram
// file, so each reply shows clearly which version was selected.
TEST_F(HandlersTest, PullAnswersDownloadPaths) {
  store_.AddVersion("abc", 0, "", {"img0"});
  // The images are given as img1, a-img but expected as a-img, img1, which shows that the reply
  // sorts them by name.
  store_.AddVersion("abc", 1, "t", {"img1", "a-img"}, {"s1"});
  // With this file present the nvram path names it. The latest version has none, and its expected
  // path is just the version directory with a trailing slash.
  WriteFile(store_.vm("abc") / "1" / "nvram.bin", "nv");
  store_.AddVersion("abc", 2, "", {"img0"});

  Reply latest = Serve("GET", "/registry/pull?id=abc");
  EXPECT_EQ(latest.body,
            R"({"status":"OK","body":{"number":2,"tag":"","config_file":"/download/vm_dir/abc/2/)"
            R"(abc.yaml","nvram":"/download/vm_dir/abc/2/","images":{"img0":"/download/)"
            R"(images_dir/img0"},"state_files":{}},"message":""})"
            "\n");
  Reply tagged = Serve("GET", "/registry/pull?id=abc&tag_name=t");
  EXPECT_EQ(tagged.body,
            R"({"status":"OK","body":{"number":1,"tag":"t","config_file":"/download/vm_dir/abc/1/)"
            R"(abc.yaml","nvram":"/download/vm_dir/abc/1/nvram.bin","images":{"a-img":)"
            R"("/download/images_dir/a-img","img1":"/download/images_dir/img1"},"state_files":)"
            R"({"s1":"/download/state_file_dir/s1"}},"message":""})"
            "\n");
  EXPECT_EQ(Serve("GET", "/registry/pull?id=abc&version=1").body, tagged.body);
  // Pull selects by tag_name only: with tag=t the parameter is ignored and the latest version is
  // answered, unlike the info route, which accepts both names.
  EXPECT_EQ(Serve("GET", "/registry/pull?id=abc&tag=t").body, latest.body);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } errors[] = {
      {"/registry/pull", 400, Error("must specify vm id in push request")},
      {"/registry/pull?id=abc&version=v1", 400, Error("parsing \\\"v1\\\": invalid syntax")},
      {"/registry/pull?id=nope", 404, Error("there are no versions for vm nope")},
  };
  for (const auto& c : errors) {
    Reply r = Serve("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The version still lists img1, so losing the image file turns the same pull from 200 into a 500
  // with an empty message instead of a reply with a dead path.
  std::filesystem::remove(store_.image("img1"));
  EXPECT_EQ(Serve("GET", "/registry/pull?id=abc&version=1").body, Error(""));
  EXPECT_EQ(Serve("GET", "/registry/pull?id=abc&version=1").status, 500);
}

TEST_F(HandlersTest, DownloadServesStoreFiles) {
  WriteFile(store_.image("img1"), "0123456789abcdef");
  // HEAD must announce the 16 bytes of the file while sending none of them.
  Reply head = Serve("HEAD", "/download/images_dir/img1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "16");
  EXPECT_EQ(head.content_type, "application/octet-stream");
  EXPECT_EQ(head.body, "");

  // Built by hand because Serve has no way to pass a Range header. Both ends of a byte range are
  // inclusive, so 2-5 selects the four bytes 2345 out of 16.
  TestRequest ranged("GET", "/download/images_dir/img1");
  ranged.request.headers.Set("Range", "bytes=2-5");
  Recorder recorder;
  router_.ServeHTTP(recorder, ranged.request);
  EXPECT_EQ(recorder.Status(), 206);
  EXPECT_EQ(recorder.body, "2345");
  EXPECT_EQ(recorder.SentHeader().Get("Content-Range"), "bytes 2-5/16");
  // Replies carry no validators, so a client gets nothing from these headers to make a later
  // request conditional.
  EXPECT_FALSE(recorder.SentHeader().Has("Last-Modified"));
  EXPECT_FALSE(recorder.SentHeader().Has("ETag"));

  store_.AddVersion("abc", 0, "");
  struct Case {
    std::string target;
    std::string message;
  } missing[] = {
      {"/download/etc/passwd", "no such file"},
      {"/download/vm_dir/abc/0/", "no such file"},  // a directory is not a file
      {"/download/", "no such file"},
  };
  for (const auto& c : missing) {
    Reply r = Serve("GET", c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, Error(c.message)) << c.target;
  }
  // A missing file inside a served directory takes a different message from the cases above. Only
  // the file name in it is checked, since the rest of the wording is not pinned.
  Reply absent = Serve("GET", "/download/images_dir/nothere");
  EXPECT_EQ(absent.status, 404);
  EXPECT_NE(absent.body.find("nothere"), std::string::npos) << absent.body;
}

// Image x is used by two versions of a, z by one, and y by both a and b. Deleting a must remove x
// and z but keep y, because b still lists it.
TEST_F(HandlersTest, DeleteRemovesTemplateAndUnsharedFiles) {
  store_.AddVersion("a", 0, "", {"x", "y"});
  store_.AddVersion("a", 1, "", {"x", "z"});
  store_.AddVersion("b", 0, "", {"y"});

  EXPECT_EQ(Serve("DELETE", "/registry/vm").body, Error("must specify vm id in request"));
  Reply nope = Serve("DELETE", "/registry/vm?id=nope");
  // An unknown template is a 500 here, while revert answers 404.
  EXPECT_EQ(nope.status, 500);
  EXPECT_EQ(nope.body, Error("vm nope not found"));

  Reply deleted = Serve("DELETE", "/registry/vm?id=a");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, kOkNull);
  EXPECT_FALSE(std::filesystem::exists(store_.vm("a")));
  EXPECT_FALSE(std::filesystem::exists(store_.image("x")));
  EXPECT_FALSE(std::filesystem::exists(store_.image("z")));
  EXPECT_TRUE(std::filesystem::exists(store_.image("y")));
}

// Starts with versions 0 to 3, of which only 1 has the tag t. The requests build on each other, so
// their order matters.
TEST_F(HandlersTest, RevertChoosesAndRefuses) {
  for (int n = 0; n < 4; ++n) store_.AddVersion("abc", n, n == 1 ? "t" : "");

  struct Case {
    std::string target;
    int status;
    std::string body;
  } errors[] = {
      {"/registry/revert", 400, Error("must specify vm id in request")},
      {"/registry/revert?id=nope", 404, Error("no such vm nope")},
      {"/registry/revert?id=abc&version=7", 400,
       Error("Did not find any versions with version number 7 for VM abc")},
      {"/registry/revert?id=abc&tag=u", 400,
       Error("Did not find any versions with tag u ,for VM abc")},
      {"/registry/revert?id=abc&version=x", 400, Error("parsing \\\"x\\\": invalid syntax")},
  };
  for (const auto& c : errors) {
    Reply r = Serve("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // None of the refused requests may have removed anything.
  EXPECT_EQ(store_.Versions("abc").size(), 4u);

  // Without a selector only the newest version goes, leaving 0, 1 and 2. Reverting to tag t then
  // removes version 1 and the later 2, because a revert drops the chosen version and those after
  // it.
  EXPECT_EQ(Serve("DELETE", "/registry/revert?id=abc").body, kOkNull);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Serve("DELETE", "/registry/revert?id=abc&tag=t").status, 200);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));

  store_.AddUploadInProgress("abc", 1);
  EXPECT_EQ(Serve("DELETE", "/registry/revert?id=abc").body,
            Error("version upload in progress for vm abc"));
  // The same request is sent again for its status; a refusal changes nothing, so repeating it
  // gives the same answer.
  EXPECT_EQ(Serve("DELETE", "/registry/revert?id=abc").status, 429);
  // An upload whose last touch is 30 s old is abandoned and no longer blocks.
  auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
  std::filesystem::last_write_time(store_.vm("abc") / "1.upload" / ".progress", stale);
  // The directory is aged along with the marker file, so neither timestamp makes the upload look
  // alive.
  std::filesystem::last_write_time(store_.vm("abc") / "1.upload", stale);

  // Version 0 is the last one left, so reverting it empties the template, which must then vanish
  // from the list.
  EXPECT_EQ(Serve("DELETE", "/registry/revert?id=abc&version=0").status, 200);
  EXPECT_EQ(Serve("GET", "/registry/vm").body,
            "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
}

// The check request sends file names with empty contents and learns which are already stored.
// Parts under a field other than image_files or state_files are left out of the answer.
TEST_F(HandlersTest, PushCheckReportsHeldFiles) {
  store_.AddVersion("abc", 0, "t", {"held.img"}, {"held.vmss"});
  const std::vector<BodyPart> files = {{"image_files", "held.img", ""},
                                       {"image_files", "new.img", ""},
                                       {"state_files", "held.vmss", ""},
                                       {"state_files", "new.vmss", ""},
                                       {"other", "ignored.img", ""}};
  // Puts the extra parts ahead of the files, so a tag is the first part of the form. The parameter
  // is a copy, which leaves the shared list unchanged.
  auto with = [&](std::vector<BodyPart> extra) {
    extra.insert(extra.end(), files.begin(), files.end());
    return extra;
  };

  // The held files were added for abc, yet they are reported as held for newvm too: images and
  // state files are shared between templates. The tag t is free here because tags are compared
  // within one template.
  Reply fresh = Push("/registry/vm/head?id=newvm", with({{"tag", "t.txt", "t"}}));
  EXPECT_EQ(fresh.body, R"({"status":"OK","body":{"images":{"held.img":true,"new.img":false},)"
                        R"("state_files":{"held.vmss":true,"new.vmss":false}},"message":""})"
                        "\n");
  // A tag sent as a plain field does not count.
  EXPECT_EQ(Push("/registry/vm/head?id=abc", with({{"tag", "", "t"}})).status, 200);
  Reply taken = Push("/registry/vm/head?id=abc", with({{"tag", "t.txt", "t"}}));
  // Same tag as above, but abc already has a version tagged t, so the check refuses before the
  // files are uploaded.
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, Error("version with tag t already exist for vm abc"));
  // A tag larger than the form's memory budget is not read.
  EXPECT_EQ(
      Push("/registry/vm/head?id=abc", with({{"tag", "t.txt", std::string(30000, 't')}})).status,
      200);

  EXPECT_EQ(Push("/registry/vm/head", files).body, Error("must specify vm id in push request"));
  Reply plain = Serve("POST", "/registry/vm/head?id=abc", "x", "text/plain", 1);
  // A body that is not multipart is a 500 with an empty message, and so is the status of a form
  // without its closing boundary below.
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, Error(""));
  EXPECT_EQ(Push("/registry/vm/head?id=abc", files, /*closed=*/false).status, 500);

  // From here on the template has a live upload, so the earlier checks on abc must come before
  // this line.
  store_.AddUploadInProgress("abc", 1);
  Reply busy = Push("/registry/vm/head?id=abc", files);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, Error("version upload in progress for vm abc"));
}

// The tag is taken from the query, v1, and the form part named tag is ignored, the reverse of the
// check request, which reads it from the form.
TEST_F(HandlersTest, PushCommitsAVersion) {
  // An image already in the store keeps its content when pushed again with an empty part, which is
  // how a client skips files reported as held. The new version still lists it.
  WriteFile(store_.image("held.img"), "original");
  Reply reply = Push("/registry/vm?id=abc&tag=v1", {{"vm_files", "abc.yaml", "name: abc\n"},
                                                    {"vm_files", "nvram.bin", "nv"},
                                                    {"image_files", "disk.img", "disk bytes"},
                                                    {"image_files", "held.img", ""},
                                                    {"state_files", "s.vmss", "state"},
                                                    {"tag", "x", "ignored"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, kOkNull);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(ReadFile(store_.vm("abc") / "0" / "tag"), "v1");
  EXPECT_EQ(ReadFile(store_.vm("abc") / "0" / "images"), "disk.img\nheld.img\n");
  EXPECT_EQ(ReadFile(store_.vm("abc") / "0" / "nvram.bin"), "nv");
  EXPECT_EQ(ReadFile(store_.image("disk.img")), "disk bytes");
  EXPECT_EQ(ReadFile(store_.image("held.img")), "original");
  EXPECT_EQ(ReadFile(store_.state("s.vmss")), "state");
  // The progress marker belongs to a running upload and must not survive into the committed
  // version.
  EXPECT_FALSE(std::filesystem::exists(store_.vm("abc") / "0" / ".progress"));

  EXPECT_EQ(Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"}}).status, 200);
  // The second push has no tag and takes the next number, 1.
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0", "1"}));
}

// Refusals come first and must leave the store untouched; the broken bodies after them may leave
// completed images but no version.
TEST_F(HandlersTest, PushFailures) {
  store_.AddVersion("abc", 0, "t");
  const std::vector<BodyPart> parts = {{"vm_files", "abc.yaml", "name: abc\n"},
                                       {"image_files", "first.img", "first"},
                                       {"image_files", "second.img", "second"}};

  EXPECT_EQ(Push("/registry/vm", parts).body, Error("must specify vm id in push request"));
  std::string body = MultipartBody(parts);
  Reply full =
      Serve("POST", "/registry/vm?id=abc", body, MultipartContentType(), std::int64_t{1} << 62);
  // The refusal rests on the declared length alone: 2^62 bytes cannot fit on the disk, while the
  // body actually sent is tiny.
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, Error("not enough disk space"));
  // Refused before anything is written: no template directory appears.
  Reply full_new =
      Serve("POST", "/registry/vm?id=newvm", body, MultipartContentType(), std::int64_t{1} << 62);
  EXPECT_EQ(full_new.status, 507);
  EXPECT_FALSE(std::filesystem::exists(store_.vm("newvm")));
  Reply taken = Push("/registry/vm?id=abc&tag=t", parts);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, Error("version with tag t already exist for vm abc"));
  Reply bad_id = Push("/registry/vm?id=..", parts);
  // Two dots would name the parent directory instead of a template, so the id itself is refused as
  // a bad request.
  EXPECT_EQ(bad_id.status, 400);

  Reply plain = Serve("POST", "/registry/vm?id=abc", body, "text/plain",
                      static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(plain.status, 500);
  // Unlike the check request, which leaves the message empty, a failed push names the template in
  // a general message.
  EXPECT_EQ(plain.body, Error("version upload failed for vm abc"));
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));

  // The body ends after the second image's content, without a closing
  // boundary: the first image keeps its name, no version appears.
  std::string truncated = MultipartBody(parts, /*closed=*/false);
  // The end of a part is known only from the boundary after it. The first image is followed by one
  // and is complete; the second is not, so it must not appear under its name.
  truncated.resize(truncated.size() - 2);
  Reply cut = Serve("POST", "/registry/vm?id=abc", truncated, MultipartContentType(),
                    static_cast<std::int64_t>(truncated.size()));
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, Error("version upload failed for vm abc"));
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(ReadFile(store_.image("first.img")), "first");
  EXPECT_FALSE(std::filesystem::exists(store_.image("second.img")));

  // A failed first push leaves no template directory behind.
  EXPECT_EQ(Serve("POST", "/registry/vm?id=newvm", truncated, MultipartContentType()).status, 500);
  // This push declares no length, so its 500 comes from the truncated body and not from the disk
  // space check.
  EXPECT_FALSE(std::filesystem::exists(store_.vm("newvm")));
}

}  // namespace
}  // namespace http_interface
