// The log service over loopback: ingestion, service list, live streams,
// archives, rotation and retention through real requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "registry/log_server/testing_archive.h"
#include "registry/log_server/testing_fixture.h"

namespace log_server {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::RawConnection;
using testing::LogServiceFixture;
using testing::MessageBody;
using testing::ReadFile;
namespace fs = std::filesystem;

// The exact bytes of a success reply, final newline included, since tests compare the whole body.
constexpr char kOk[] = "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n";

std::vector<std::string> DatedFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // is_regular_file follows links, so the symlink test is what keeps a service's "svc.log" link
    // out of the result. Names are not checked: any other regular file counts.
    if (!entry.is_symlink() && entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory order is unspecified; sorting lets callers take front() and back() as the lowest and
  // highest names.
  std::sort(names.begin(), names.end());
  return names;
}

// Every path below `root`, for "nothing was created elsewhere".
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are relative to `root`, so a caller can compare them with fixed strings such as
    // "files".
    paths.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A live stream over a raw connection, so the test decides when it leaves.
class Stream {
 public:
  Stream(int port, const std::string& service) : connection_(port) {
    // Only sends the request; nothing is read until ReadUntil. The service goes into the target as
    // it is, so it must already be valid in a URL.
    connection_.Send("GET /log?service=" + service + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // Everything received until `needle` arrived (or 5 s passed).
  std::string ReadUntil(const std::string& needle) {
    // Bytes pile up over calls, so a later result still holds the earlier events and their order
    // can be checked. A timeout is not reported: callers must look for the needle themselves.
    received_ += connection_.ReadUntil(needle, 5s);
    return received_;
  }
  void Leave() { connection_.Close(); }

 private:
  RawConnection connection_;
  std::string received_;
};

bool WaitForNoStreams(LogServer& server) {
  // The server notices a closed connection on its own time, so the count is polled: 500 rounds of
  // 10 ms, about 5 s at most.
  for (int i = 0; i < 500 && server.ActiveStreams() > 0; ++i) std::this_thread::sleep_for(10ms);
  // Read again after the loop, which also ends when the rounds run out.
  return server.ActiveStreams() == 0;
}

TEST(LogIngestionTest, ALineIsWrittenWithTheCallersRealAddress) {
  LogServiceFixture fixture;
  auto reply = fixture.Post("/log", MessageBody("registry", "hello"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  // The POST reply only confirms that the message was queued, so the test waits for the line
  // before it reads the file.
  ASSERT_TRUE(fixture.WaitForLine("registry", " (node1) hello \n"));
  std::string text = ReadFile(fixture.central() / "registry" / "registry.log");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("Log file created at: ", 0), 0u);
  // The newline before the address shows that it opens a line, the one after the file's header.
  EXPECT_NE(text.find("\n127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("spoofed"), std::string::npos);
}

TEST(LogIngestionTest, AnEventIsOneSortedJsonLineOfTheEventService) {
  LogServiceFixture fixture;
  auto reply = fixture.Post("/log/event", R"({"b":"<x>","a":1})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_TRUE(fixture.WaitForLine("event", "\n{\"a\":1,\"b\":\"\\u003cx\\u003e\"}\n"));
}

TEST(LogIngestionTest, AForgedMultiLineMessageStaysOneLine) {
  LogServiceFixture fixture;
  // Both fields try to start a line of their own with a trusted-looking host.
  ASSERT_EQ(fixture
                .Post("/log", MessageBody("registry", R"(hi\n10.0.0.9:1 (builder) forged\r)",
                                          R"(node1\n10.0.0.9:1)"))
                .status,
            200);
  ASSERT_EQ(fixture.Post("/log", MessageBody("registry", "after")).status, 200);
  // This message was posted second, so once it is in the file the forged one has been handled as
  // well and the counts below are final.
  ASSERT_TRUE(fixture.WaitForLine("registry", " (node1) after \n"));
  std::string text = ReadFile(fixture.central() / "registry" / "registry.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // header and two lines
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0) << text;
  // The line breaks show up as a visible backslash and letter, so the text survives but cannot
  // begin a new line.
  EXPECT_NE(text.find(R"( (node1\n10.0.0.9:1) hi\n10.0.0.9:1 (builder) forged\r )"),
            std::string::npos)
      << text;
}

TEST(LogIngestionTest, BadInputIsRefusedAndNothingLandsOutsideTheLogDirectory) {
  LogServiceFixture fixture;
  // The first seven bodies are not JSON or have the wrong shape; the last seven are well formed
  // but name a service that is not a single path element. StatusFor maps both kinds to 400.
  const struct {
    const char* target;
    std::string body;
    int status;
  } cases[] = {
      {"/log", "not json", 400},
      {"/log", "", 400},
      {"/log", R"([{"service":"s"}])", 400},
      {"/log", R"({"service":5})", 400},
      {"/log/event", "[1,2]", 400},
      {"/log/event", "\"text\"", 400},
      {"/log/event", "{", 400},
      {"/log", MessageBody("..", "x"), 400},
      {"/log", MessageBody(".", "x"), 400},
      {"/log", MessageBody("", "x"), 400},
      {"/log", MessageBody("a/b", "x"), 400},
      {"/log", MessageBody("../../escape", "x"), 400},
      {"/log", MessageBody("/etc", "x"), 400},
      {"/log", MessageBody("nul\\u0000byte", "x"), 400},
  };
  for (const auto& c : cases) {
    auto reply = fixture.Post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(reply.body.rfind("{\"status\":\"FAIL\",\"body\":null,\"message\":\"", 0), 0u)
        << reply.body;
    // Longer than the same reply with an empty message, so each refusal must carry some
    // explanation.
    EXPECT_GT(reply.body.size(),
              std::string("{\"status\":\"FAIL\",\"body\":null,\"message\":\"\"}\n").size());
  }
  // A good line after them, so the consumer has certainly seen everything.
  ASSERT_EQ(fixture.Post("/log", MessageBody("good", "x")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("good", "x \n"));
  auto tree = Tree(fixture.base());
  // Apart from "files" itself, each path under the base must begin with "files/central-logs"; a
  // name like "../../escape" that was followed would show up here.
  for (const auto& path : tree) {
    EXPECT_TRUE(path == "files" || path.rfind("files/central-logs", 0) == 0) << path;
  }
  // Refused messages must not leave a service directory behind either.
  EXPECT_EQ(fixture.server().getLogServices(), std::vector<std::string>{"good"});
}

TEST(LogIngestionTest, BodiesOverSixteenMebibytesGet413) {
  LogServiceFixture fixture;
  // The content alone is 17 MiB, one more than kMaxBodySize allows.
  std::string huge = MessageBody("big", std::string(17 * 1024 * 1024, 'x'));
  platform::http::testing::HttpTestClient client;
  // With Expect: 100-continue a client may hold the body back until the server answers, so the
  // refusal can rest on the declared length alone.
  auto declared = client.Send({.method = "POST",
                               .url = fixture.Url("/log"),
                               .headers = {{"Expect", "100-continue"}},
                               .body = huge});
  EXPECT_EQ(declared.status, 413) << declared.error;
  std::size_t sent = 0;
  // A chunked body declares no total length, so the bound has to be found by counting what
  // arrives. The source returns 0 once `sent` reaches the full size, which ends the body.
  auto chunked = client.Send({.method = "POST",
                              .url = fixture.Url("/log"),
                              .body_source =
                                  [&](char* buffer, std::size_t size) {
                                    std::size_t n = std::min(size, huge.size() - sent);
                                    huge.copy(buffer, n, sent);
                                    sent += n;
                                    return n;
                                  },
                              .chunked = true});
  EXPECT_EQ(chunked.status, 413) << chunked.error;
  EXPECT_NE(chunked.body.find("\"FAIL\""), std::string::npos);
  EXPECT_TRUE(fixture.server().getLogServices().empty());
}

TEST(LogServiceListTest, ListsServiceDirectoriesInOrder) {
  LogServiceFixture fixture;
  // Made before "alpha", so the expected order cannot come from the order of creation.
  fs::create_directories(fixture.central() / "beta");
  fs::create_directories(fixture.central() / "alpha");
  // Listed as "gamma": the ".log" ending is dropped. The hidden directory, the plain file and the
  // link to a directory below are left out altogether.
  fs::create_directories(fixture.central() / "gamma.log");
  fs::create_directories(fixture.central() / ".hidden");
  std::ofstream(fixture.central() / "plain-file") << "x";
  fs::create_directory_symlink(fixture.central() / "alpha", fixture.central() / "linked");
  const std::string expected =
      "{\"status\":\"OK\",\"body\":[\"alpha\",\"beta\",\"gamma\"],\"message\":\"\"}\n";
  // An absent and an empty service parameter both ask for the list; only a non-empty one opens a
  // stream.
  for (const char* target : {"/log", "/log?service=", "/log?other=1"}) {
    auto reply = fixture.Get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, expected) << target;
  }
}

TEST(LogServiceListTest, AMissingDirectoryGivesAnEmptyList) {
  LogServiceFixture fixture;
  fs::remove_all(fixture.central());
  auto reply = fixture.Get("/log");
  EXPECT_EQ(reply.status, 200);
  // No directory counts as no services: the status stays 200 and the body is an empty array, not
  // null.
  EXPECT_EQ(reply.body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
}

TEST(LogOptionsTest, PreflightAnswersWithTheThreeHeaders) {
  LogServiceFixture fixture;
  for (const char* target : {"/log", "/log/event", "/log/archive"}) {
    platform::http::testing::HttpTestClient client;
    // A preflight must succeed on each of these routes with nothing in the body; the headers carry
    // the whole answer.
    auto reply = client.Send({.method = "OPTIONS", .url = fixture.Url(target)});
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, "") << target;
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept");
    EXPECT_EQ(reply.headers.Get("Access-Control-Request-Headers"), "origin, content-type");
  }
}

TEST(LogStreamTest, AnUnknownOrUnsafeServiceIs404) {
  LogServiceFixture fixture;
  // Lies beside the log directory, so "..%2Foutside" points at something that exists. In the
  // targets %2e stands for a dot and %2F for a slash, which checks names after URL decoding.
  fs::create_directories(fixture.base() / "files" / "outside");
  for (const char* target : {"/log?service=never", "/log?service=..", "/log?service=%2e%2e",
                             "/log?service=..%2Foutside", "/log?service=a%2Fb"}) {
    auto reply = fixture.Get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "Not Found\n") << target;
  }
}

TEST(LogStreamTest, SendsTheFileThenNewLinesAsEvents) {
  LogServiceFixture fixture;
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "before")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", "before \n"));
  Stream stream(fixture.port(), "svc");
  std::string got = stream.ReadUntil("before");
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  // The first event is the file's own header line: a file this small is sent from its beginning.
  EXPECT_NE(got.find("event: message\ndata: Log file created at: "), std::string::npos);
  // Taken before the post, as a lower bound for the id of the event that follows.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "during")).status, 200);
  // The needle includes the end of the event ("\n " after the data, then "\n\n"), so the whole
  // event has arrived before it is taken apart.
  got = stream.ReadUntil("during \n \n\n");
  std::size_t at = got.find(": \nid: ");
  ASSERT_NE(at, std::string::npos);
  // Searches backwards from "during" to the start of the same event, past the ids of earlier ones.
  std::size_t event = got.rfind(": \nid: ", got.find("during"));
  // The marker ": \nid: " is 7 characters long, so the number begins at event + 7; stoll stops at
  // the newline after it.
  std::int64_t id = std::stoll(got.substr(event + 7));
  // Ids are Unix times in seconds. One second of slack below and ten above allow for rounding and
  // a slow run.
  EXPECT_GE(id, before - 1);
  EXPECT_LE(id, before + 10);
  EXPECT_NE(got.find("\nevent: message\ndata: 127.0.0.1:"), std::string::npos);
}

TEST(LogStreamTest, ALargeFileStartsOneMebibyteBeforeItsEnd) {
  LogServiceFixture fixture;
  fs::path dir = fixture.central() / "big";
  fs::create_directories(dir);
  // 3 MiB of numbered 100-byte lines: the window starts inside one.
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) {
    // 99 digits, the newline and the terminating NUL make exactly 101 bytes.
    char line[101];
    std::snprintf(line, sizeof line, "%099d\n", i);
    content += line;
  }
  std::ofstream(dir / "big.log.1", std::ios::binary) << content;
  // The stream finds a service's current file through this link, so a file written by hand needs
  // one too.
  fs::create_symlink("big.log.1", dir / "big.log");
  // The loop stops at 31,458 lines or 3,145,800 bytes, so the window starts at 2,097,224. That is
  // 24 bytes into a line, and `first` holds the remaining 75 characters.
  const std::size_t start = content.size() - 1024 * 1024;
  const std::size_t line_end = content.find('\n', start);
  const std::string first = content.substr(start, line_end - start);
  const std::string last = content.substr(content.size() - 100, 99);
  const std::size_t line_begin = content.rfind('\n', start) + 1;
  const std::string whole = content.substr(line_begin, line_end - line_begin);
  std::string got;
  platform::http::testing::HttpTestClient client;
  auto reply = client.Send({.url = fixture.Url("/log?service=big"),
                            .timeout = 20s,
                            .on_body = [&](std::string_view piece) {
                              // `last` may be split between two pieces, so the search goes back
                              // 200 bytes, more than its 99, without scanning everything again.
                              std::size_t from = got.size() > 200 ? got.size() - 200 : 0;
                              got.append(piece);
                              // Returning false ends the transfer; a live stream would otherwise
                              // stay open until the timeout.
                              return got.find(last, from) == std::string::npos;
                            }});
  ASSERT_NE(got.find(last), std::string::npos);
  std::size_t data = got.find("data: ");
  ASSERT_NE(data, std::string::npos);
  ASSERT_LT(first.size(), 99u);  // the rest of a line
  EXPECT_EQ(got.substr(data + 6, first.size() + 1), first + "\n");
  EXPECT_EQ(got.find("data: " + whole), std::string::npos);
  // An event has six newlines: one each after the comment, id, event and data lines, and two at
  // the end. Equality shows one event for each line in the window, the cut one included.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
            6 * std::count(content.begin() + start, content.end(), '\n'));
}

TEST(LogStreamTest, FollowsARotationAndEndsWhenTheClientLeaves) {
  testing::ManualClock clock;
  LogServerSettings settings;
  settings.clock = clock.AsClock();
  settings.writer.RotateAtEndOfDay = true;
  LogServiceFixture fixture(std::move(settings));
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "day-one")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", "day-one \n"));
  {
    Stream stream(fixture.port(), "svc");
    ASSERT_NE(stream.ReadUntil("day-one").find("day-one"), std::string::npos);
    EXPECT_EQ(fixture.server().ActiveStreams(), 1);
    // A full day crosses midnight whatever time the clock showed, so the next message must open a
    // new file.
    clock.Advance(24h);
    ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "day-two")).status, 200);
    std::string got = stream.ReadUntil("day-two");
    // The search begins at "day-one", past the first file's header, so a match can only be the
    // header of the new file.
    std::size_t header = got.find("data: Log file created at: ", got.find("day-one"));
    ASSERT_NE(header, std::string::npos) << got;
    EXPECT_LT(header, got.find("day-two"));
    EXPECT_EQ(DatedFiles(fixture.central() / "svc").size(), 2u);
    stream.Leave();
    // No further line arrives: the stream must notice the departure itself.
    EXPECT_TRUE(WaitForNoStreams(fixture.server()));
  }
}

