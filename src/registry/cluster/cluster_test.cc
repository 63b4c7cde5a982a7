// Two hosts on one store over a real distributed file system, on each engine
// operators run: a GlusterFS replica-2 volume with the profile of
// docs/several-hosts.md and a CephFS on a single-host Ceph cluster, each
// mounted twice through FUSE, one kivo-registry per mount (as two hosts
// behind a load balancer run them). Every case runs on both engines (the
// test parameter). What one host changes must show on the other within a
// second; pushes, deletions, a killed server and a whole host lost must
// leave a store that regtool finds consistent and downloads that are whole.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/authentication/authenticators/openIdConnect/testing/test_idp.h"
#include "platform/digest/sha256.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/jwt/testing/token_maker.h"
#include "platform/testing/child_process.h"
#include "registry/cluster/registry_process.h"
#include "registry/cluster/shared_file_system.h"
#include "registry/storage_driver/store_lock.h"
#include "tls_helper/testing/test_pki.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
namespace fs = std::filesystem;

constexpr const char* kRootToken = "cluster-root-token";
// How soon a change through one host must show on the other.
constexpr auto kVisibleWithin = 1s;

// The content of a pushed file follows from its name, so any download can
// be checked whole.
std::string Content(const std::string& name, std::size_t size) {
  std::string text;
  text.reserve(size + name.size() + 1);
  while (text.size() < size) text += name + ";";
  text.resize(size);
  return text;
}

struct Image {
  std::string name;
  std::size_t size;
};

// A multipart push body: the configuration and the images, generated piece
// by piece so a large or slow body never sits in memory.
class PushBody {
 public:
  PushBody(const std::string& id, std::vector<Image> images) : images_(std::move(images)) {
    parts_.push_back({Head("vm_files", id + ".yaml"), "name: " + id + "\n", 0, ""});
    for (const auto& image : images_) {
      parts_.push_back({Head("image_files", image.name), "", image.size, image.name + ";"});
    }
  }
  std::string ContentType() const { return "multipart/form-data; boundary=" + kBoundary; }
  std::size_t Size() const {
    std::size_t size = Tail().size();
    for (const auto& part : parts_) size += part.head.size() + part.text.size() + part.size + 2;
    return size;
  }
  // Fills `buffer`; 0 at the end.
  std::size_t Read(char* buffer, std::size_t room) {
    std::string piece;
    while (piece.empty() && (!pending_.empty() || part_ <= parts_.size())) piece = Next(room);
    std::size_t n = std::min(room, piece.size());
    std::copy(piece.data(), piece.data() + n, buffer);
    pending_ = piece.substr(n);
    return n;
  }

 private:
  struct Part {
    std::string head, text;
    std::size_t size;     // of the generated content when text is empty
    std::string pattern;  // its repeated unit
  };
  static inline const std::string kBoundary = "kivo-cluster-boundary-7f3a";
  static std::string Head(const std::string& field, const std::string& file) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  }
  static std::string Tail() { return "--" + kBoundary + "--\r\n"; }
  std::string Next(std::size_t room) {
    if (!pending_.empty()) return std::move(pending_);
    if (part_ == parts_.size()) {
      ++part_;
      return Tail();
    }
    Part& part = parts_[part_];
    if (offset_ == 0 && !head_sent_) {
      head_sent_ = true;
      return part.head + part.text;
    }
    if (offset_ < part.size) {
      std::size_t n = std::min(room, part.size - offset_);
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = part.pattern[(offset_ + i) % part.pattern.size()];
      }
      offset_ += n;
      return bytes;
    }
    ++part_;
    offset_ = 0;
    head_sent_ = false;
    return "\r\n";
  }

  std::vector<Image> images_;
  std::vector<Part> parts_;
  std::size_t part_ = 0, offset_ = 0;
  bool head_sent_ = false;
  std::string pending_;
};

// A push refused because another upload of the template is (or may still
// be) running.
bool RefusedAsInProgress(const ClientResponse& reply) {
  return reply.status == 400 && reply.body.find("upload in progress") != std::string::npos;
}

// One host of the two: its server and the client calls the checks make.
// Registry calls go to the internal listener (no authentication); the
// authorization checks use the public one.
class Host {
 public:
  Host(std::string name, RegistryProcessSettings settings)
      : name_(std::move(name)), settings_(std::move(settings)) {
    Start();
  }
  const std::string& name() const { return name_; }
  RegistryProcess& server() { return *server_; }
  bool Start() {
    server_ = std::make_unique<RegistryProcess>(settings_);
    return server_->Serving();
  }

