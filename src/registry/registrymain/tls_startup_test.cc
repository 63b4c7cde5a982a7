// HTTPS start-up of the real server binary: every TLS option and its
// start-up errors, HTTP/2 and HTTPS/1.1 on the public listener, the internal
// listener, client certificates with enable-auth, and the registry API over
// HTTP/2 (multipart push, ranged download).
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/tls_test_client.h"
#include "platform/testing/child_process.h"

// POSIX leaves this declaration to the program; the Registry constructor filters the list for its
// child.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::SendTls;
using platform::http::testing::TlsClientOptions;
namespace fs = std::filesystem;

// Directory of the certificates shared by the suite. Cert() dereferences it, so it may be called
// only between SetUpTestSuite and TearDownTestSuite.
fs::path* certs = nullptr;

// kivo-registry with standard output and error in files of `dir`.
class Registry {
 public:
  // The child reads nothing from standard input, and its output goes to files that Out() and Err()
  // can read while it runs or after it ended. The paths may be temporaries because addopen copies
  // them.
  Registry(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> text = {KIVO_REGISTRY_BIN, "-base-path", dir.string(), "-log_dir",
                                     (dir / "logs").string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of text, so text must be complete before this loop and live
    // until the spawn. Both arrays end in a null pointer, as exec requires.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      // Drops each variable whose name starts with KIVO_, so the server does not pick up such
      // settings from the shell that runs the test.
      if (std::string(*e).rfind("KIVO_", 0) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Registry() {
    // Exit() sets pid_ to -1 once it has reaped the child. Without this test, kill(-1) would
    // signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Waits for the end, so the child leaves no zombie and no longer writes to the directory
      // when TearDown removes it.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once the process ended within `limit`, else -1.
  int Exit(std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes this a poll every 20 ms, so a server that keeps running costs the limit and
      // then yields -1 instead of blocking the test.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is told apart as in a shell: signal 11 gives 139.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Out() const { return Read("out"); }
  std::string Err() const { return Read("err"); }

 private:
  // Opens the file anew on each call and so returns what the child has written up to now; a file
  // that cannot be opened gives an empty string.
  std::string Read(const char* name) const {
    std::ifstream file(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  fs::path dir_;
  // Above zero only while there is a child to signal or reap.
  pid_t pid_ = -1;
};

// Ephemeral ports the kernel hands out in turn, unlike a fixed range that
// tests running at once would share; never the same twice in a row.
int FreePort() {
  static int last = 0;
  int port = platform::testing::UnusedLoopbackPort();
  while (port == last) port = platform::testing::UnusedLoopbackPort();
  return last = port;
}

std::string Cert(const std::string& name) { return (*certs / name).string(); }

class TlsStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new fs::path(platform::http::testing::MakeTestCertificates());
  }
  static void TearDownTestSuite() {
    // An empty path means the certificates could not be made; SetUp then fails each test, and
    // there is nothing to remove.
    if (!certs->empty()) fs::remove_all(*certs);
    delete certs;
  }
  void SetUp() override {
    ASSERT_FALSE(certs->empty());
    // Process id and test name keep tests that run at the same time in separate directories.
    dir_ = fs::temp_directory_path() /
           ("kivo-tls-startup-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "logs");
  }
  // The servers are locals of the test bodies, so they have been killed and reaped before this
  // runs.
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Https(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-listen_addr",     "127.0.0.1:" + std::to_string(port),
                                     "-use-https",       "-server-cert",
                                     Cert("server.pem"), "-server-key",
                                     Cert("server.key")};
    // The extra options go last, so that a repeated one takes the place of the one above: the
    // missing key case passes a second -server-key and expects the error to name that file.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Trusts the suite's own CA. http2 is an offer, not a demand: some tests pass true and expect an
  // HTTP/1.1 reply.
  static TlsClientOptions Client(bool http2) {
    TlsClientOptions options;
    options.ca_file = Cert("ca.pem");
    options.http2 = http2;
    return options;
  }

  // The first reply from `url` within 30 s (status 0 if none); a generous
  // bound, as start-up under the thread sanitizer on a loaded machine is slow.
  static ClientResponse WaitServing(const std::string& url, const TlsClientOptions& options) {
    ClientResponse reply;
    for (int i = 0; i < 600; ++i) {
      reply = SendTls(ClientRequest{.url = url, .timeout = 2s}, options);
      // Status 0 means no reply yet. Another status ends the wait even if it is an error, which
      // the client certificate test needs to see its 401.
      if (reply.status != 0) break;
      std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  fs::path dir_;
};

TEST_F(TlsStartupTest, ConfigurationErrorsEndStartUp) {
  // (An unusable CA file already ends start-up when the outbound client
  // settings are built, before the listeners' TLS.)
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> err_has;
  };
  // The expected texts also fix how a wrong value is echoed: TLS1.2 comes back in lower case,
  // while the cipher suite keeps its spelling.
  const std::vector<Case> cases = {
      {"missing key",
       {"-server-key", (dir_ / "absent.key").string()},
       {"Could not set up tls from given cert files", "absent.key: No such file or directory"}},
      {"key of another certificate",
       {"-server-key", Cert("client.key")},
       {"Could not set up tls from given cert files"}},
      {"unknown minimum version",
       {"-min-tls-version", "TLS1.2"},
       {"Could not configure TLS Version, options are: tls_1.0, tls_1.1, tls_1.2, tls_1.3",
        "No such version tls1.2"}},
      {"unknown maximum version", {"-max-tls-version", "tls_1.4"}, {"No such version tls_1.4"}},
      {"unknown cipher suite",
       {"-cipher-suites", "TLS_AES_128_GCM_SHA256,Tls_Made_Up"},
       {"Could not configure TLS Ciphers, options are: tls_rsa_with_3des_ede_cbc_sha, "
        "tls_rsa_with_aes_128_cbc_sha,",
        "No such cipher suite Tls_Made_Up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case. It reuses dir_, but its error file is truncated at the spawn, so
    // text from an earlier case cannot satisfy this one.
    Registry registry(dir_, Https(FreePort(), c.args));
    // 255 is the server's own exit status; a crash would give 128 plus the signal, and a server
    // that started after all would give -1.
    EXPECT_EQ(registry.Exit(), 255) << registry.Err();
    std::string err = registry.Err();
    for (const std::string& text : c.err_has) {
      EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
    }
  }
}

TEST_F(TlsStartupTest, CipherSuiteLinesAndOptionsThatServe) {
  int port = FreePort();
  Registry registry(
      dir_,
      Https(port,
            {"-cipher-suites",
             "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,tls_ecdhe_ecdsa_with_aes_256_gcm_sha384",
             "-min-tls-version", "TLS_1.2", "-max-tls-version", "Tls_1.2",
             // The listener ignores a CA file without enable-auth.
             "-ca-cert", Cert("other_ca.pem")}));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/registry/status";
  auto reply = WaitServing(url, Client(true));
  ASSERT_EQ(reply.status, 200) << reply.error << registry.Err();
  EXPECT_EQ(reply.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_NE(reply.body.find("\"Running\""), std::string::npos);
  EXPECT_NE(registry.Out().find("Setting cipher suits  [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 "
                                "tls_ecdhe_ecdsa_with_aes_256_gcm_sha384]\n"),
            std::string::npos)
      << registry.Out();
  // The code points of the two suites, 0xC02B and 0xC02C, in the order in which the option lists
  // them.
  EXPECT_NE(registry.Out().find("selectedSuites  [49195 49196]\n"), std::string::npos);
  EXPECT_NE(registry.Err().find("Using tls"), std::string::npos);
  // This line appears when the CA file is loaded for client certificates; the enable-auth test
  // looks for it as present.
  EXPECT_EQ(registry.Err().find("to root CA"), std::string::npos);
  // The versions and suites hold at the handshake.
  std::string output;
  // The empty line from echo ends the input of s_client, so it exits after the handshake instead
  // of waiting; a failed handshake gives a non-zero status.
  std::string connect = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port);
  EXPECT_NE(platform::http::testing::RunCommand(connect + " -tls1_3", output), 0) << output;
  // A TLS 1.2 suite that is not among the two configured.
  EXPECT_NE(platform::http::testing::RunCommand(
                connect + " -tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", output),
            0)
      << output;
  // The counterpart of the two refusals: the same command with a configured suite succeeds, so
  // they come from the server's limits and not from the command.
  EXPECT_EQ(platform::http::testing::RunCommand(
                connect + " -tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", output),
            0)
      << output;
}

// HTTP/2 prohibits CBC suites under TLS 1.2. The client still offers HTTP/2, and the server must
// answer over HTTP/1.1 rather than fail.
TEST_F(TlsStartupTest, SuitesWithoutHttp2ServeHttp11Silently) {
  int port = FreePort();
  Registry registry(dir_, Https(port, {"-cipher-suites", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"}));
  auto reply =
      WaitServing("https://127.0.0.1:" + std::to_string(port) + "/registry/status", Client(true));
  ASSERT_EQ(reply.status, 200) << reply.error << registry.Err();
  EXPECT_EQ(reply.http_version, CURL_HTTP_VERSION_1_1);
}

TEST_F(TlsStartupTest, InternalListener) {
  for (bool internal_https : {true, false}) {
    SCOPED_TRACE(internal_https ? "use-https-internal" : "plain internal");
    int port = FreePort(), internal = FreePort();
    std::vector<std::string> more = {"-internal_listen_addr",
                                     "127.0.0.1:" + std::to_string(internal)};
    // Without this option the internal listener speaks plain HTTP while the public one keeps
    // HTTPS, which the second request confirms.
    if (internal_https) more.push_back("-use-https-internal");
    Registry registry(dir_, Https(port, more));
    std::string scheme = internal_https ? "https" : "http";
    auto reply = WaitServing(
        scheme + "://127.0.0.1:" + std::to_string(internal) + "/registry/status", Client(true));
    ASSERT_EQ(reply.status, 200) << reply.error << registry.Err();
    // The internal listener never offers HTTP/2.
    EXPECT_EQ(reply.http_version, CURL_HTTP_VERSION_1_1);
    // Waits again, because a reply from one listener does not show that the other is already
    // accepting.
    auto outer = WaitServing("https://127.0.0.1:" + std::to_string(port) + "/registry/status",
                             Client(false));
    EXPECT_EQ(outer.status, 200) << outer.error;
  }
}

TEST_F(TlsStartupTest, ClientCertificatesAuthenticateWithEnableAuth) {
  int port = FreePort(), internal = FreePort();
  Registry registry(
      dir_, Https(port, {"-enable-auth", "-ca-cert", Cert("ca.pem"), "-internal_listen_addr",
                         "127.0.0.1:" + std::to_string(internal), "-use-https-internal"}));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/registry/vm";
  auto anonymous = WaitServing(url, Client(true));
  ASSERT_NE(anonymous.status, 0) << anonymous.error << registry.Err();
  // A 401 and not a failed handshake: the listener lets a client without a certificate connect and
  // leaves the refusal to the request.
  EXPECT_EQ(anonymous.status, 401);
  struct Case {
    const char* cert;
    const char* key;
    int status;  // 0: refused at the handshake
  };
  // Three outcomes: 200 for an accepted identity, 401 where the handshake passes but the
  // certificate authenticates nobody, and 0 where the handshake itself is refused.
  const Case cases[] = {
      {"client.pem", "client.key", 200}, {"leaf_inter_chain.pem", "leaf_inter.key", 200},
      {"nocn.pem", "nocn.key", 401},     {"other.pem", "other.key", 0},
      {"noeku.pem", "noeku.key", 0},
  };
  for (bool http2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.cert) + (http2 ? " h2" : " http/1.1"));
      TlsClientOptions options = Client(http2);
      options.cert_file = Cert(c.cert);
      options.key_file = Cert(c.key);
      auto reply = SendTls(ClientRequest{.url = url}, options);
      EXPECT_EQ(reply.status, c.status) << reply.error << reply.body;
    }
  }
  EXPECT_NE(registry.Err().find("Adding " + Cert("ca.pem") + " to root CA"), std::string::npos);
  // The internal listener asks for no certificate and needs none.
  auto inside =
      WaitServing("https://127.0.0.1:" + std::to_string(internal) + "/registry/vm", Client(false));
  EXPECT_EQ(inside.status, 200) << inside.error;
}

// Builds a form body whose boundary must match the Content-Type header set by the caller. The line
// break after the content belongs to the next boundary, so empty content is valid. Content must
// not contain a line break followed by the boundary; the test image cannot, as its neighbouring
// bytes differ by 7 modulo 251 and those of CR LF do not.
std::string Multipart(const std::vector<std::array<std::string, 3>>& parts) {
  std::string body;
  for (const auto& [field, file, content] : parts) {
    body += "--kivo-boundary\r\nContent-Disposition: form-data; name=\"" + field +
            "\"; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            content + "\r\n";
  }
  return body + "--kivo-boundary--\r\n";
}

TEST_F(TlsStartupTest, RegistryApiOverHttp2) {
  int port = FreePort();
  Registry registry(dir_, Https(port));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(WaitServing(base + "/registry/status", Client(true)).status, 200) << registry.Err();
  std::string image(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide power-of-two buffer sizes, so a
  // block put in the wrong place shows. Byte 1000000 is 112 and the next one 119, so a range
  // shifted by one byte is caught as well.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  auto post = [&](const std::string& target, const std::string& body) {
    ClientRequest request{.method = "POST", .url = base + target, .body = body};
    request.headers.push_back({"Content-Type", "multipart/form-data; boundary=kivo-boundary"});
    return SendTls(request, Client(true));
  };
  // Asks before the push, while the store holds no disk.img; the part carries only the file name,
  // and its content is empty.
  auto check = post("/registry/vm/head?id=abc",
                    Multipart({{"tag", "tag", "release-1"}, {"image_files", "disk.img", ""}}));
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_NE(check.body.find("\"disk.img\":false"), std::string::npos) << check.body;
  auto push = post(
      "/registry/vm?id=abc&tag=release-1",
      Multipart({{"vm_files", "abc.yaml", "name: abc\n"}, {"image_files", "disk.img", image}}));
  // The requests below read what this push stored, so a failure ends the test here.
  ASSERT_EQ(push.status, 200) << push.body;

  auto pull = SendTls(ClientRequest{.url = base + "/registry/pull?id=abc&tag_name=release-1"},
                      Client(true));
  EXPECT_EQ(pull.status, 200);
  EXPECT_NE(pull.body.find("/download/images_dir/disk.img"), std::string::npos) << pull.body;

  ClientRequest ranged{.url = base + "/download/images_dir/disk.img"};
  // Both ends of a range are inclusive: 1000000 to 1000099 is 100 bytes, the length given to
  // substr below.
  ranged.headers.push_back({"Range", "bytes=1000000-1000099"});
  auto part = SendTls(ranged, Client(true));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, image.substr(1000000, 100));
  auto whole = SendTls(ClientRequest{.url = base + "/download/images_dir/disk.img"}, Client(true));
  EXPECT_EQ(whole.status, 200);
  // Compared as a truth value, so a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(whole.body == image);
  auto head = SendTls(
      ClientRequest{.method = "HEAD", .url = base + "/download/images_dir/disk.img"}, Client(true));
  // The length must be that of the whole file, 3145728, although a HEAD reply has no body.
  EXPECT_EQ(head.headers.Get("content-length"), std::to_string(image.size()));
  auto gone =
      SendTls(ClientRequest{.method = "DELETE", .url = base + "/registry/vm?id=abc"}, Client(true));
  EXPECT_EQ(gone.status, 200) << gone.body;
  // Plain HTTP to the TLS port is refused, and the server keeps serving.
  std::string plain = platform::http::testing::RawExchange(port, "GET / HTTP/1.1\r\n\r\n", 5s);
  EXPECT_TRUE(plain.starts_with("HTTP/1.0 400")) << plain;
  // A new connection, this time without HTTP/2, shows that the failed exchange harmed only itself.
  EXPECT_EQ(SendTls(ClientRequest{.url = base + "/registry/status"}, Client(false)).status, 200);
}

TEST_F(TlsStartupTest, LogStreamOverHttp2) {
  int port = FreePort();
  Registry registry(dir_, Https(port));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(WaitServing(base + "/registry/status", Client(true)).status, 200) << registry.Err();
  // The content is pasted into the JSON text without escaping, so it must hold no quotes or
  // backslashes.
  auto post = [&](const std::string& content) {
    return SendTls(ClientRequest{.method = "POST",
                                 .url = base + "/log",
                                 .body = R"({"machine_name":"n1","service":"h2svc","content":")" +
                                         content + "\"}"},
                   Client(true));
  };
  ASSERT_EQ(post("first").status, 200);
  std::atomic<bool> posted{false};
  std::string seen;
  std::thread poster;
  // The time limit bounds the test: if the live line never arrives, the stream ends after 20 s and
  // the checks on seen fail.
  ClientRequest stream{.url = base + "/log?service=h2svc", .timeout = 20s};
  stream.on_body = [&](std::string_view piece) {
    seen.append(piece);
    // exchange() returns the old value, so only the first piece starts the thread; assigning to a
    // thread that is still joinable would terminate the program. The post runs on its own thread
    // because a request made here would hold up the stream that is being read.
    if (!posted.exchange(true)) {
      // The stream is open: a new line must arrive on it.
      poster = std::thread([&] { post("live-over-h2"); });
    }
    // Searches all the text so far and not just this piece, since a line may be split between two.
    // Returning false ends the transfer.
    return seen.find("live-over-h2") == std::string::npos;  // leave once it came
  };
  auto reply = SendTls(stream, Client(true));
  // If no piece came, no thread was started. Otherwise it must be joined before it goes out of
  // scope, as destroying a joinable thread terminates the program.
  if (poster.joinable()) poster.join();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_NE(seen.find("data: "), std::string::npos) << seen;
  // The machine name from the posted JSON stands in parentheses before the content.
  EXPECT_NE(seen.find("(n1) live-over-h2"), std::string::npos) << seen;
}

}  // namespace
