// The registry API on a real server over loopback: the push protocol through
// libcurl multipart uploads, downloads with ranges, concurrency between
// pushes, checks and reverts, cut connections and path-traversal attempts.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/middleware/middleware.h"
#include "platform/digest/sha256.h"
#include "platform/http/server.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/router/router.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/push_limit.h"
#include "registry/http_interface/testing_store.h"

namespace http_interface {
namespace {

using namespace std::chrono_literals;
using namespace http_interface::testing;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
using platform::http::testing::RawConnection;

// Waits (bounded) until `done` holds.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping. The limit is looked at between calls, which means a slow `done` can overrun it. The
  // steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds streamed upload parts back until opened.
class Gate {
 public:
  void Open() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, miss the notification
      // and then sleep. The gate has no way to shut again: parts that arrive later pass at once.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the gate stayed shut past the limit.
  bool Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before anyone waits. The 20 seconds stay below the
    // 30-second transfer timeout in PostForm, so a forgotten gate ends as an aborted read rather
    // than as a timeout.
    return cv_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One part of a form. Members are in the order the tests' brace lists use, so a part with its own
// headers but no gate has to spell out nullptr for the gate.
struct MimePart {
  std::string name;
  std::string filename;
  std::string content;
  Gate* gate = nullptr;                   // with a gate: content is sent only once the gate opens
  std::vector<std::string> headers = {};  // the part's own header lines
};

struct PushReply {
  // Stays 0 when the transfer itself failed; `error` then holds libcurl's text. An HTTP error
  // status is still a completed transfer and leaves `error` empty.
  long status = 0;
  std::string body;
  std::string error;
};

// Read position of one gated part. It points into the caller's part list, which therefore has to
// outlive the transfer.
struct GatedSource {
  const MimePart* part;
  std::size_t sent = 0;
  bool waited = false;
};

// The read callback libcurl calls for a gated part. The first call blocks the transferring thread
// until the gate opens, so gated pushes are run through std::async. Later calls copy what fits:
// "name: race\n" gives 11 bytes, then 0, which libcurl takes as the end of the part.
std::size_t ReadGated(char* buffer, std::size_t size, std::size_t nitems, void* arg) {
  auto* source = static_cast<GatedSource*>(arg);
  if (!source->waited) {
    source->waited = true;
    if (!source->part->gate->Wait()) return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(size * nitems, source->part->content.size() - source->sent);
  std::memcpy(buffer, source->part->content.data() + source->sent, n);
  source->sent += n;
  return n;
}

std::size_t Collect(char* data, std::size_t size, std::size_t nitems, void* arg) {
  static_cast<std::string*>(arg)->append(data, size * nitems);
  // libcurl treats any count other than the one it offered as a write error and fails the
  // transfer.
  return size * nitems;
}

// POSTs a multipart form with curl_mime, as a build node does.
PushReply PostForm(int port, const std::string& target, const std::vector<MimePart>& parts) {
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  // libcurl keeps a raw pointer to each source. Holding them through unique_ptr keeps those
  // addresses valid when the vector grows, and they live until after the transfer.
  std::vector<std::unique_ptr<GatedSource>> sources;
  for (const auto& part : parts) {
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, part.name.c_str());
    if (!part.filename.empty()) curl_mime_filename(field, part.filename.c_str());
    curl_slist* headers = nullptr;
    for (const auto& line : part.headers) headers = curl_slist_append(headers, line.c_str());
    // The 1 hands the header list over to the part, so it is freed with the mime structure and
    // must not be freed here.
    if (headers != nullptr) curl_mime_headers(field, headers, 1);
    if (part.gate) {
      sources.push_back(std::make_unique<GatedSource>(GatedSource{&part}));
      // A size of -1 means the length is unknown, so the request cannot announce a Content-Length
      // and the body goes out in chunks.
      curl_mime_data_cb(field, -1, ReadGated, nullptr, nullptr, sources.back().get());
    } else {
      // The data is copied, and the explicit size lets content with NUL bytes through whole.
      curl_mime_data(field, part.content.data(), part.content.size());
    }
  }
  PushReply reply;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
  }
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return reply;
}

std::string Message(const std::string& body) {
  // A body that is not JSON, or has no "message", makes this throw, which fails the calling test.
  auto parsed = boost::json::parse(body);
  return std::string(parsed.at("message").as_string());
}

class IntegrationTest : public ::testing::Test {
 protected:
  // The server takes its handler from the router while that is still empty. Routes and middleware
  // are added before Listen and before the serving thread starts, so no request can meet a
  // half-filled router. Port 0 lets the system pick a free port, which is read back afterwards.
  IntegrationTest() : server_(router_.AsHandler()) {
    RegistryServer registry;
    registry.RegisterRoutes(router_);
    registry.RegisterRoutesV2(router_);
    router_.Use(middleware::JsonHeader);
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    port_ = server_.Port();
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~IntegrationTest() override {
    // Close makes Serve return so the join can finish. Both must happen in the destructor body:
    // destroying a thread that is still joinable ends the process, and the members the server uses
    // are destroyed right after.
    server_.Close();
    serving_.join();
  }

  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  ClientResponse Send(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestClient client;
    return client.Send(ClientRequest{.method = method, .url = Url(target), .headers = headers});
  }
  PushReply Push(const std::string& target, const std::vector<MimePart>& parts) {
    return PostForm(port_, target, parts);
  }

  // Declaration order matters here. The store is built first and destroyed last, and the router
  // exists before the server that takes its handler and outlasts it.
  TempStore store_;
  platform::router::Router router_;
  platform::http::Server server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(IntegrationTest, PushProtocolPullAndDownloadEndToEnd) {
  const std::string disk(100000, 'd');
  // The push check sends names with empty content: what counts is which files the registry already
  // holds. The same list is sent again after the push to see the answers change.
  std::vector<MimePart> check = {
      {"tag", "tag", "v1"}, {"image_files", "disk.img", ""}, {"state_files", "mem.vmss", ""}};
  PushReply checked = Push("/registry/vm/head?id=abc", check);
  ASSERT_EQ(checked.status, 200) << checked.error << checked.body;
  EXPECT_EQ(checked.body, R"({"status":"OK","body":{"images":{"disk.img":false},"state_files":)"
                          R"({"mem.vmss":false}},"message":""})"
                          "\n");

  PushReply pushed =
      Push("/registry/vm?id=abc&tag=v1", {{"vm_files", "abc.yaml", "name: abc\ncpu: {cores: 2}\n"},
                                          {"image_files", "disk.img", disk},
                                          {"state_files", "mem.vmss", "memory"}});
  ASSERT_EQ(pushed.status, 200) << pushed.error << pushed.body;
  EXPECT_EQ(Push("/registry/vm/head?id=abc", check).status, 400);  // the tag is taken now
  // Without the tag part the check is no longer refused for the taken tag, and it can report the
  // image as held.
  check.erase(check.begin());
  EXPECT_NE(Push("/registry/vm/head?id=abc", check).body.find("\"disk.img\":true"),
            std::string::npos);

  EXPECT_EQ(Send("GET", "/registry/vm").body,
            R"({"status":"OK","body":[{"abc":"abc"}],"message":""})"
            "\n");
  auto v2 = boost::json::parse(Send("GET", "/registry/v2/vm").body);
  EXPECT_EQ(v2.at("body").at(0).at("name"), "abc");
  EXPECT_EQ(boost::json::parse(Send("GET", "/registry/vm?id=abc").body)
                .at("body")
                .at("versions")
                .as_array()
                .size(),
            1u);
  auto config = boost::json::parse(Send("GET", "/registry/vm/info?id=abc&tag=v1").body);
  EXPECT_EQ(config.at("body").at("cpu").at("cores"), 2);

  ClientResponse pull = Send("GET", "/registry/pull?id=abc&tag_name=v1");
  ASSERT_EQ(pull.status, 200) << pull.body;
  auto version = boost::json::parse(pull.body).at("body");
  // The paths from the pull reply are requested just as they came, the way a node would use them.
  // The 0 in the configuration path is the number of the template's first version.
  std::string config_url(version.at("config_file").as_string());
  std::string image_url(version.at("images").at("disk.img").as_string());
  EXPECT_EQ(config_url, "/download/vm_dir/abc/0/abc.yaml");
  EXPECT_EQ(Send("GET", config_url).body, "name: abc\ncpu: {cores: 2}\n");
  ClientResponse image = Send("GET", image_url);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, disk);
  EXPECT_EQ(image.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(image.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(image.headers.Has("Last-Modified"));
  EXPECT_FALSE(image.headers.Has("ETag"));

  // A second push naming disk.img with no content is accepted because the image is already held.
  // It carries no tag, so the version is known by its number, 1, alone.
  EXPECT_EQ(Push("/registry/vm?id=abc",
                 {{"vm_files", "abc.yaml", "name: abc\n"}, {"image_files", "disk.img", ""}})
                .status,
            200);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0", "1"}));
  // A revert without tag or version removes the newest version: 0 and 1 become 0. Deleting the
  // template afterwards also removes disk.img, which no other template uses.
  EXPECT_EQ(Send("DELETE", "/registry/revert?id=abc").status, 200);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Send("DELETE", "/registry/vm?id=abc").status, 200);
  EXPECT_EQ(Send("GET", "/registry/vm").body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
  EXPECT_FALSE(std::filesystem::exists(store_.image("disk.img")));
}

// A download names the digest recorded at push time, for a whole file and a
// range alike, so a node can tell a damaged or replaced file from the one it
// began with; parts that state their files' digests are held to them.
TEST_F(IntegrationTest, DigestsFromPushToDownload) {
  using platform::digest::Sha256Of;
  // Both contents are 100000 bytes long, so size cannot tell them apart; the digest has to.
  const std::string first(100000, '1'), second(100000, '2');
  auto stating = [](const std::string& content) {
    return std::vector<std::string>{"Repr-Digest: " + Sha256Of(content).ReprDigest()};
  };
  const std::string image_url = "/download/images_dir/disk.img";
  ASSERT_EQ(
      Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"},
                                   {"image_files", "disk.img", first, nullptr, stating(first)}})
          .status,
      200);
  // The digest is that of the whole file in all three replies. For the range, 0-49999 is the first
  // 50000 bytes, yet the header still describes the full 100000.
  for (const auto& [method, range] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", ""}, {"GET", ""}, {"GET", "bytes=0-49999"}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    auto reply = Send(method, image_url, headers);
    EXPECT_EQ(reply.headers.Get("Repr-Digest"), Sha256Of(first).ReprDigest()) << method << range;
    EXPECT_FALSE(reply.headers.Has("Last-Modified"));
    EXPECT_FALSE(reply.headers.Has("ETag"));
  }
  // The configuration part stated no digest at push time, and one was recorded for it all the
  // same.
  EXPECT_EQ(Send("HEAD", "/download/vm_dir/abc/0/abc.yaml").headers.Get("Repr-Digest"),
            Sha256Of("name: abc\n").ReprDigest());

  // The held image with other content: refused by the check and the push.
  PushReply checked =
      Push("/registry/vm/head?id=abc", {{"image_files", "disk.img", "", nullptr, stating(second)}});
  EXPECT_EQ(checked.status, 409);
  EXPECT_EQ(Message(checked.body), "disk.img is stored with other content");
  // An empty part for a held image is normally accepted, as the end-to-end test shows. Here the
  // stated digest differs from the recorded one, so it is a conflict and not a reuse.
  PushReply held =
      Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"},
                                   {"image_files", "disk.img", "", nullptr, stating(second)}});
  EXPECT_EQ(held.status, 409);
  // A body that is not what its part states: refused, nothing committed.
  PushReply mismatch =
      Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"},
                                   {"image_files", "new.img", "NEW", nullptr, stating("OTHER")}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(Message(mismatch.body), "content of new.img does not match its Repr-Digest");
  EXPECT_FALSE(std::filesystem::exists(store_.image("new.img")));
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));

  // A node that fetched the first half, then resumes after the name came back
  // with other content, sees the change in the header.
  auto head_half = Send("GET", image_url, {{"Range", "bytes=0-49999"}});
  ASSERT_EQ(head_half.status, 206);
  // Deleting the template frees the name disk.img. Without this the held first content would still
  // be there when the second is pushed.
  ASSERT_EQ(Send("DELETE", "/registry/vm?id=abc").status, 200);
  ASSERT_EQ(Push("/registry/vm?id=abc",
                 {{"vm_files", "abc.yaml", "name: abc\n"}, {"image_files", "disk.img", second}})
                .status,
            200);
  auto tail_half = Send("GET", image_url, {{"Range", "bytes=50000-"}});
  ASSERT_EQ(tail_half.status, 206);
  EXPECT_NE(tail_half.headers.Get("Repr-Digest"), head_half.headers.Get("Repr-Digest"));
  // The joined halves are 50000 bytes of '1' followed by 50000 of '2'. Their hash does not match
  // the header, which is how a node notices that its two ranges come from different files.
  EXPECT_NE(Sha256Of(head_half.body + tail_half.body).ReprDigest(),
            tail_half.headers.Get("Repr-Digest"));

  // A byte flipped on disk is served as it is, with the recorded digest:
  // the node's own hash of what it received differs from the header.
  {
    // Opening for both reading and writing keeps the existing content; writing alone would
    // truncate the file. One '2' at offset 4096 becomes 'X' and the length stays the same. The
    // inner block closes the stream, so the byte is on file before the next request.
    std::fstream disk(store_.image("disk.img"), std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(4096);
    disk.put('X');
  }
  auto damaged = Send("GET", image_url);
  EXPECT_EQ(damaged.status, 200);
  EXPECT_EQ(damaged.headers.Get("Repr-Digest"), Sha256Of(second).ReprDigest());
  EXPECT_NE(Sha256Of(damaged.body).ReprDigest(), damaged.headers.Get("Repr-Digest"));

  // A file of an older store (no record) is served without the header.
  store_.AddVersion("old", 0, "", {"old.img"});
  EXPECT_FALSE(Send("HEAD", "/download/images_dir/old.img").headers.Has("Repr-Digest"));
}