  ClientResponse Call(const std::string& method, const std::string& target) {
    ClientRequest request{.method = method, .url = server_->InternalUrl(target)};
    return HttpTestClient().Send(request);
  }
  // A push of `images` as version tagged `tag`; the reply (status 0: none).
  // `pace` is called before each piece of the body is sent.
  ClientResponse Push(const std::string& id, const std::string& tag, std::vector<Image> images,
                      std::function<void()> pace = nullptr, std::chrono::seconds timeout = 60s) {
    auto body = std::make_shared<PushBody>(id, std::move(images));
    curl_off_t size = static_cast<curl_off_t>(body->Size());
    ClientRequest request{.method = "POST",
                          .url = server_->InternalUrl("/registry/vm?id=" + id + "&tag=" + tag)};
    request.headers.emplace_back("Content-Type", body->ContentType());
    request.body_source = [body, pace](char* buffer, std::size_t room) {
      if (pace) pace();
      return body->Read(buffer, std::min<std::size_t>(room, 64 * 1024));
    };
    request.configure = [size](void* curl) {
      curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_INFILESIZE_LARGE, size);
    };
    request.timeout = timeout;
    return HttpTestClient().Send(request);
  }
  // Pulls `id` at `tag` and downloads each file: "" when every file came
  // whole, "absent" when the version is not there, else what was wrong.
  std::string PullWhole(const std::string& id, const std::string& tag) {
    auto pull = Call("GET", "/registry/pull?id=" + id + "&tag_name=" + tag);
    if (pull.status != 200) return "absent";
    boost::json::value version = boost::json::parse(pull.body).at("body");
    std::vector<std::string> urls{std::string(version.at("config_file").as_string())};
    for (const auto& [name, url] : version.at("images").as_object()) {
      urls.emplace_back(url.as_string());
    }
    for (const auto& url : urls) {
      auto file = Call("GET", url);
      std::string name = url.substr(url.rfind('/') + 1);
      if (file.status != 200)
        return "download of " + url + " answered " + std::to_string(file.status);
      std::string expected =
          name == id + ".yaml" ? "name: " + id + "\n" : Content(name, file.body.size());
      if (file.body.empty() || file.body != expected) return "corrupt download " + url;
    }
    return "";
  }
  // The template ids of a list (/registry/vm or /registry/v2/vm), with the
  // sizes of the second; nullopt when the list failed.
  std::optional<std::map<std::string, std::int64_t>> List(const std::string& target) {
    auto reply = Call("GET", target);
    if (reply.status != 200) return std::nullopt;
    std::map<std::string, std::int64_t> rows;
    auto body = boost::json::parse(reply.body).at("body");
    if (!body.is_array()) return rows;
    for (const auto& row : body.as_array()) {
      // v2 rows are {"id","name","size"}, the first list's {id: name}.
      const auto& object = row.as_object();
      if (!object.contains("id")) {
        for (const auto& [id, name] : object) rows[std::string(id)] = 0;
        continue;
      }
      rows[std::string(object.at("id").as_string())] = object.at("size").to_number<std::int64_t>();
    }
    return rows;
  }
  // The version numbers and tags of template `id` from its information;
  // empty when it is not there.
  std::vector<std::pair<std::int64_t, std::string>> Versions(const std::string& id) {
    auto reply = Call("GET", "/registry/vm?id=" + id);
    std::vector<std::pair<std::int64_t, std::string>> versions;
    if (reply.status != 200) return versions;
    auto body = boost::json::parse(reply.body).at("body");
    if (!body.is_object() || !body.as_object().contains("versions") ||
        !body.at("versions").is_array()) {
      return versions;
    }
    for (const auto& v : body.at("versions").as_array()) {
      versions.emplace_back(v.at("number").to_number<std::int64_t>(),
                            std::string(v.at("tag").as_string()));
    }
    return versions;
  }

 private:
  std::string name_;
  RegistryProcessSettings settings_;
  std::unique_ptr<RegistryProcess> server_;
};