TEST(LogRotationTest, SizeRotationThroughRequests) {
  LogServerSettings settings;
  settings.writer.MaxFileSize = 1;
  LogServiceFixture fixture(std::move(settings));
  // Each message is 99,953 or 99,954 bytes, so twelve come to about 1.2 million: too much for one
  // file below 1,000,000 bytes, but little enough for two.
  auto content = [](int i) { return std::string(99'950, 'x') + "-L" + std::to_string(i); };
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(fixture.Post("/log", MessageBody("svc", content(i))).status, 200);
  }
  ASSERT_TRUE(fixture.WaitForLine("svc", "-L11 \n"));
  auto files = DatedFiles(fixture.central() / "svc");
  ASSERT_EQ(files.size(), 2u);
  // The link holds a bare file name, not a path, and must have moved on to the newer file.
  EXPECT_EQ(fs::read_symlink(fixture.central() / "svc" / "svc.log"), fs::path(files.back()));
  std::set<std::string> lines;
  for (const auto& name : files) {
    EXPECT_LT(fs::file_size(fixture.central() / "svc" / name), 1'000'000u);
    std::istringstream in(ReadFile(fixture.central() / "svc" / name));
    // Drops the prefix up to the ") " after the machine name. A line without a parenthesis gives
    // npos + 2, which wraps to 1, so it only loses its first character.
    for (std::string line; std::getline(in, line);) lines.insert(line.substr(line.find(')') + 2));
  }
  // Each message must be found whole, so none was lost or cut where the files changed. The added
  // space is part of the written line format.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(lines.count(content(i) + " ")) << i;
}

TEST(LogRotationTest, DayRotationAndRetentionThroughRequests) {
  testing::ManualClock clock;
  LogServerSettings settings;
  settings.clock = clock.AsClock();
  settings.writer.RotateAtEndOfDay = true;
  settings.writer.DaysToKeepFiles = 7;
  LogServiceFixture fixture(std::move(settings));
  fs::path dir = fixture.central() / "svc";
  fs::create_directories(dir);
  std::ofstream(dir / "svc.log.20200101-000000.1") << "ancient\n";
  // 30 days back, well past the 7 that are kept.
  auto ancient =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 30 * 86400;
  timespec times[2] = {{ancient, 0}, {ancient, 0}};
  // The file was created a moment ago, so its modification time has to be set back by hand to make
  // it old.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "svc.log.20200101-000000.1").c_str(), times, 0), 0);
  std::ofstream(dir / "svc.log.recent") << "recent\n";

  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "one")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", "one \n"));
  clock.Advance(24h);
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "two")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", "two \n"));
  // Old files may be removed some time after the new line is written, so the deletion gets up to
  // about 5 s.
  for (int i = 0; i < 500 && fs::exists(dir / "svc.log.20200101-000000.1"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(dir / "svc.log.20200101-000000.1"));
  EXPECT_TRUE(fs::exists(dir / "svc.log.recent"));
  EXPECT_EQ(DatedFiles(dir).size(), 3u);  // recent + two days
}

