// The real server over a real store under abuse: killed with SIGKILL at
// random points of many pushes, and two servers sharing one store under
// mixed pushes, pulls, reverts and deletions. Afterwards the store must pass
// regtool's check. Clients talk HTTP through libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "registry/storage_driver/storage_driver.h"

extern char** environ;

namespace regtool {
namespace {

using platform::testing::UnusedLoopbackPort;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The content of a pushed file follows from its name, so any download can
// be checked whole.
std::string Content(const std::string& name, std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += name + ";";
  text.resize(size);
  return text;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;  // 0: no reply (connection refused or cut)
  std::string body;
};

Reply Request(int port, const std::string& method, const std::string& target,
              curl_mime* (*form)(CURL*, const void*) = nullptr, const void* form_arg = nullptr) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_mime* mime = form ? form(curl, form_arg) : nullptr;
  if (mime) curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return reply;
}

// One version: its configuration, a shared base image and an own image.
struct Push {
  std::string id, tag;
  std::vector<std::pair<std::string, std::string>> images;  // name, content
  std::string config;
};

Push MakePush(const std::string& id, const std::string& tag, std::size_t own_size) {
  Push push{id, tag, {}, "name: " + id + "\n"};
  push.images.emplace_back("base.img", Content("base.img", 256 * 1024));
  std::string own = id + "-" + tag + ".img";
  push.images.emplace_back(own, Content(own, own_size));
  return push;
}

curl_mime* PushForm(CURL* curl, const void* arg) {
  const auto* push = static_cast<const Push*>(arg);
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "vm_files");
  curl_mime_filename(part, (push->id + ".yaml").c_str());
  curl_mime_data(part, push->config.data(), push->config.size());
  for (const auto& [name, content] : push->images) {
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "image_files");
    curl_mime_filename(part, name.c_str());
    curl_mime_data(part, content.data(), content.size());
  }
  return mime;
}

long SendPush(int port, const Push& push) {
  return Request(port, "POST", "/registry/vm?id=" + push.id + "&tag=" + push.tag, PushForm, &push)
      .status;
}

// Pulls a version by tag and downloads each of its files; empty when every
// file came whole, else what was wrong. A version that is not there (404 or
// another refusal) is reported as "absent".
std::string PullWhole(int port, const std::string& id, const std::string& tag) {
  Reply pull = Request(port, "GET", "/registry/pull?id=" + id + "&tag_name=" + tag);
  if (pull.status != 200) return "absent";
  boost::json::value version = boost::json::parse(pull.body).at("body");
  std::vector<std::string> urls;
  urls.emplace_back(version.at("config_file").as_string());
  for (const auto& [name, url] : version.at("images").as_object()) {
    urls.emplace_back(url.as_string());
  }
  for (const auto& url : urls) {
    Reply file = Request(port, "GET", url);
    if (file.status != 200) return "absent";
    std::string name = url.substr(url.rfind('/') + 1);
    std::string expected =
        name == id + ".yaml" ? "name: " + id + "\n" : Content(name, file.body.size());
    if (file.body.empty() || file.body != expected) return "corrupt download " + url;
  }
  return "";
}

// A kivo-registry serving `store` on a free port; killed when destroyed.
class Server {
 public:
  Server(const std::string& store, const std::string& logs) : port_(UnusedLoopbackPort()) {
    std::vector<std::string> args = {KIVO_REGISTRY_BIN,
                                     "-listen_addr",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-base-path",
                                     store,
                                     "-log_dir",
                                     logs};
    pid_ = platform::testing::Spawn({.argv = args, .drop_kivo_environment = false});
    EXPECT_GT(pid_, 0);
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && Request(port_, "GET", "/registry/status").status != 200) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Server() { Kill(SIGKILL); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Sends `signal` and waits for the end (SIGKILL after 10 s).
  void Kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    auto deadline = Clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The upload heartbeat of a killed server would keep its temporary versions
// "alive" for a while; moving their times back stands for that while.
void AgeUploads(const std::string& store) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const auto& vm : fs::directory_iterator(store + "/vm_dir", ec)) {
    for (const auto& version : fs::directory_iterator(vm.path(), ec)) {
      if (!storage_driver::IsUploadVersionName(version.path().filename().string())) continue;
      ::utimes((version.path() / ".progress").c_str(), old);
      ::utimes(version.path().c_str(), old);
    }
  }
}

// `regtool <args>` on the store, its output.
std::string RunRegtool(const std::string& store, const std::string& command,
                       const std::string& input = "") {
  std::string text;
  std::string line = std::string("echo '") + input + "' | " + REGTOOL_BIN + " --base-path " +
                     store + " " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

class StoreAbuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  StoreAbuseTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-abuse-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    store_ = root_ + "/store";
    logs_ = root_ + "/logs";
    std::filesystem::create_directories(store_);
    std::filesystem::create_directories(logs_);
  }
  ~StoreAbuseTest() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_, store_, logs_;
};