// `regtool <command>` on `store`, its output.
std::string Regtool(const std::string& store, const std::string& command,
                    const std::string& answer = "") {
  std::string line = "echo '" + answer + "' | timeout 120 " + REGTOOL_BIN + " --base-path '" +
                     store + "' " + command + " 2>&1";
  std::string text;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "cannot run regtool";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// Polls `seen` every 20 ms until it holds or `limit` passes; how long it
// took, or nullopt.
std::optional<std::chrono::milliseconds> Within(std::chrono::milliseconds limit,
                                                const std::function<bool()>& seen) {
  auto start = Clock::now();
  while (true) {
    if (seen()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

#define EXPECT_SOON(host, what, condition)                                                 \
  do {                                                                                     \
    auto took = Within(kVisibleWithin, [&] { return (condition); });                       \
    EXPECT_TRUE(took.has_value()) << (host).name() << ": " << (what) << " not within 1 s"; \
  } while (false)

// The engines the cases run on.
const Engine kGlusterFs{.name = "GlusterFS",
                        .script = GLUSTER_VOLUME_SCRIPT,
                        .lock_file = "/tmp/kivo-gluster.lock",
                        .has_cache_profile = true};
const Engine kCephFs{
    .name = "CephFS", .script = CEPH_CLUSTER_SCRIPT, .lock_file = "/tmp/kivo-ceph.lock"};

// How long a server waits for the store lock in these tests (the
// store-lock-wait option): short, so a lock a lost host still holds shows
// as refusals within the case.
constexpr auto kStoreLockWait = 5s;

// The file system, an identity provider for the authorization checks and the
// two hosts, shared by every case of one engine (its daemons alone take
// seconds to start).
struct Cluster {
  explicit Cluster(const Engine& engine)
      : root(MakeRoot()),
        volume({.engine = engine, .directory = root + "/volume"}),
        idp(ca.Issue("localhost", true)),
        key(platform::jwt::testing::SigningKey::Rsa("key-1")) {
    idp.Publish({&key});
    if (!volume.ok()) return;
    tls_helper::testing::WriteFile(root + "/ca.pem", ca.Root().CertPem());
    auto settings = [&](const std::string& store, const std::string& logs) {
      return RegistryProcessSettings{
          .binary = KIVO_REGISTRY_BIN,
          .base_path = store,
          .log_dir = logs,
          .extra_args = {"-enable-auth", "-enable-authorization", "-root-token", kRootToken,
                         "-oidc-provider-url", idp.Issuer(), "-oidc-client-id", "registry",
                         "-ca-cert", root + "/ca.pem", "-store-lock-wait",
                         std::to_string(kStoreLockWait.count()) + "s"}};
    };
    a = std::make_unique<Host>("host A", settings(volume.host_a(), root + "/logs-a"));
    b = std::make_unique<Host>("host B", settings(volume.host_b(), root + "/logs-b"));
    token = key.Sign("RS256", idp.Claims("registry", "ann", {"builders"}));
  }
  ~Cluster() {
    a.reset();
    b.reset();
    std::string left = volume.TearDown();
    if (!left.empty()) std::fprintf(stderr, "file system tear-down: %s\n", left.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string MakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "kivo-cluster-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }

  std::string root;
  SharedFileSystem volume;
  tls_helper::testing::TestCa ca;
  openIdConnect::testing::TestIdp idp;
  platform::jwt::testing::SigningKey key;
  std::unique_ptr<Host> a, b;
  std::string token;
};

// The engine is the parameter; the cluster of the engine whose cases run is
// made by the first of them and taken down after the last.
class ClusterTest : public ::testing::TestWithParam<Engine> {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ != nullptr && cluster_->volume.engine().name != GetParam().name) {
      TearDownTestSuite();
    }
    if (cluster_ == nullptr) cluster_ = new Cluster(GetParam());
    ASSERT_TRUE(cluster_->volume.ok()) << cluster_->volume.error();
    for (Host* host : {cluster_->a.get(), cluster_->b.get()}) {
      ASSERT_TRUE(host->server().Serving(5s)) << host->name() << " is not serving:\n"
                                              << host->server().Output();
    }
  }
  Host& A() { return *cluster_->a; }
  Host& B() { return *cluster_->b; }
  std::string Store() { return cluster_->volume.host_a(); }
  // GET /registry/vm on `host`'s public listener as "ann" (group builders).
  int AsAnn(Host& host) {
    ClientRequest request{.url = host.server().PublicUrl("/registry/vm")};
    request.headers.emplace_back("Authorization", "Bearer " + cluster_->token);
    return HttpTestClient().Send(request).status;
  }
  int SaveGroup(Host& host, const std::string& json) {
    ClientRequest request{.method = "POST",
                          .url = host.server().PublicUrl("/admin/v1/api/permission/group")};
    request.headers.emplace_back("Authorization", "Basic " + RootCredentials());
    request.body = json;
    return HttpTestClient().Send(request).status;
  }
  // Whether the group list through `host` names `group`.
  bool ListsGroup(Host& host, const std::string& group) {
    ClientRequest request{.url = host.server().PublicUrl("/admin/v1/api/permission/group")};
    request.headers.emplace_back("Authorization", "Basic " + RootCredentials());
    auto reply = HttpTestClient().Send(request);
    return reply.status == 200 &&
           reply.body.find("{\"name\":\"" + group + "\",") != std::string::npos;
  }
  static std::string RootCredentials() {
    // base64("root:cluster-root-token")
    return "cm9vdDpjbHVzdGVyLXJvb3QtdG9rZW4=";
  }
  // regtool check on the store: the faults it reported from `faults`.
  std::string CheckFaults(std::initializer_list<const char*> faults) {
    return CheckFaultsOn(Store(), faults);
  }
  std::string CheckFaultsOn(const std::string& store, std::initializer_list<const char*> faults) {
    std::string check = Regtool(store, "check");
    for (const char* fault : faults) {
      if (check.find(fault) != std::string::npos) return check;
    }
    return "";
  }

  static Cluster* cluster_;
};

Cluster* ClusterTest::cluster_ = nullptr;

bool Lists(Host& host, const std::string& target, const std::string& id) {
  auto rows = host.List(target);
  return rows && rows->count(id) == 1;
}

// A push, a second version, a revert, a deletion and group changes through
// host A, each looked at through host B just before (so B has it cached)
// and then until it shows.
TEST_P(ClusterTest, ChangesThroughOneHostShowOnTheOtherWithinASecond) {
  const std::string id = "seen";
  EXPECT_FALSE(Lists(B(), "/registry/vm", id));
  EXPECT_FALSE(Lists(B(), "/registry/v2/vm", id));
  EXPECT_TRUE(B().Versions(id).empty());

  ASSERT_EQ(A().Push(id, "one", {{"seen-1.img", 300 * 1024}}).status, 200);
  EXPECT_SOON(B(), "the pushed template in /registry/vm", Lists(B(), "/registry/vm", id));
  EXPECT_SOON(B(), "the pushed template in /registry/v2/vm", Lists(B(), "/registry/v2/vm", id));
  EXPECT_SOON(B(), "the pushed version in the information", B().Versions(id).size() == 1);
  EXPECT_SOON(B(), "a whole pull of the pushed version", B().PullWhole(id, "one").empty());

  auto size_on = [&](Host& host) {
    return host.List("/registry/v2/vm").value_or(std::map<std::string, std::int64_t>{})[id];
  };
  std::int64_t one_version = size_on(B());
  ASSERT_EQ(A().Push(id, "two", {{"seen-2.img", 700 * 1024}}).status, 200);
  EXPECT_SOON(B(), "the second version in the information", B().Versions(id).size() == 2);
  EXPECT_SOON(B(), "a whole pull of the second version", B().PullWhole(id, "two").empty());
  EXPECT_SOON(B(), "the larger size in /registry/v2/vm",
              size_on(B()) > one_version && size_on(B()) == size_on(A()));

  ASSERT_EQ(A().Call("DELETE", "/registry/revert?id=" + id + "&version=1").status, 200);
  EXPECT_SOON(B(), "the revert in the information", B().Versions(id).size() == 1);
  EXPECT_SOON(B(), "the reverted version gone from pull", B().PullWhole(id, "two") == "absent");
  EXPECT_SOON(B(), "the size after the revert", size_on(B()) == one_version);

  ASSERT_EQ(A().Call("DELETE", "/registry/vm?id=" + id).status, 200);
  EXPECT_SOON(B(), "the deleted template gone from /registry/vm", !Lists(B(), "/registry/vm", id));
  EXPECT_SOON(B(), "the deleted template gone from /registry/v2/vm",
              !Lists(B(), "/registry/v2/vm", id));
  EXPECT_SOON(B(), "the deleted template gone from the information", B().Versions(id).empty());
  EXPECT_SOON(B(), "the deleted template gone from pull", B().PullWhole(id, "one") == "absent");

  // Authorization: a group granted, changed and withdrawn through A.
  EXPECT_EQ(AsAnn(B()), 403);
  ASSERT_EQ(SaveGroup(A(), R"({"name":"builders","permissions":["list_vms"]})"), 200);
  EXPECT_SOON(B(), "a group granting the list", AsAnn(B()) == 200);
  ASSERT_EQ(SaveGroup(A(), R"({"name":"builders","permissions":["pull_vm"]})"), 200);
  EXPECT_SOON(B(), "a group no longer granting the list", AsAnn(B()) == 403);
  ASSERT_EQ(SaveGroup(A(), R"({"name":"builders","permissions":["list_vms"]})"), 200);
  EXPECT_SOON(B(), "the grant again", AsAnn(B()) == 200);
  ClientRequest remove{.method = "DELETE",
                       .url = A().server().PublicUrl("/admin/v1/api/permission/group?id=builders")};
  remove.headers.emplace_back("Authorization", "Basic " + RootCredentials());
  ASSERT_EQ(HttpTestClient().Send(remove).status, 200);
  EXPECT_SOON(B(), "the deleted group's grant gone", AsAnn(B()) == 403);

  // Groups named like the store's bookkeeping are groups on both hosts.
  for (const std::string name : {".changes", ".lock", ".hidden"}) {
    EXPECT_FALSE(ListsGroup(B(), name)) << name;
    ASSERT_EQ(SaveGroup(A(), R"({"name":")" + name + R"(","permissions":["pull_vm"]})"), 200);
    EXPECT_SOON(B(), "the group " + name + " in the list", ListsGroup(B(), name));
  }
}

// Both hosts push the same template at the same moment, round after round:
// every push is refused as in progress or answered 200, at least one per
// round succeeds, and the versions are numbered without gaps and whole.
TEST_P(ClusterTest, ConcurrentPushesOfOneTemplateThroughBothHosts) {
  const std::string id = "race";
  std::vector<std::string> stored;
  int both = 0;
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ready{0};
    ClientResponse reply[2];
    std::string tag[2];
    std::vector<std::thread> pushers;
    for (int h = 0; h < 2; ++h) {
      tag[h] = "r" + std::to_string(round) + (h == 0 ? "a" : "b");
      pushers.emplace_back([&, h] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        reply[h] = (h == 0 ? A() : B()).Push(id, tag[h], {{id + "-" + tag[h] + ".img", 4 << 20}});
      });
    }
    for (auto& t : pushers) t.join();
    for (int h = 0; h < 2; ++h) {
      EXPECT_TRUE(reply[h].status == 200 || RefusedAsInProgress(reply[h]))
          << "round " << round << ": " << reply[h].status << " " << reply[h].body;
      if (reply[h].status == 200) stored.push_back(tag[h]);
    }
    EXPECT_TRUE(reply[0].status == 200 || reply[1].status == 200)
        << "round " << round << ": no push stored";
    both += reply[0].status == 200 && reply[1].status == 200;
  }
  for (Host* host : {&A(), &B()}) {
    auto versions = host->Versions(id);
    ASSERT_EQ(versions.size(), stored.size()) << host->name();
    for (std::size_t n = 0; n < versions.size(); ++n) {
      EXPECT_EQ(versions[n].first, static_cast<std::int64_t>(n)) << host->name() << ": a gap";
    }
    for (const auto& t : stored) EXPECT_EQ(host->PullWhole(id, t), "") << t;
  }
  std::printf("%zu versions stored in 5 rounds (%d rounds with two)\n", stored.size(), both);
  EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch", "stale upload"}), "");
}

// Both hosts push a template of their own at the same moment, each listing
// one image the store does not hold yet, round after round: one push
// receives the image, the other waits for it and finds it stored (or
// receives it itself). Both are answered 200, both pull whole, and no partial
// body is left behind under the image's temporary name.
TEST_P(ClusterTest, ConcurrentPushesOfOneNewImageThroughBothHosts) {
  for (int round = 0; round < 5; ++round) {
    const std::string r = std::to_string(round);
    const std::string image = "qshared-" + r + ".img";
    std::atomic<int> ready{0};
    ClientResponse reply[2];
    std::vector<std::thread> pushers;
    for (int h = 0; h < 2; ++h) {
      pushers.emplace_back([&, h] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        reply[h] = (h == 0 ? A() : B())
                       .Push(std::string(h == 0 ? "qa" : "qb") + r, "v", {{image, 4 << 20}});
      });
    }
    for (auto& t : pushers) t.join();
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(reply[h].status, 200)
          << "round " << r << ", host " << (h == 0 ? "A" : "B") << ": " << reply[h].body;
    }
    for (Host* host : {&A(), &B()}) {
      EXPECT_EQ(host->PullWhole("qa" + r, "v"), "") << host->name() << ", round " << r;
      EXPECT_EQ(host->PullWhole("qb" + r, "v"), "") << host->name() << ", round " << r;
    }
  }
  EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch", "leftover temporary file",
                         "stale upload"}),
            "");
}