TEST_F(IntegrationTest, EndpointErrorsOverHttp) {
  store_.AddVersion("abc", 0, "");
  SetVersion("9.9.9-x");
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/registry/status", 200, ""},
      {"GET", "/registry/apiVersion", 200, ""},
      {"GET", "/registry/disk", 200, ""},
      {"GET", "/registry/vm?x=1", 400, "must specify vm id in push request"},
      {"GET", "/registry/vm?id=nope", 404, ""},
      {"GET", "/registry/vm/info?id=abc&version=x", 400, "parsing \"x\": invalid syntax"},
      {"GET", "/registry/pull?id=nope", 404, "there are no versions for vm nope"},
      {"DELETE", "/registry/vm?id=nope", 500, "vm nope not found"},
      {"DELETE", "/registry/revert?id=nope", 404, "no such vm nope"},
      {"DELETE", "/registry/revert?id=abc&version=3", 400,
       "Did not find any versions with version number 3 for VM abc"},
      {"POST", "/registry/vm", 400, "must specify vm id in push request"},
      {"POST", "/registry/vm/head", 400, "must specify vm id in push request"},
      {"GET", "/download/images_dir/nothere", 404, ""},
  };
  // None of these requests changes the store, since each DELETE among them fails, so the cases do
  // not depend on one another. An empty message means that just the status is compared.
  for (const auto& c : cases) {
    ClientResponse reply = Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (!c.message.empty()) EXPECT_EQ(Message(reply.body), c.message) << c.target;
  }
  // A known path with a method it has no route for gives 405, while a trailing slash makes it a
  // different path: it is answered with a plain 404 and not redirected.
  EXPECT_EQ(Send("PUT", "/registry/vm").status, 405);
  EXPECT_EQ(Send("GET", "/registry/vm/").body, "404 page not found\n");
  EXPECT_NE(Send("GET", "/registry/status").body.find("\"version\":\"9.9.9-x\""),
            std::string::npos);
  ClientResponse index = Send("GET", "/");
  EXPECT_EQ(index.status, 200);
  // The router applies the JSON content type through its middleware; the index page has to replace
  // it with its own.
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html");
}