TEST(LogArchiveTest, AServicesFilesReadBackWithoutTheLink) {
  LogServiceFixture fixture;
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "archived-line")).status, 200);
  // A second service with its own line, so that the archive has something it must leave out.
  ASSERT_EQ(fixture.Post("/log", MessageBody("other", "not-here")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", "archived-line \n"));
  auto reply = fixture.Get("/log/archive?service=svc");
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.headers.Get("Content-Disposition"), "attachment; filename=svc.tar.gz");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/octet-stream");
  auto entries = testing::ReadTarGz(reply.body);
  ASSERT_TRUE(entries);
  auto files = DatedFiles(fixture.central() / "svc");
  // DatedFiles skips links, so equal counts show that "svc.log" was not packed. The entry name
  // below is the bare file name, without a directory.
  ASSERT_EQ(entries->size(), files.size());
  ASSERT_EQ(entries->begin()->first, files.front());
  EXPECT_NE(entries->begin()->second.find("archived-line"), std::string::npos);
}

TEST(LogArchiveTest, MissingAndUnsafeServices) {
  LogServiceFixture fixture;
  fs::create_directories(fixture.base() / "files" / "secret");
  // Gives a path that climbs out of the log directory a real log file to find, so a leak would be
  // visible.
  std::ofstream(fixture.base() / "files" / "secret" / "data.log") << "secret\n";
  auto empty = fixture.Get("/log/archive");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  for (const char* target :
       {"/log/archive?service=never", "/log/archive?service=..", "/log/archive?service=..%2Fsecret",
        "/log/archive?service=.", "/log/archive?service=%2Fetc"}) {
    auto reply = fixture.Get(target);
    // StatusFor keeps 200 for kArchive, so a client learns of the failure from the content type
    // and the JSON body, not from the status.
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json") << target;
    EXPECT_EQ(reply.body.rfind(
                  "{\"status\":\"FAIL\",\"body\":null,\"message\":\"Unable to tar files - ", 0),
              0u)
        << target << ": " << reply.body;
    // One of the targets contains this word, so the message must neither repeat the requested path
    // nor show the file's content.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
}

TEST(LogArchiveTest, AFailureAfterPartOfTheArchiveEndsTheConnectionWithoutTheLastChunk) {
  LogServerSettings settings;
  settings.compress = [](const std::string& src, const ArchiveSink& sink,
                         platform::budget::ResourceBudget* descriptors) {
    // The real archive goes through the sink first and the error is set afterwards, so the failure
    // comes when data has already been produced.
    CompressResult result = Compress(src, sink, descriptors);
    result.error = Error{ErrorKind::kArchive, "read failed"};
    return result;
  };
  LogServiceFixture fixture(std::move(settings));
  std::string big;
  // The unsigned product wraps around and gives digits that compress poorly, so the archive stays
  // large enough for part of it to be sent before the failure.
  for (int i = 0; big.size() < 2'000'000; ++i) big += std::to_string(i * 2654435761u) + "\n";
  fs::create_directories(fixture.central() / "svc");
  std::ofstream(fixture.central() / "svc" / "svc.log.1") << big;
  // A raw connection keeps the chunk framing that an HTTP client would strip.
  RawConnection connection(fixture.port());
  connection.Send("GET /log/archive?service=svc HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string raw = connection.ReadToClose(10s);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_GT(raw.size(), 10000u);
  // The zero-length chunk marks a complete body. Leaving it out is the only sign of failure left,
  // as the status and headers have already gone out.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "closing chunk sent";
  EXPECT_EQ(raw.find("\"FAIL\""), std::string::npos);
  // curl reports the transfer as failed.
  auto reply = fixture.Get("/log/archive?service=svc");
  EXPECT_FALSE(reply.error.empty());
}

TEST(LogArchiveTest, AServiceNameCannotAddHeaderLines) {
  LogServiceFixture fixture;
  // The directory really has the line break in its name, so the archive succeeds and the name
  // reaches the Content-Disposition header.
  fs::create_directories(fixture.central() / "a\r\nX-Injected: yes");
  auto reply = fixture.Get("/log/archive?service=a%0d%0aX-Injected:%20yes");
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_FALSE(reply.headers.Has("X-Injected"));
  std::string disposition = reply.headers.Get("Content-Disposition");
  EXPECT_EQ(disposition.find('\r'), std::string::npos);
  EXPECT_EQ(disposition.find('\n'), std::string::npos);
  // Only the part before the line break is fixed here; what takes the place of the rest is left
  // open.
  EXPECT_EQ(disposition.rfind("attachment; filename=a", 0), 0u) << disposition;
}

TEST(LogLimitsTest, StreamsAndArchivesPastTheirCapsAre503UntilOneEnds) {
  // These are declared before the fixture, so they outlive the server whose compress hook refers
  // to them.
  std::mutex mutex;
  std::condition_variable changed;
  bool archiving = false, release = false;
  LogServerSettings settings;
  settings.max_streams = 1;
  settings.max_archives = 1;
  settings.compress = [&](const std::string& src, const ArchiveSink& sink,
                          platform::budget::ResourceBudget* descriptors) {
    std::unique_lock lock(mutex);
    archiving = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can take it while the archive holds its slot. The 10
    // s limit keeps a failed test from hanging, and later calls pass at once because `release`
    // stays true.
    changed.wait_for(lock, 10s, [&] { return release; });
    return Compress(src, sink, descriptors);
  };
  LogServiceFixture fixture(std::move(settings));
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "x")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", " x \n"));

  auto stream = std::make_unique<Stream>(fixture.port(), "svc");
  ASSERT_NE(stream->ReadUntil(" x ").find(" x "), std::string::npos);
  auto refused = fixture.Get("/log?service=svc");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many live streams, try again later\n");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  stream->Leave();
  // The slot is free only once the server has seen the departure; a new stream before that could
  // still get 503.
  ASSERT_TRUE(WaitForNoStreams(fixture.server()));
  Stream again(fixture.port(), "svc");
  EXPECT_NE(again.ReadUntil(" x ").find(" x "), std::string::npos);

  std::thread first([&] { EXPECT_EQ(fixture.Get("/log/archive?service=svc").status, 200); });
  {
    std::unique_lock lock(mutex);
    // Until the hook has been entered the first request may not hold the slot, and the second
    // could take it instead.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return archiving; }));
  }
  auto busy = fixture.Get("/log/archive?service=svc");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body,
            "{\"status\":\"FAIL\",\"body\":null,\"message\":\"Too many archives in progress, try "
            "again later\"}\n");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(fixture.server().ActiveArchives(), 0);
  EXPECT_EQ(fixture.Get("/log/archive?service=svc").status, 200);
}