// A template deleted through A takes its image along; B, which has just
// served that image, at once gets a push that lists it with its body. A 200
// must mean the image is stored, whole, seen from both hosts: with the
// volume's profile, and with its client caches on as where an operator forgot
// the profile.
TEST_P(ClusterTest, ImageDeletedThroughOneHostAndPushedAgainThroughTheOther) {
  std::vector<bool> cache_settings{false};
  if (GetParam().has_cache_profile) cache_settings.push_back(true);
  for (bool caches : cache_settings) {
    SCOPED_TRACE(caches ? "client caches on" : "client caches off");
    if (caches) ASSERT_EQ(cluster_->volume.SetClientCaches(true), "");
    int stored = 0;
    for (int round = 0; round < 4; ++round) {
      const std::string r = std::to_string(round) + (caches ? "c" : "");
      const std::string image = "shared-" + r + ".img";
      ASSERT_EQ(A().Push("gone" + r, "v", {{image, 512 * 1024}}).status, 200);
      ASSERT_EQ(B().PullWhole("gone" + r, "v"), "") << "round " << r;
      ASSERT_EQ(A().Call("DELETE", "/registry/vm?id=gone" + r).status, 200);
      auto reply = B().Push("again" + r, "v", {{image, 512 * 1024}});
      EXPECT_TRUE(reply.status == 200 || reply.status == 500)
          << "round " << r << ": " << reply.status << " " << reply.body;
      if (reply.status != 200) continue;
      ++stored;
      for (Host* host : {&A(), &B()}) {
        EXPECT_EQ(host->PullWhole("again" + r, "v"), "") << host->name() << ", round " << r;
      }
    }
    std::printf("client caches %s: %d of 4 pushes stored\n", caches ? "on" : "off", stored);
    EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch"}), "");
  }
  if (GetParam().has_cache_profile) ASSERT_EQ(cluster_->volume.SetClientCaches(false), "");
}