TEST_F(IntegrationTest, RangedDownloads) {
  // Sixteen bytes, so the last offset is 15. The suffix range -3 starts at 16 - 3 = 13 and gives
  // "def"; 10- runs to 15 and gives six bytes; 100- starts past the end and is answered with 416
  // and the bare size.
  WriteFile(store_.image("img1"), "0123456789abcdef");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;  // empty: checked separately
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/16", "0123456789"},
      {"bytes=-3", 206, "bytes 13-15/16", "def"},
      {"bytes=10-", 206, "bytes 10-15/16", "abcdef"},
      {"bytes=100-", 416, "bytes */16", ""},
  };
  for (const auto& c : cases) {
    ClientResponse reply = Send("GET", "/download/images_dir/img1", {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.headers.Get("Content-Range"), c.content_range) << c.range;
    if (!c.body.empty()) EXPECT_EQ(reply.body, c.body) << c.range;
  }
  ClientResponse several = Send("GET", "/download/images_dir/img1", {{"Range", "bytes=0-1,14-15"}});
  EXPECT_EQ(several.status, 206);
  // Only the start is compared, because the part boundary follows in the same header value.
  EXPECT_EQ(several.headers.Get("Content-Type").rfind("multipart/byteranges", 0), 0u);
  EXPECT_NE(several.body.find("Content-Range: bytes 14-15/16"), std::string::npos);

  ClientResponse head = Send("HEAD", "/download/images_dir/img1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "16");
  EXPECT_EQ(head.body, "");
}

TEST_F(IntegrationTest, FileRemovedDuringDownloadStillCompletes) {
  const std::string big(4 << 20, 'x');
  WriteFile(store_.image("big.img"), big);
  std::size_t received = 0;
  bool removed = false;
  HttpTestClient client;
  ClientRequest request{.url = Url("/download/images_dir/big.img")};
  request.on_body = [&](std::string_view piece) {
    // The file is unlinked when the first piece arrives. The system keeps an unlinked file's data
    // until the last descriptor on it closes, so a handler that holds the file open can send all 4
    // MiB; one that opened it again by name would fail.
    if (!removed) removed = std::filesystem::remove(store_.image("big.img"));
    received += piece.size();
    return true;
  };
  ClientResponse reply = client.Send(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(removed);
  EXPECT_EQ(received, big.size());
}

TEST_F(IntegrationTest, NoDownloadReachesOutsideTheStoreDirectories) {
  // The two secrets lie where an escape would land: one above the store's base directory, one
  // inside the base but in a directory that downloads do not serve.
  WriteFile(store_.root() / "secret.txt", "TOPSECRET");
  WriteFile(store_.base() / "groups" / "secret.txt", "TOPSECRET");
  WriteFile(store_.image("ok.img"), "fine");
  const char* attempts[] = {
      "/download/../secret.txt",
      "/download/images_dir/../../secret.txt",
      "/download/images_dir/../groups/secret.txt",
      "/download/images_dir/%2e%2e/%2e%2e/secret.txt",
      "/download/images_dir/%2E%2E/groups/secret.txt",
      "/download/images_dir%2f..%2f..%2fsecret.txt",
      "/download/images_dir/..%2f..%2fsecret.txt",
      "/download/images_dir//../../secret.txt",
      "/download//images_dir/../../secret.txt",
      "/download/%2e%2e/secret.txt",
      "/download/groups/secret.txt",
      "/download/xvm_dir/../groups/secret.txt",
      "/download/vm_dir/../../secret.txt",
      "/download/images_dir/%00/../../secret.txt",
      "/download/images_dir/./../groups/secret.txt",
      "/download/images_dir\\..\\..\\secret.txt",
      "/download/.registry_lock",
      "/download/etc/passwd",
      "/download//etc/passwd",
  };
  for (const char* target : attempts) {
    // The request is written by hand so that the target reaches the server byte for byte. URL
    // clients such as libcurl resolve dot segments before sending, which would hide most of these
    // attempts.
    std::string reply = platform::http::testing::RawExchange(
        port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_FALSE(reply.empty()) << target;
    EXPECT_EQ(reply.find("TOPSECRET"), std::string::npos) << target << "\n" << reply;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    std::string status = reply.substr(9, 3);
    EXPECT_TRUE(status == "404" || status == "301" || status == "400") << target << "\n" << reply;
    if (status != "301") continue;
    // Following the redirect must not reach the file either.
    std::size_t at = reply.find("Location: ");
    ASSERT_NE(at, std::string::npos) << reply;
    // "Location: " has ten characters. With it at offset 50 and the line ending at 80, the value
    // starts at 60 and is 80 - 50 - 10 = 20 characters long.
    std::string location = reply.substr(at + 10, reply.find("\r\n", at) - at - 10);
    std::string followed = platform::http::testing::RawExchange(
        port_, "GET " + location + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(followed.find("TOPSECRET"), std::string::npos) << location << "\n" << followed;
    EXPECT_EQ(followed.substr(9, 3), "404") << location << "\n" << followed;
  }
  // The counterpart to the refusals: an ordinary image is still served, so the 404s above do not
  // come from a download route that fails for everything.
  EXPECT_EQ(Send("GET", "/download/images_dir/ok.img").body, "fine");
}

TEST_F(IntegrationTest, ConcurrentPushesOfOneTemplateCommitOnce) {
  // Declared before the futures on purpose. A future from std::async waits for its task when
  // destroyed, so on an early return the gate outlives the pushes that still wait on it.
  Gate gate;
  auto push = [&] {
    return Push("/registry/vm?id=race", {{"vm_files", "race.yaml", "name: race\n", &gate}});
  };
  auto first = std::async(std::launch::async, push);
  auto second = std::async(std::launch::async, push);
  // One of them is refused while the other waits for its gated body.
  ASSERT_TRUE(WaitFor([&] {
    return first.wait_for(0s) == std::future_status::ready ||
           second.wait_for(0s) == std::future_status::ready;
  }));
  gate.Open();
  std::vector<long> statuses = {first.get().status, second.get().status};
  // Which push wins is left to chance, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 400}));
  EXPECT_EQ(store_.Versions("race"), (std::vector<std::string>{"0"}));
}

TEST_F(IntegrationTest, CheckPushAndRevertAreRefusedDuringAPush) {
  store_.AddVersion("abc", 0, "");
  Gate gate;
  auto pushing = std::async(std::launch::async, [&] {
    return Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n", &gate}});
  });
  // The template already has version 0, so the running push works on version 1. Its progress file
  // shows that the push has claimed the template; sending the other requests earlier would race
  // with it.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(store_.vm("abc") / "1.upload"); }));

  PushReply check = Push("/registry/vm/head?id=abc", {{"image_files", "a.img", ""}});
  EXPECT_EQ(check.status, 429);
  EXPECT_EQ(Message(check.body), "version upload in progress for vm abc");
  ClientResponse revert = Send("DELETE", "/registry/revert?id=abc");
  EXPECT_EQ(revert.status, 429);
  EXPECT_EQ(Message(revert.body), "version upload in progress for vm abc");
  // A competing push gets 400 where the check and the revert get 429, though the message is the
  // same.
  PushReply other = Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Message(other.body), "version upload in progress for vm abc");

  gate.Open();
  EXPECT_EQ(pushing.get().status, 200);
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0", "1"}));
  // Once the push has finished nothing blocks the revert any longer, which removes the new version
  // 1.
  EXPECT_EQ(Send("DELETE", "/registry/revert?id=abc").status, 200);
}

TEST_F(IntegrationTest, PushCutMidBodyLeavesNoVersion) {
  store_.AddVersion("abc", 0, "");
  // Two complete parts without the closing boundary, followed by a third that breaks off inside
  // its content. The announced length of 1000000 is far more than is sent, so the server keeps
  // waiting for the rest until the connection closes.
  std::string head = MultipartBody(
      {{"vm_files", "abc.yaml", "name: abc\n"}, {"image_files", "first.img", "first image"}},
      /*closed=*/false);
  std::string started = std::string("--") + kBoundary +
                        "\r\nContent-Disposition: form-data; name=\"image_files\"; "
                        "filename=\"second.img\"\r\n\r\npartial content";
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(
      "POST /registry/vm?id=abc HTTP/1.1\r\nHost: x\r\nContent-Type: " + MultipartContentType() +
      "\r\nContent-Length: 1000000\r\n\r\n" + head + started));
  // Waiting for first.img under its final name makes sure the cut comes after that part was stored
  // and not before.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(store_.image("first.img")); }));
  connection.Close();

  // The progress file disappears when the server has noticed the cut and given the version up, so
  // the checks below see the final state. The finished image stays although no version was made;
  // the partial one leaves nothing, not even its temporary file.
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(store_.vm("abc") / "1.upload"); }));
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(ReadFile(store_.image("first.img")), "first image");
  EXPECT_FALSE(std::filesystem::exists(store_.image("second.img")));
  EXPECT_FALSE(std::filesystem::exists(store_.image("second.img.upload")));
  // A repeated push check reports the completed image as held.
  PushReply check = Push("/registry/vm/head?id=abc",
                         {{"image_files", "first.img", ""}, {"image_files", "second.img", ""}});
  EXPECT_NE(check.body.find("\"first.img\":true,\"second.img\":false"), std::string::npos)
      << check.body;
}