// Killed at random points of many pushes: every acknowledged version stays
// whole, regtool check finds no missing file and no wrong size, gc then
// leaves a consistent store, and every template takes its next push.
TEST_F(StoreAbuseTest, KilledDuringPushesLeavesAConsistentStore) {
  const std::vector<std::string> ids = {"t0", "t1", "t2", "t3"};
  std::vector<std::pair<std::string, std::string>> acknowledged;  // id, tag
  std::mutex acknowledged_lock;
  std::map<long, int> statuses;  // of every push, 0 for none (cut by the kill)
  std::mt19937 random(12345);
  const auto deadline = Clock::now() + 30s;
  int round = 0, kills = 0;
  while (Clock::now() < deadline) {
    AgeUploads(store_);
    Server server(store_, logs_);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < ids.size(); ++c) {
      clients.emplace_back([&, c, round] {
        for (int k = 0; !stop; ++k) {
          std::string tag = "r" + std::to_string(round) + "k" + std::to_string(k);
          Push push = MakePush(ids[c], tag, (64 + 97 * k % 512) * 1024);
          long status = SendPush(server.port(), push);
          std::lock_guard guard(acknowledged_lock);
          ++statuses[status];
          if (status == 200) acknowledged.emplace_back(ids[c], tag);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1200));
    server.Kill(SIGKILL);
    ++kills;
    stop = true;
    for (auto& t : clients) t.join();
    ++round;
  }
  ASSERT_GT(kills, 3);

  std::string check = RunRegtool(store_, "check");
  EXPECT_EQ(check.find("missing shared file"), std::string::npos) << check;
  EXPECT_EQ(check.find("size mismatch"), std::string::npos) << check;
  // No kill left a final-named file without its digest, or with a wrong one.
  std::string verified = RunRegtool(store_, "check --verify");
  EXPECT_EQ(verified.find("digest mismatch: "), std::string::npos) << verified;
  EXPECT_EQ(verified.find("no digest: "), std::string::npos) << verified;
  EXPECT_NE(verified.find("verified "), std::string::npos) << verified;

  AgeUploads(store_);
  Server server(store_, logs_);
  for (const auto& [id, tag] : acknowledged) {
    EXPECT_EQ(PullWhole(server.port(), id, tag), "") << id << " " << tag;
  }
  server.Kill(SIGKILL);

  std::string gc = RunRegtool(store_, "gc", "y");
  std::string after = RunRegtool(store_, "check");
  EXPECT_NE(after.find("store is consistent"), std::string::npos) << gc << after;

  Server again(store_, logs_);
  for (const auto& id : ids) {
    EXPECT_EQ(SendPush(again.port(), MakePush(id, "after", 1024)), 200) << id;
    EXPECT_EQ(PullWhole(again.port(), id, "after"), "") << id;
  }
  std::printf("%d kills; push replies:", kills);
  for (const auto& [status, count] : statuses) std::printf(" %ld x%d", status, count);
  std::printf("\n");
  EXPECT_GT(acknowledged.size(), 10u);
}

// Two servers on one store under mixed traffic: no download is ever
// corrupt, and the store is consistent afterwards (once gc has taken the
// files that failed pushes left for their retries).
TEST_F(StoreAbuseTest, TwoServersOnOneStoreStayConsistent) {
  Server first(store_, logs_), second(store_, logs_);
  const std::vector<std::string> ids = {"p0", "p1", "p2"};
  const auto deadline = Clock::now() + 20s;
  std::atomic<int> pushes{0}, pulls{0}, reverts{0}, deletes{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(c);
      int port = c % 2 ? first.port() : second.port();
      std::vector<std::string> tags;
      for (int k = 0; Clock::now() < deadline; ++k) {
        const std::string& id = ids[random() % ids.size()];
        int what = random() % 10;
        if (what < 4) {
          std::string tag = "c" + std::to_string(c) + "k" + std::to_string(k);
          if (SendPush(port, MakePush(id, tag, (16 + random() % 256) * 1024)) == 200) {
            ++pushes;
            tags.push_back(id + "/" + tag);
          }
        } else if (what < 8 && !tags.empty()) {
          std::string chosen = tags[random() % tags.size()];
          std::string pulled = PullWhole(port, chosen.substr(0, 2), chosen.substr(3));
          EXPECT_TRUE(pulled.empty() || pulled == "absent") << pulled;
          if (pulled.empty()) ++pulls;
        } else if (what < 9) {
          if (Request(port, "DELETE", "/registry/revert?id=" + id).status == 200) ++reverts;
        } else if (random() % 4 == 0) {
          if (Request(port, "DELETE", "/registry/vm?id=" + id).status == 200) ++deletes;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  first.Kill(SIGTERM);
  second.Kill(SIGTERM);
  // A failed push keeps the shared files it received (its retry needs them
  // no more), so only reclaimable files may be reported; gc takes those.
  std::string check = RunRegtool(store_, "check");
  for (const char* fault : {"missing shared file", "size mismatch", "unreadable", "stale upload",
                            "leftover temporary file"}) {
    EXPECT_EQ(check.find(fault), std::string::npos) << check;
  }
  std::string gc = RunRegtool(store_, "gc", "y");
  std::string after = RunRegtool(store_, "check --verify");
  EXPECT_NE(after.find("store is consistent"), std::string::npos) << check << gc << after;
  EXPECT_NE(after.find(": 0 digest mismatches, 0 without digest\n"), std::string::npos) << after;
  EXPECT_GT(pushes.load(), 0);
  std::printf("%d pushes, %d whole pulls, %d reverts, %d deletions\n", pushes.load(), pulls.load(),
              reverts.load(), deletes.load());
}

}  // namespace
}  // namespace regtool
