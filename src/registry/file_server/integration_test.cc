// The file service on a real server over loopback: uploads with resume by
// append, concurrent uploads of one name, downloads with ranges and
// conditional requests, listings, errors, and attempts to reach outside the
// files directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/middleware/middleware.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/router/router.h"
#include "registry/file_server/file_server.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
using platform::http::testing::TestServer;

// FormBody does not check that the boundary is absent from the content. Pattern yields no hyphen
// or line break for the seeds used here, so a delimiter cannot turn up inside a part by accident.
constexpr char kBoundary[] = "kivo-files-boundary-7Qx";

// An unset filename leaves the parameter out of the part's header, which is a different case from
// an empty one.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Names go into the header unescaped, so a quote or line break in them would spoil the form. With
// `closed` false the last part still ends in a line break, but the final delimiter that marks the
// end of the form is missing.
std::string FormBody(const std::vector<FormPart>& parts, bool closed = true) {
  std::string body;
  for (const FormPart& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
  }
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// With seed 'a' the bytes at 0, 1 and 2 are 'a', 'n' and 'd' (offsets 0, 13 and 26 % 23 = 3). The
// i / 97 term shifts the sequence so that it repeats after 23 * 97 = 2231 bytes instead of 23. A
// 64 KiB piece is no multiple of that, so a piece stored twice or in the wrong place shows up in a
// comparison.
std::string Pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 13 + i / 97) % 23);
  return out;
}

// A body that is not JSON, or has no "message", makes this throw, which GoogleTest reports as a
// failure of the calling test.
std::string Message(const std::string& body) {
  return std::string(boost::json::parse(body).at("message").as_string());
}

// Each test gets its own temporary directory, file service and server. The order of the members
// matters: files_ is built from top_, and destruction in reverse order takes down router_ before
// the files_ it calls into.
class FileServiceTest : public ::testing::Test {
 protected:
  FileServiceTest()
      : top_(MakeTop()),
        files_(
            FileServerSettings{(top_ / "files").string(), [this] { return free_space_.load(); }}) {
    files_.RegisterRoutes(router_);
    router_.Use(middleware::JsonHeader);
    server_ = std::make_unique<TestServer>(router_.AsHandler());
  }
  // The server goes first, so that the tree is not removed beneath a server that still exists.
  ~FileServiceTest() override {
    server_.reset();
    fs::remove_all(top_);
  }
  // Static because it runs in the initializer list, before the other members exist. mkdtemp writes
  // the chosen name over the X's, hence a local array and not a pointer to a literal.
  static fs::path MakeTop() {
    char pattern[] = "/tmp/kivo-files-it-XXXXXX";
    return ::mkdtemp(pattern);
  }

  ClientResponse Upload(const std::string& target, const std::vector<FormPart>& parts) {
    return Post(target, FormBody(parts));
  }
  // Takes the body and content type as they are, so tests can send cut forms, a missing boundary
  // or a type that is not multipart at all.
  ClientResponse Post(const std::string& target, std::string body,
                      std::string content_type = std::string("multipart/form-data; boundary=") +
                                                 kBoundary) {
    HttpTestClient client;
    return client.Send(ClientRequest{.method = "POST",
                                     .url = server_->Url(target),
                                     .headers = {{"Content-Type", content_type}},
                                     .body = std::move(body)});
  }
  ClientResponse Get(const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestClient client;
    return client.Send(ClientRequest{.url = server_->Url(target), .headers = std::move(headers)});
  }
  // The fixture does not create this directory. Tests that place files by hand create it first;
  // the others leave that to the first upload.
  fs::path Files() const { return top_ / "files"; }