// Resident memory of this process (the server runs in it), from /proc.
std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports this figure in kB. For "VmRSS: 2048 kB" the text after the six characters
    // of the label parses as 2048, the unit is ignored, and the result is 2048 * 1024 = 2097152
    // bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(IntegrationTest, PushCheckPassesOverPartContentWithoutSpillingOrHoldingIt) {
  store_.AddVersion("abc", 0, "v1");
  // Anything the server spilled would land here.
  const std::filesystem::path spill = store_.root() / "tmp";
  std::filesystem::create_directories(spill);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // A copy is needed because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", spill.c_str(), 1);

  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 96;  // a 96 MiB image part
  const std::string chunk(kChunk, 'i');
  // The big part's header is written by hand because its content is streamed separately, which
  // keeps the 96 MiB from ever being in memory at once on the test's side.
  std::string head = MultipartBody({{"tag", "t", "v2"}}, /*closed=*/false) + "--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"image_files\"; "
                     "filename=\"big.img\"\r\n\r\n";
  // The leading line break ends the big part's content; the boundary after it belongs to the next
  // part.
  std::string tail = "\r\n" + MultipartBody({{"state_files", "mem.vmss", "m"}});
  // This has to be the exact sum: 96 * 1048576 = 100663296 content bytes plus head and tail. With
  // a larger figure the server would wait for bytes that do not come.
  std::size_t length = head.size() + kChunk * kChunks + tail.size();
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  // Measured after the 1 MiB chunk exists. Client and server share the process, and the client
  // sends that one chunk over and over, so growth from here on points to the server.
  const std::int64_t before = ResidentBytes();
  ASSERT_TRUE(
      connection.Send("POST /registry/vm/head?id=abc HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: " +
                      MultipartContentType() + "\r\nContent-Length: " + std::to_string(length) +
                      "\r\n\r\n" + head));
  std::int64_t peak = before;
  bool spilled = false;
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(connection.Send(chunk));
    // Samples after chunks 8, 16 and so on up to 96, twelve in all. `spilled` keeps its value once
    // set, so a temporary file seen in one sample still counts if it is gone by the next.
    if (i % 8 == 7) {
      peak = std::max(peak, ResidentBytes());
      spilled = spilled || !std::filesystem::is_empty(spill);
    }
  }
  ASSERT_TRUE(connection.Send(tail));
  std::string reply = connection.ReadReply(30s);
  ::setenv("TMPDIR", saved.c_str(), 1);
  // An unset variable was saved as empty text, so it has to be unset again; an empty TMPDIR is not
  // the same as none.
  if (!old_tmpdir) ::unsetenv("TMPDIR");

  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find(R"({"images":{"big.img":false},"state_files":{"mem.vmss":false}})"),
            std::string::npos)
      << reply;
  EXPECT_FALSE(spilled);
  // 24 MiB is a quarter of the part: room for buffers and allocator noise, but far too little to
  // hold the content.
  EXPECT_LT(peak - before, 24 << 20) << "resident memory grew while the part passed";

  // The tag is still read from its part: a taken one is refused.
  PushReply taken = Push("/registry/vm/head?id=abc", {{"tag", "t", "v1"}});
  EXPECT_EQ(taken.status, 400);
  // A body of more file parts than a check can hold is refused as malformed.
  std::vector<MimePart> many(10001, MimePart{"image_files", "x.img", ""});
  EXPECT_EQ(Push("/registry/vm/head?id=abc", many).status, 500);
}