// Mixed pushes, pulls, reverts and deletions through both hosts for a
// bounded time: no download is ever corrupt, and the store is consistent
// afterwards (once gc has taken the files failed pushes left behind).
TEST_P(ClusterTest, MixedTrafficThroughBothHostsKeepsTheStoreConsistent) {
  const std::vector<std::string> ids = {"m0", "m1", "m2"};
  const auto deadline = Clock::now() + 20s;
  std::atomic<int> pushes{0}, pulls{0}, reverts{0}, deletes{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(c);
      std::vector<std::string> tags;
      for (int k = 0; Clock::now() < deadline; ++k) {
        // Each client alternates hosts, so reads often follow another
        // host's write.
        Host& host = (c + k) % 2 ? A() : B();
        const std::string& id = ids[random() % ids.size()];
        int what = random() % 10;
        if (what < 4) {
          std::string tag = "c" + std::to_string(c) + "k" + std::to_string(k);
          std::vector<Image> images{{"base.img", 256 * 1024},
                                    {id + "-" + tag + ".img", (16 + random() % 256) * 1024}};
          if (host.Push(id, tag, images).status == 200) {
            ++pushes;
            tags.push_back(id + "/" + tag);
          }
        } else if (what < 8 && !tags.empty()) {
          std::string chosen = tags[random() % tags.size()];
          std::string pulled = host.PullWhole(chosen.substr(0, 2), chosen.substr(3));
          if (pulled.empty()) {
            ++pulls;
          } else if (pulled != "absent") {
            std::lock_guard guard(failures_lock);
            failures.push_back(host.name() + ": " + pulled);
          }
        } else if (what < 9) {
          if (host.Call("DELETE", "/registry/revert?id=" + id).status == 200) ++reverts;
        } else if (random() % 4 == 0) {
          if (host.Call("DELETE", "/registry/vm?id=" + id).status == 200) ++deletes;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  std::printf("%d pushes, %d whole pulls, %d reverts, %d deletions\n", pushes.load(), pulls.load(),
              reverts.load(), deletes.load());
  EXPECT_GT(pushes.load(), 0);
  EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch", "unreadable", "stale upload",
                         "leftover temporary file"}),
            "");
  std::string gc = Regtool(Store(), "gc", "y");
  std::string after = Regtool(Store(), "check");
  EXPECT_NE(after.find("store is consistent"), std::string::npos) << gc << after;
}