  fs::path top_;
  // Atomic because the test changes it while server threads may read it through the callback given
  // to files_. The start value, 2^40 bytes, is far above any body sent here.
  std::atomic<std::uint64_t> free_space_{std::uint64_t{1} << 40};
  FileServer files_;
  platform::router::Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(FileServiceTest, UploadCreatesTheDirectoryAndASecondUploadChangesNothing) {
  const std::string content = "0123456789";
  for (int round = 0; round < 2; ++round) {
    // In the second round 10 bytes are stored and 10 arrive, so nothing lies beyond the stored
    // length and the file must not grow to 20.
    ClientResponse reply = Upload("/files/x/", {{"file", "a.bin", content}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
    EXPECT_EQ(Slurp(Files() / "x" / "a.bin"), content);
  }
  // Masks the mode down to the bits for others: an uploaded file must not be readable, writable or
  // executable by them.
  EXPECT_EQ(fs::status(Files() / "x" / "a.bin").permissions() & fs::perms::others_all,
            fs::perms::none);
}

TEST_F(FileServiceTest, ResumeAfterACutAppendsOnlyTheMissingTail) {
  const std::string content = Pattern(100, 'a');
  fs::create_directories(Files() / "r");
  // The temporary stream is closed at the end of the statement, so the 40 bytes are in the file
  // before the upload starts.
  std::ofstream(Files() / "r" / "f.bin", std::ios::binary) << content.substr(0, 40);
  ClientResponse reply = Upload("/files/r/", {{"file", "f.bin", content}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // 40 stored bytes plus the last 60 of the upload. Appending the whole content would give 140
  // bytes and fail here.
  EXPECT_EQ(Slurp(Files() / "r" / "f.bin"), content);
}

TEST_F(FileServiceTest, ACutUploadKeepsItsBytesAndTheNextOneCompletesIt) {
  const std::string content = Pattern(300 * 1024, 'b');
  // The body ends inside the part: the reader fails, what arrived stays.
  std::string body = FormBody({{"file", "cut.bin", content}}, /*closed=*/false);
  // The cut takes the 2 bytes of the closing line break and 102398 bytes of content, so 204802 of
  // the 307200 content bytes are still sent.
  body.resize(body.size() - 100 * 1024);
  ClientResponse reply = Post("/files/", body);
  EXPECT_EQ(reply.status, 500) << reply.body;
  std::string stored = Slurp(Files() / "cut.bin");
  // The exact length is left open; what counts is that the stored bytes are an unbroken prefix,
  // since the next upload continues from their length.
  EXPECT_LT(stored.size(), content.size());
  EXPECT_EQ(stored, content.substr(0, stored.size()));

  reply = Upload("/files/", {{"file", "cut.bin", content}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300 KiB.
  EXPECT_TRUE(Slurp(Files() / "cut.bin") == content);
}

TEST_F(FileServiceTest, PartsWithoutUsableNamesAreSkippedAndNamesLoseTheirDirectories) {
  // The first part has no file name and the second no form name; ".." and "sub/" have no usable
  // last element. All four are passed over without failing the request, while "../../etc/x" is
  // stored as "x".
  ClientResponse reply = Upload("/files/t/", {{"field", std::nullopt, "no file name"},
                                              {"", "nameless-form.bin", "x"},
                                              {"file", "../../etc/x", "evil"},
                                              {"file", "..", "dots"},
                                              {"file", "sub/", "dir only"},
                                              {"file", "ok.txt", "fine"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Slurp(Files() / "t" / "x"), "evil");
  EXPECT_EQ(Slurp(Files() / "t" / "ok.txt"), "fine");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Files() / "t")) {
    names.push_back(entry.path().filename());
  }
  // directory_iterator gives entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ok.txt", "x"}));
  // Followed literally from files/t, "../../etc/x" would end up at etc/x directly under top_.
  EXPECT_FALSE(fs::exists(top_ / "etc"));
}

TEST_F(FileServiceTest, UploadErrors) {
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string message;  // empty: only the status is checked
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  // In order: not a multipart type, multipart without a boundary parameter, a body that lacks the
  // promised boundary, and a path whose %00 decodes to a NUL byte. The third is found out while
  // reading the body, hence 500 and not 400.
  const Case cases[] = {
      {"/files/e/", "application/json", "{}", 400, ""},
      {"/files/e/", "multipart/form-data", FormBody({{"f", "a", "b"}}), 400, ""},
      {"/files/e/", multipart, "no boundary here", 500, ""},
      {"/files/e%00x/", multipart, FormBody({{"f", "a", "b"}}), 400, "invalid location"},
  };
  for (const Case& c : cases) {
    ClientResponse reply = Post(c.target, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.content_type << ": " << reply.body;
    // Errors are labelled as plain text even though their body is the JSON object that Message
    // parses.
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    if (!c.message.empty()) EXPECT_EQ(Message(reply.body), c.message);
  }
  // The target directory must not be created before a usable part has turned up, not even in the
  // third case, where the body is read.
  EXPECT_FALSE(fs::exists(Files() / "e"));
}

TEST_F(FileServiceTest, ABodyLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsStored) {
  // The callback loads the value on each call, so the change takes effect on the server that is
  // already running.
  free_space_ = 100;
  ClientResponse reply = Upload("/files/full/", {{"file", "big.bin", Pattern(200, 'c')}});
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(Message(reply.body), "not enough disk space");
  EXPECT_FALSE(fs::exists(Files() / "full"));
}

TEST_F(FileServiceTest, AFileInTheWayOfTheTargetDirectoryIsAServerError) {
  fs::create_directories(Files());
  std::ofstream(Files() / "plain") << "file";
  ClientResponse reply = Upload("/files/plain/", {{"file", "a.bin", "x"}});
  EXPECT_EQ(reply.status, 500);
  // The error text has to name the path in the way, so that the cause can be found from the reply.
  EXPECT_NE(Message(reply.body).find("plain"), std::string::npos) << reply.body;
}

// The uploads take turns on the file's lock. One that gets it after a complete upload finds the
// full length stored and appends nothing, so all of them succeed and the file holds a single copy.
// The odd 17 bytes keep the length from being a multiple of the piece size.
TEST_F(FileServiceTest, ConcurrentUploadsOfOneNameNeverInterleave) {
  const std::string content = Pattern(3 * 1024 * 1024 + 17, 'd');
  const std::string body = FormBody({{"file", "same.bin", content}});
  constexpr int kUploads = 3;
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element, so no lock is needed, and the
  // checks run after the join.
  std::vector<int> statuses(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    // `i` is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      std::size_t sent = 0;
      HttpTestClient client;
      ClientRequest request{
          .method = "POST",
          .url = server_->Url("/files/c/"),
          .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
          .timeout = 60s};
      // Slow pieces, so the uploads overlap in time.
      request.body_source = [&](char* buffer, std::size_t size) {
        std::this_thread::sleep_for(1ms);
        // At most 64 KiB per call, so the body of just over 3 MiB takes at least 49 calls and as
        // many milliseconds. Once everything is sent the minimum is 0, which ends the body.
        std::size_t n = std::min({size, std::size_t{64 * 1024}, body.size() - sent});
        body.copy(buffer, n, sent);
        sent += n;
        return n;
      };
      statuses[i] = client.Send(request).status;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  std::string stored = Slurp(Files() / "c" / "same.bin");
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content);
}

// An upload whose client sends the request and the first half of its body,
// then stalls until Finish sends the rest.
class StalledUpload {
 public:
  // Content-Length announces the whole body, so the server keeps waiting for the second half. The
  // first half must reach past the part's headers, or the server does not learn the file name and
  // takes no lock; callers therefore pass large contents.
  StalledUpload(int port, const std::string& target, const std::string& body)
      : connection_(port), body_(body) {
    connection_.Send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Content-Type: multipart/form-data; boundary=" + kBoundary +
                     "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                     body_.substr(0, body_.size() / 2));
  }
  // The rest of the body, then the reply's status line.
  std::string Finish() {
    // Splits at the same size / 2 as the constructor, so an odd length loses or repeats no byte.
    connection_.Send(body_.substr(body_.size() / 2));
    std::string reply = connection_.ReadReply(30s);
    return reply.substr(0, reply.find("\r\n"));
  }

 private:
  platform::http::testing::RawConnection connection_;
  std::string body_;
};

// True once someone holds an flock on `path` (bounded wait).
bool LockedByAnother(const fs::path& path) {
  // Tests use this to wait until a stalled upload has really reached its file, where a fixed sleep
  // would be a guess.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened without O_CREAT: a file that does not exist yet counts as not locked and is tried
    // again, and the probe leaves no file behind.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // An flock belongs to the open file description, so this separate open conflicts with the
      // server's lock even within one process. Checking errno tells a held lock from other
      // failures. If the probe gets the lock itself, closing the descriptor releases it.
      bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (locked) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(FileServiceTest, AnUploadOfANameAnotherUploadHoldsIsRefusedAfterTheWait) {
  const std::string content = Pattern(200 * 1024, 'f');
  StalledUpload first(server_->port(), "/files/l/", FormBody({{"file", "held.bin", content}}));
  // Without this wait the second upload could take the lock first and succeed.
  ASSERT_TRUE(LockedByAnother(Files() / "l" / "held.bin"));

  auto start = std::chrono::steady_clock::now();
  ClientResponse second = Upload("/files/l/", {{"file", "held.bin", content}});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_NE(Message(second.body).find("held.bin"), std::string::npos) << second.body;
  // The fixture keeps the default lock_wait of 5 s; the bounds leave room for timer slack below
  // and a slow machine above.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 9s);
  // Other names are not held up meanwhile.
  EXPECT_EQ(Upload("/files/l/", {{"file", "other.bin", "x"}}).status, 200);

  // The refused upload must not have disturbed the one that holds the lock.
  EXPECT_EQ(first.Finish(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Slurp(Files() / "l" / "held.bin") == content);
}

TEST(FileServiceCapTest, UploadsBeyondTheCapAreRefusedAtOnce) {
  // Two uploads in progress take the cap on uploads, or every descriptor
  // the budget has (three each).
  struct Case {
    const char* name;
    std::size_t max_uploads;
    std::size_t descriptors;
    std::string refusal;
  };
  // Each row makes a different limit the tight one. In the first, two uploads fill the cap of 2
  // while using 6 of 100 descriptors. In the second, 8 uploads are allowed, but a third would need
  // 9 descriptors and there are 6.
  const Case cases[] = {
      {"uploads", 2, 100, "too many uploads in progress; try again later"},
      {"descriptors", 8, 6, std::string(platform::budget::kNoDescriptorLeft)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/kivo-files-cap-XXXXXX";
    const fs::path top = ::mkdtemp(pattern);
    // A budget of its own keeps the counts exact, and being declared before `files` it outlives
    // the server, as the settings require.
    platform::budget::ResourceBudget budget({.descriptors = c.descriptors});
    FileServerSettings settings{(top / "files").string(), [] { return std::uint64_t{1} << 40; }};
    settings.max_uploads = c.max_uploads;
    settings.descriptors = &budget;
    FileServer files(settings);
    platform::router::Router router;
    files.RegisterRoutes(router);
    auto server = std::make_unique<TestServer>(router.AsHandler());
    auto upload = [&](const std::string& name) {
      HttpTestClient client;
      return client.Send(ClientRequest{
          .method = "POST",
          .url = server->Url("/files/"),
          .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
          .body = FormBody({{"file", name, "data"}})});
    };

    const std::string content = Pattern(64 * 1024, 'g');
    // Different names, so that neither of the two waits for the other's lock.
    StalledUpload one(server->port(), "/files/", FormBody({{"file", "slow1.bin", content}}));
    StalledUpload two(server->port(), "/files/", FormBody({{"file", "slow2.bin", content}}));
    // A held lock shows that the upload has its slot and its descriptors; before that the third
    // request might still be let in.
    ASSERT_TRUE(LockedByAnother(top / "files" / "slow1.bin"));
    ASSERT_TRUE(LockedByAnother(top / "files" / "slow2.bin"));
    EXPECT_EQ(budget.DescriptorsInUse(), 6u);
    auto start = std::chrono::steady_clock::now();
    ClientResponse refused = upload("a.bin");
    // Well under the 5 s of lock_wait, so the request was turned away and not queued.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(Message(refused.body), c.refusal);
    EXPECT_FALSE(fs::exists(top / "files" / "a.bin"));

    EXPECT_EQ(one.Finish(), "HTTP/1.1 200 OK");
    EXPECT_EQ(two.Finish(), "HTTP/1.1 200 OK");
    EXPECT_EQ(upload("b.bin").status, 200);  // the slots are free again
    // Ends the server before the count is checked, and before the directory is removed.
    server.reset();
    EXPECT_EQ(budget.DescriptorsInUse(), 0u);
    fs::remove_all(top);
  }
}

TEST_F(FileServiceTest, DownloadWithRangesAndConditionalRequests) {
  const std::string content = Pattern(1000, 'e');
  ASSERT_EQ(Upload("/files/x/", {{"file", "a.bin", content}}).status, 200);

  ClientResponse whole = Get("/files/x/a.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.headers.Get("Content-Length"), "1000");
  std::string last_modified = whole.headers.Get("Last-Modified");
  EXPECT_FALSE(last_modified.empty());

  // Both ends of a range are inclusive, so 0-3 is four bytes.
  ClientResponse range = Get("/files/x/a.bin", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, content.substr(0, 4));
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 0-3/1000");

  ClientResponse tail = Get("/files/x/a.bin", {{"Range", "bytes=990-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(990));

  // The last byte is at 999, so a range starting at 5000 has nothing to send.
  EXPECT_EQ(Get("/files/x/a.bin", {{"Range", "bytes=5000-"}}).status, 416);
  // A file whose time equals the given one counts as unmodified. The next check is the reverse:
  // the file was changed after 2001, so the condition fails.
  EXPECT_EQ(Get("/files/x/a.bin", {{"If-Modified-Since", last_modified}}).status, 304);
  EXPECT_EQ(
      Get("/files/x/a.bin", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status,
      412);
}

TEST_F(FileServiceTest, ListingsNewestFirstAndEmptyDirectories) {
  fs::create_directories(Files() / "central-logs");
  fs::create_directories(Files() / "empty");
  std::ofstream(Files() / "newest.txt") << "12345";
  // Access and modification time, 1000 s after the epoch. Both directories get the same time,
  // which makes them older than newest.txt and leaves their order to the name. Creating an entry
  // inside one later would renew its time.
  timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Files() / "central-logs").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (Files() / "empty").c_str(), old_times, 0), 0);

  ClientResponse listing = Get("/files/");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(listing.headers.Get("Content-Type"), "application/json");
  boost::json::array entries = boost::json::parse(listing.body).as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("name"), "newest.txt");
  EXPECT_EQ(entries[0].at("size"), 5);
  EXPECT_EQ(entries[0].at("dir"), false);
  EXPECT_EQ(entries[1].at("name"), "central-logs");  // equal times: name order
  EXPECT_EQ(entries[1].at("dir"), true);
  EXPECT_FALSE(entries[1].as_object().contains("size"));

  ClientResponse empty = Get("/files/empty");
  EXPECT_EQ(empty.status, 200);
  // An empty directory gives an empty array, not null or 404.
  EXPECT_EQ(empty.body, "[]\n");
}

TEST_F(FileServiceTest, MissingLocationsAndWrongMethods) {
  // Has to come before the directory is created in the next line.
  EXPECT_EQ(Get("/files/").status, 404);  // the files directory does not exist yet
  fs::create_directories(Files());
  // A NUL byte in the path is simply "not found" for a download, whereas an upload answers 400
  // "invalid location".
  for (const char* target : {"/files/nothing", "/files/no/such/file", "/files/%00"}) {
    ClientResponse reply = Get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(Message(reply.body), "not found") << target;
  }
  HttpTestClient client;
  EXPECT_EQ(
      client.Send(ClientRequest{.method = "PUT", .url = server_->Url("/files/x"), .body = "x"})
          .status,
      405);
}

TEST_F(FileServiceTest, NothingOutsideTheFilesDirectoryIsReachable) {
  fs::create_directories(Files() / "in");
  fs::create_directories(top_ / "outside");
  std::ofstream(top_ / "outside" / "secret") << "secret";
  std::ofstream(top_ / "secret") << "secret";
  std::ofstream(Files() / "in" / "real.txt") << "inside";
  // Seen from files/in this leads to the existing outside/secret, so the 404 below comes from
  // refusing the link and not from a dangling target.
  fs::create_symlink("../../outside/secret", Files() / "in" / "link_out");
  fs::create_symlink(top_ / "outside", Files() / "dir_out");
  fs::create_symlink("real.txt", Files() / "in" / "link_in");

  // Encoded dots and separators: the router sends a clean path back (301),
  // which no longer lies under /files/.
  for (const char* target :
       {"/files/%2e%2e/secret", "/files/..%2fsecret", "/files/in/%2e%2e%2f%2e%2e%2fsecret",
        "/files/in%2f..%2f..%2fsecret"}) {
    ClientResponse reply = Get(target);
    EXPECT_NE(reply.status, 200) << target;
    // The files outside contain the word "secret", so its absence shows that no content leaked,
    // whatever the status.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
  }
  // Links leading out are not followed; links inside are.
  EXPECT_EQ(Get("/files/in/link_out").status, 404);
  EXPECT_EQ(Get("/files/dir_out/secret").status, 404);
  EXPECT_EQ(Get("/files/dir_out/").status, 404);
  ClientResponse inside = Get("/files/in/link_in");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "inside");

  // Uploads through links leading out write nothing there.
  EXPECT_EQ(Upload("/files/dir_out/", {{"file", "planted", "x"}}).status, 500);
  // The content is longer than the 6 bytes in the target on purpose: if the link were followed,
  // the bytes beyond them, "ed", would be appended and the last check would read "secreted". A
  // shorter content would change nothing and hide the mistake.
  EXPECT_EQ(Upload("/files/in/", {{"file", "link_out", "appended"}}).status, 500);
  // The redirect is sent by the router, so the upload handler does not see this request.
  EXPECT_EQ(Upload("/files/%2e%2e/", {{"file", "planted", "x"}}).status, 301);
  EXPECT_FALSE(fs::exists(top_ / "outside" / "planted"));
  EXPECT_FALSE(fs::exists(top_ / "planted"));
  EXPECT_EQ(Slurp(top_ / "outside" / "secret"), "secret");
}

// A plain std::filesystem join would drop the base when files_dir begins with "/"; here it is
// kept. Doubled slashes, "." elements and trailing slashes disappear, and an empty files_dir gives
// the base path itself.
TEST(JoinFilesDirTest, Cases) {
  struct Case {
    std::string base, files_dir, want;
  };
  const Case cases[] = {
      {".", "/files", "files"},
      {"/var/kivo", "/files", "/var/kivo/files"},
      {"/var/kivo/", "files/", "/var/kivo/files"},
      {"/var/kivo", "/a//b/./c", "/var/kivo/a/b/c"},
      {"store", "", "store"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinFilesDir(c.base, c.files_dir), c.want) << c.files_dir;
}

}  // namespace
}  // namespace file_server
