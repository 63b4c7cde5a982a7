/*
 * Drives an HTTP server from tests in two ways: through libcurl, which parses the reply, and
 * through a raw loopback socket, which sends and returns exact bytes. For curl, Send passes a
 * Transfer on its stack to the callbacks, which fill the response while curl_easy_perform runs.
 * The raw readers share buffered_, where bytes received past a marker or reply wait for the next
 * read. Their limits become a deadline on entry, so many small reads do not extend the wait.
 */
#include "platform/http/testing/http_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform::http::testing {

namespace {

// Reached by the callbacks through their user pointer. Both pointers refer to objects of the
// running Send call, and upload_position counts the bytes of request->body already given to curl.
struct Transfer {
  const ClientRequest* request;
  ClientResponse* response;
  std::size_t upload_position = 0;
};

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ClientResponse& response = *transfer->response;
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier interim reply is done with.
    if (response.status >= 100 && response.status < 200) {
      // With a 100 followed by a 200, status still holds 100 when the second status line arrives,
      // so 100 is recorded here before 200 replaces it.
      response.interim_statuses.push_back(response.status);
    }
    std::size_t space = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8, so atoi starts at index 9 and stops after 200.
    response.status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    response.headers = Headers();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.Add(line.substr(0, colon), value);
  }
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (transfer->request->on_body) {
    // Returning fewer bytes than were delivered makes curl abort the transfer, which is how
    // on_body ends a download early.
    return transfer->request->on_body(piece) ? piece.size() : 0;
  }
  transfer->response->body.append(piece);
  return piece.size();
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  const ClientRequest& request = *transfer->request;
  if (request.body_source) return request.body_source(buffer, room);
  const std::string& body = *request.body;
  // For a 10-byte body and room for 4, successive calls give 4, 4 and 2 bytes; after that n is 0,
  // which curl takes as the end of the upload.
  std::size_t n = std::min(room, body.size() - transfer->upload_position);
  body.copy(buffer, n, transfer->upload_position);
  transfer->upload_position += n;
  return n;
}

void InitCurlOnce() {
  // curl_global_init is not thread-safe in every libcurl build, so clients created on several
  // threads share one guarded call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpTestClient::HttpTestClient() {
  InitCurlOnce();
  curl_ = curl_easy_init();
}

HttpTestClient::~HttpTestClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

ClientResponse HttpTestClient::Send(const ClientRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the options of the previous Send but keeps live connections, so requests on one client
  // can reuse a connection.
  curl_easy_reset(curl);
  ClientResponse response;
  Transfer transfer{&request, &response};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Long enough that a missing 100 Continue would show as a failed test
  // rather than a silent one-second wait.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 30000L);

  bool has_body = request.body.has_value() || static_cast<bool>(request.body_source);
  if (request.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD reply announces but does not carry.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    if (!request.chunked && request.body) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
    // CURLOPT_UPLOAD alone would send PUT; this puts the requested method on the request line.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (has_body && request.chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  // Without an explicit Expect, curl decides by itself; keep tests exact.
  bool explicit_expect =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& h) { return EqualsIgnoreCase(h.first, "Expect"); });
  // A name with nothing after the colon removes curl's own header instead of sending an empty one.
  if (has_body && !explicit_expect) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // Runs after the settings above, so it can override them.
  if (request.configure) request.configure(curl);
  CURLcode code = curl_easy_perform(curl);
  // curl keeps only a pointer to the list, so it must live until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &response.local_port);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &response.http_version);
  if (code != CURLE_OK) {
    response.error = curl_easy_strerror(code);
    // A false from on_body also ends up here as a write error, so the status received before it is
    // kept. Without on_body, 0 marks the failure.
    if (!request.on_body) response.status = 0;
  }
  return response;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
  }
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, as when the destructor follows an explicit Close.
  fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// One read with a deadline: >0 bytes, 0 at the end of the stream, -1 on
// error (a reset), -2 on time-out.
ssize_t ReadWithDeadline(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so less than one millisecond left already counts as a time-out.
  if (left.count() <= 0) return -2;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -2;
  char buffer[16384];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n < 0 ? -1 : n;
}

}  // namespace

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches leftovers before reading, and the whole buffer each time, so a marker split across
    // two reads is still found.
    std::size_t at = buffered_.find(marker);
    if (at != std::string::npos) {
      std::string out = buffered_.substr(0, at + marker.size());
      buffered_.erase(0, at + marker.size());
      return out;
    }
    if (fd_ < 0 || ReadWithDeadline(fd_, buffered_, deadline) <= 0) {
      // On time-out, reset or end of stream the caller gets what arrived, without the marker, and
      // the buffer is left empty.
      return std::exchange(buffered_, {});
    }
  }
}

std::string RawConnection::ReadToClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && ReadWithDeadline(fd_, buffered_, deadline) > 0) {
  }
  return std::exchange(buffered_, {});
}

// Returns head and body of one reply, or an empty string if either is incomplete at the deadline.
// Without a Content-Length the length is 0, so only the head is returned and body bytes stay
// buffered.
std::string RawConnection::ReadReply(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string head = ReadUntil("\r\n\r\n", limit);
  if (!head.ends_with("\r\n\r\n")) return {};
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::size_t at = lower.find("\r\ncontent-length:");
  // The search text is 17 characters long, so parsing starts right after the colon; strtoul skips
  // the space. The leading line break keeps names that merely end in content-length from matching.
  if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  while (buffered_.size() < length) {
    if (fd_ < 0 || ReadWithDeadline(fd_, buffered_, deadline) <= 0) return {};
  }
  std::string reply = head + buffered_.substr(0, length);
  buffered_.erase(0, length);
  return reply;
}

bool RawConnection::ClosedByPeer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Data that arrives before the close is kept in buffered_ and does not end the loop.
    ssize_t n = ReadWithDeadline(fd_, buffered_, deadline);
    if (n == 0) return true;
    if (n == -1) return true;  // reset
    if (n < 0) return false;   // time-out
  }
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  connection.Send(bytes);
  // Reads until the server closes, so a connection it keeps open costs the full limit.
  return connection.ReadToClose(limit);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "Threads:" followed by a tab and 12, substr(8) starts at the tab, which stoi skips.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace platform::http::testing