// Host A's server dies (SIGKILL) in the middle of a push. Host B refuses the
// template's next push while the upload could still be alive, then takes
// the upload over and commits it as the template's first version.
TEST_P(ClusterTest, UploadOfAKilledHostIsTakenOverByTheOther) {
  const std::string id = "taken";
  std::atomic<std::int64_t> sent{0};
  std::thread push([&] {
    // 64 MiB at about 16 MiB/s: still running when the server dies.
    int status = A().Push(id, "lost", {{"lost.img", 64 << 20}},
                          [&] {
                            if ((sent += 64 * 1024) % (1 << 20) == 0)
                              std::this_thread::sleep_for(60ms);
                          })
                     .status;
    EXPECT_NE(status, 200) << "the push outlived its server";
  });
  auto started = Within(20s, [&] { return sent.load() >= (8 << 20); });
  ASSERT_TRUE(started.has_value()) << "the push did not get going";
  A().server().Kill(SIGKILL);
  push.join();

  std::vector<ClientResponse> replies;
  auto killed = Clock::now();
  auto took = Within(60s, [&] {
    replies.push_back(B().Push(id, "kept", {{"kept.img", 1 << 20}}));
    if (replies.back().status != 200) std::this_thread::sleep_for(500ms);
    return replies.back().status == 200;
  });
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count();
  ASSERT_TRUE(took.has_value()) << "host B never took the upload over";
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    EXPECT_TRUE(RefusedAsInProgress(replies[i]))
        << "refusal " << i << ": " << replies[i].status << " " << replies[i].body;
  }
  std::printf("taken over after %lld s, %zu refusals\n", static_cast<long long>(waited),
              replies.size() - 1);
  auto versions = B().Versions(id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0], (std::pair<std::int64_t, std::string>{0, "kept"}));
  EXPECT_EQ(B().PullWhole(id, "kept"), "");
  ASSERT_TRUE(A().Start()) << A().server().Output();
  EXPECT_EQ(A().PullWhole(id, "kept"), "");
  EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch", "stale upload"}), "");
}