TEST(LogLimitsTest, StreamsAndArchivesThatFindNoDescriptorLeftAre503) {
  // One budget for the writer's open file (1), a stream (2) and nothing more.
  platform::budget::ResourceBudget budget({.descriptors = 3});
  LogServerSettings settings;
  settings.descriptors = &budget;
  LogServiceFixture fixture(std::move(settings));
  ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "x")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("svc", " x \n"));
  // The writer keeps the file open after the line is written, so one descriptor stays in use.
  EXPECT_EQ(budget.DescriptorsInUse(), 1u);

  auto stream = std::make_unique<Stream>(fixture.port(), "svc");
  ASSERT_NE(stream->ReadUntil(" x ").find(" x "), std::string::npos);
  // The writer's one and the stream's two use up the budget, so the requests below fail on
  // descriptors and report kNoDescriptorLeft.
  EXPECT_EQ(budget.DescriptorsInUse(), 3u);
  auto refused = fixture.Get("/log?service=svc");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, std::string(platform::budget::kNoDescriptorLeft) + "\n");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  auto busy = fixture.Get("/log/archive?service=svc");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find(platform::budget::kNoDescriptorLeft), std::string::npos) << busy.body;
  // A new service's line still gets written: the writer closes its least
  // recently written file to open the new one.
  ASSERT_EQ(fixture.Post("/log", MessageBody("other", "y")).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("other", " y \n"));

  stream->Leave();
  ASSERT_TRUE(WaitForNoStreams(fixture.server()));
  // With the stream gone its two descriptors are free again, enough for an archive and, after it,
  // for another stream.
  EXPECT_EQ(fixture.Get("/log/archive?service=svc").status, 200);
  Stream again(fixture.port(), "svc");
  EXPECT_NE(again.ReadUntil(" x ").find(" x "), std::string::npos);
}