TEST_F(IntegrationTest, PushesBeyondTheCapAreRefusedBeforeAnythingIsCreated) {
  // One push running takes the cap, or every descriptor the budget has.
  struct Case {
    const char* name;
    std::size_t max_pushes;
    std::size_t descriptors;
    std::string refusal;
  };
  // Each case makes a different limit the one that is hit. The first allows one push with
  // descriptors to spare; the second allows eight pushes, but the budget covers the descriptors of
  // just one.
  const Case cases[] = {
      {"pushes", 1, 100, "too many pushes in progress; try again later"},
      {"descriptors", 8, kPushDescriptors, std::string(platform::budget::kNoDescriptorLeft)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit draws on this budget, and the server's handler on the limit, so they are declared
    // in that order and destroyed in reverse.
    platform::budget::ResourceBudget budget({.descriptors = c.descriptors});
    PushLimit limit(c.max_pushes, budget);
    platform::router::Router limited;
    // The fixture's routes carry no limit, so the push handler is wrapped and served on a router
    // of its own. The store is still the fixture's, which is why the template names include the
    // case name.
    limited.HandleFunc("/registry/vm", limit.Wrap(HandlePushMulti)).Methods({"POST"});
    platform::http::testing::TestServer server(limited.AsHandler());
    ASSERT_TRUE(server.ok());
    const std::string id = std::string("held-") + c.name;
    const std::string other = std::string("other-") + c.name;
    Gate gate;
    auto pushing = std::async(std::launch::async, [&] {
      return PostForm(server.port(), "/registry/vm?id=" + id,
                      {{"vm_files", id + ".yaml", "name: abc\n", &gate}});
    });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(store_.vm(id) / "0.upload"); }));
    EXPECT_EQ(budget.DescriptorsInUse(), kPushDescriptors);

    auto start = std::chrono::steady_clock::now();
    PushReply refused =
        PostForm(server.port(), "/registry/vm?id=" + other, {{"vm_files", "o.yaml", "name: o\n"}});
    // The gate is still shut at this point, so a quick reply shows that the second push is refused
    // outright and not queued behind the first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(Message(refused.body), c.refusal);
    // A refused push must leave no trace: not even the template's directory exists. The same push
    // goes through at the end, once the first has given back its slot and descriptors.
    EXPECT_FALSE(std::filesystem::exists(store_.vm(other)));

    gate.Open();
    EXPECT_EQ(pushing.get().status, 200);
    EXPECT_EQ(limit.InProgress(), 0u);
    EXPECT_EQ(budget.DescriptorsInUse(), 0u);
    EXPECT_EQ(
        PostForm(server.port(), "/registry/vm?id=" + other, {{"vm_files", "o.yaml", "name: o\n"}})
            .status,
        200);
  }
}

TEST_F(IntegrationTest, FailedPushAnswersWithoutReadingTheRest) {
  store_.AddVersion("abc", 0, "");
  // The bad file name fails the upload; a large part follows unread.
  PushReply reply =
      Push("/registry/vm?id=abc", {{"vm_files", "abc.yaml", "name: abc\n"},
                                   {"image_files", "..", "x"},
                                   {"image_files", "big.img", std::string(2 << 20, 'b')}});
  // The client gets a proper status instead of a broken connection, even though 2 MiB of the body
  // follow the part that failed.
  EXPECT_EQ(reply.status, 500) << reply.error;
  EXPECT_EQ(store_.Versions("abc"), (std::vector<std::string>{"0"}));
  EXPECT_FALSE(std::filesystem::exists(store_.image("big.img")));
  // The server has to go on serving after it gave up on a body midway.
  EXPECT_EQ(Send("GET", "/registry/status").status, 200);
}

}  // namespace
}  // namespace http_interface