// The digests one host records are the ones the other names: B's HEAD and
// GET carry the digest of what A received (equal to the content's own hash),
// B's push check refuses a statement of other content for the name A
// stored, and regtool check --verify on the volume finds every file whole
// and every file with its digest.
TEST_P(ClusterTest, DigestsWrittenThroughOneHostAreReadThroughTheOther) {
  const std::string id = "digests", image = "digests-disk.img";
  const std::size_t size = 3 << 20;
  ASSERT_EQ(A().Push(id, "d1", {{image, size}}).status, 200);
  const std::string expected = platform::digest::Sha256Of(Content(image, size)).ReprDigest();
  const std::string url = "/download/images_dir/" + image;
  EXPECT_SOON(B(), "the image's digest",
              B().Call("HEAD", url).headers.Get("Repr-Digest") == expected);
  auto whole = B().Call("GET", url);
  EXPECT_EQ(whole.headers.Get("Repr-Digest"), expected);
  EXPECT_EQ(platform::digest::Sha256Of(whole.body).ReprDigest(), expected);
  EXPECT_EQ(
      B().Call("HEAD", "/download/vm_dir/" + id + "/0/" + id + ".yaml").headers.Get("Repr-Digest"),
      platform::digest::Sha256Of("name: " + id + "\n").ReprDigest());

  const std::string boundary = "kivo-digest-check";
  ClientRequest check{.method = "POST",
                      .url = B().server().InternalUrl("/registry/vm/head?id=" + id)};
  check.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  check.body = "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"" + image +
               "\"\r\nRepr-Digest: " + platform::digest::Sha256Of("other").ReprDigest() +
               "\r\n\r\n\r\n--" + boundary + "--\r\n";
  auto refused = HttpTestClient().Send(check);
  EXPECT_EQ(refused.status, 409) << refused.body;

  std::string verified = Regtool(Store(), "check --verify");
  EXPECT_EQ(verified.find("digest mismatch: "), std::string::npos) << verified;
  EXPECT_EQ(verified.find("no digest: "), std::string::npos) << verified;
  EXPECT_NE(verified.find("verified "), std::string::npos) << verified;
  EXPECT_EQ(A().Call("DELETE", "/registry/vm?id=" + id).status, 200);
}