TEST(LogViewerTest, TheStreamerRouteServesTheViewerPage) {
  LogServiceFixture fixture;
  auto reply = fixture.Get("/log/streamer?service=svc");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "text/html");
  // EventSource is the browser's client for server-sent events, the format that the stream route
  // sends.
  EXPECT_NE(reply.body.find("EventSource"), std::string::npos);
}

TEST(LogServerStopTest, StopWritesQueuedLinesToStableStorageAndRefusesLaterOnes) {
  LogServerSettings settings;
  // An hour between flushes rules out the timer, so whatever is in the file after Stop was written
  // out by Stop.
  settings.flush_interval = std::chrono::hours(1);
  LogServiceFixture fixture(std::move(settings));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(fixture.Post("/log", MessageBody("svc", "line" + std::to_string(i))).status, 200);
  }
  fixture.server().Stop();
  // Read without waiting for a line: when Stop returns, the queue must already be in the file.
  std::string text = ReadFile(fixture.central() / "svc" / "svc.log");
  for (int i = 0; i < 50; ++i) {
    // The spaces on both sides keep "line1" from matching "line10".
    EXPECT_NE(text.find(" line" + std::to_string(i) + " \n"), std::string::npos) << i;
  }
  auto late = fixture.Post("/log", MessageBody("svc", "late"));
  // HTTP requests are still answered after Stop; IncomingMessage refuses the item and Queue turns
  // that into kStopping.
  EXPECT_EQ(late.status, 503);
  fixture.server().Stop();  // twice is harmless
}

}  // namespace
}  // namespace log_server