// A whole host lost: host A's file-system client dies (SIGKILL, as when the
// host loses its power) while A's server is in the middle of a push and the
// store lock is held on host A (by a process holding flock on it through
// A's mount, standing for A's server at the moments it holds it: starting
// an upload, committing, deleting). The locks stay with the file system until it gives the client
// up (the engine's release timeout). Meanwhile host B serves reads, and its
// pushes are refused with a clear 503 after the server's own wait for the
// lock, never hang; once the file system releases A's locks B's pushes
// succeed again, A's abandoned upload is taken over, and the store is clean.
TEST_P(ClusterTest, AWholeHostLostWhileItHoldsTheStoreLock) {
  SharedFileSystem& volume = cluster_->volume;
  const auto release = volume.ReleaseTimeout();
  ASSERT_GT(release.count(), 0) << "the engine's script names no release timeout";
  ASSERT_EQ(B().Push("kept", "v", {{"kept.img", 256 * 1024}}).status, 200);

  std::atomic<std::int64_t> sent{0};
  std::thread push([&] {
    int status = A().Push("orphan", "lost", {{"orphan.img", 64 << 20}},
                          [&] {
                            if ((sent += 64 * 1024) % (1 << 20) == 0)
                              std::this_thread::sleep_for(60ms);
                          })
                     .status;
    EXPECT_NE(status, 200) << "the push outlived its host";
  });
  pid_t holder = -1;
  // Whichever assertion ends the test: A's server and the lock holder go and
  // the push ends, so the volume's teardown still runs.
  struct EndAtExit {
    std::function<void()> end;
    ~EndAtExit() { end(); }
  } end_at_exit{[&] {
    if (!push.joinable()) return;
    A().server().Kill(SIGKILL);
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    push.join();
  }};
  ASSERT_TRUE(Within(20s, [&] { return sent.load() >= (8 << 20); }).has_value())
      << "the push did not get going";
  const std::string lock_file = std::string("/") + storage_driver::kStoreLockFile;
  // One process holding the lock on its own descriptor (flock(1) locks the
  // shell's descriptor and ends), so a SIGKILL leaves nothing behind.
  holder = platform::testing::Spawn(
      {.argv = {"/bin/bash", "-c",
                "exec 7<>'" + volume.host_a() + lock_file + "' && flock 7 && exec sleep 600"}});
  ASSERT_GT(holder, 0);
  auto held_on_b = [&] {
    std::string probe = "flock -n '" + volume.host_b() + lock_file + "' true";
    return std::system(probe.c_str()) != 0;
  };
  ASSERT_TRUE(Within(10s, held_on_b).has_value()) << "the lock holder on host A did not start";

  // The client first: the server's and the holder's descriptors then close
  // without reaching the file system, as on a host without power.
  ASSERT_EQ(volume.KillClient(SharedFileSystem::Host::kA), "");
  const auto lost = Clock::now();
  A().server().Kill(SIGKILL);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  push.join();

  auto seconds = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
  };
  std::optional<Clock::duration> resumed;
  Clock::duration longest_push{}, longest_read{};
  int refusals = 0;
  for (int k = 0; !resumed && Clock::now() - lost < release + 60s; ++k) {
    auto started = Clock::now();
    EXPECT_EQ(B().PullWhole("kept", "v"), "")
        << "a read through host B, " << seconds(started - lost) << " s after the loss";
    longest_read = std::max(longest_read, Clock::now() - started);
    started = Clock::now();
    const std::string id = "after" + std::to_string(k);
    auto reply = B().Push(id, "v", {{id + ".img", 256 * 1024}}, nullptr, 300s);
    longest_push = std::max(longest_push, Clock::now() - started);
    if (reply.status == 200) {
      resumed = Clock::now() - lost;
    } else {
      ++refusals;
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_NE(reply.body.find("store lock"), std::string::npos) << reply.body;
    }
  }
  std::printf(
      "%s: B's pushes resumed %.1f s after the loss (release timeout %lld s), %d refusals, "
      "longest push %.1f s, longest read %.1f s\n",
      GetParam().name.c_str(), resumed ? seconds(*resumed) : -1.0,
      static_cast<long long>(release.count()), refusals, seconds(longest_push),
      seconds(longest_read));
  ASSERT_TRUE(resumed.has_value()) << "host B's pushes never resumed";
  EXPECT_LE(*resumed, release + 10s) << "B's pushes resumed long after the file system's timeout";
  // Each refusal came after the server's own wait; a file system that holds
  // an operation (CephFS revoking a lost client's capabilities) may add its
  // own timeout once.
  EXPECT_LE(longest_push, kStoreLockWait + release + 10s);

  // A's template: its upload is taken over once its heartbeat is stale, with
  // the image A was receiving sent again.
  std::optional<ClientResponse> taken;
  ASSERT_TRUE(Within(60s,
                     [&] {
                       auto reply = B().Push("orphan", "kept", {{"orphan.img", 1 << 20}});
                       if (reply.status == 200) taken = reply;
                       if (!taken) std::this_thread::sleep_for(500ms);
                       return taken.has_value();
                     })
                  .has_value())
      << "host B never took A's upload over";
  EXPECT_EQ(B().PullWhole("orphan", "kept"), "");

  // Host A back, with a fresh client and server.
  ASSERT_EQ(volume.Remount(SharedFileSystem::Host::kA), "");
  ASSERT_TRUE(A().Start()) << A().server().Output();
  EXPECT_EQ(A().PullWhole("orphan", "kept"), "");
  EXPECT_EQ(A().PullWhole("kept", "v"), "");
  EXPECT_EQ(CheckFaults({"missing shared file", "size mismatch", "stale upload",
                         "leftover temporary file", "unfinished removal"}),
            "");
}

INSTANTIATE_TEST_SUITE_P(GlusterFS, ClusterTest, ::testing::Values(kGlusterFs),
                         [](const auto&) { return std::string("on"); });
INSTANTIATE_TEST_SUITE_P(CephFS, ClusterTest, ::testing::Values(kCephFs),
                         [](const auto&) { return std::string("on"); });

}  // namespace
}  // namespace cluster
