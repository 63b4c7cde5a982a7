// Fan-out of one service's live stream: N subscribers of GET /log?service=S
// on one epoll loop while a second thread posts lines at a fixed rate. Each
// line carries its send time; every subscriber records the delivery latency
// of every line. Prints how many subscribers got every line and the latency
// p50/p99.
//
//   fanout PORT SERVICE SUBSCRIBERS RATE SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Seconds since the epoch. The poster writes this clock into each line and the epoll loop
// subtracts it on arrival, so both ends of a latency come from the same clock.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Opens a blocking loopback connection. A failed connect ends the process, so callers use the
// returned descriptor without checking it.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Turns off Nagle's algorithm, so a small POST leaves at once and no send delay is counted as
  // delivery latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take just part of the text, so the loop resumes at the first unsent byte. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE, and that error ends the run.
void SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    sent += static_cast<std::size_t>(n);
  }
}

// One stream's state. pending holds the bytes after the last newline, seen has one flag per
// sequence number, and count equals the number of flags set, so a line delivered twice counts
// once.
struct Subscriber {
  int fd = -1;
  std::string pending;
  std::vector<char> seen;
  long count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: fanout PORT SERVICE SUBSCRIBERS RATE SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string service = argv[2];
  const int subscribers = std::atoi(argv[3]);
  const int rate = std::atoi(argv[4]);
  // Sequence numbers run from 0 to total - 1; a rate of 100 for 5 seconds gives 500 lines, 0 to
  // 499.
  const long total = static_cast<long>(rate) * std::atoi(argv[5]);

  int epoll = ::epoll_create1(0);
  std::vector<Subscriber> subs(static_cast<std::size_t>(subscribers));
  for (int i = 0; i < subscribers; ++i) {
    subs[i].fd = Connect(port);
    subs[i].seen.assign(static_cast<std::size_t>(total), 0);
    SendAll(subs[i].fd, "GET /log?service=" + service + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    // The event carries the index into subs rather than the descriptor, so the loop reaches the
    // subscriber's state directly.
    epoll_event event{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, subs[i].fd, &event);
  }
  std::vector<double> latencies;
  // A subscriber adds at most one latency per sequence number, so this capacity is never exceeded
  // and push_back does not reallocate while latencies are being measured.
  latencies.reserve(static_cast<std::size_t>(total) * subscribers);
  // Zero means the poster is still sending. The poster thread writes both values and the main
  // thread reads them, hence the atomics.
  std::atomic<double> stop_at{0};
  std::atomic<double> posted_in{0};

  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start windows sent
    int fd = Connect(port);
    const double start = Now();
    char reply[4096];
    for (long seq = 0; seq < total; ++seq) {
      double delay = start + static_cast<double>(seq) / rate - Now();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      char body[160];
      int size =
          std::snprintf(body, sizeof body,
                        R"({"machine_name":"bench","service":"%s","content":"seq=%ld at=%.6f"})",
                        service.c_str(), seq, Now());
      SendAll(fd,
              "POST /log HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(size) + "\r\n\r\n" + std::string(body, size));
      // One small reply with a Content-Length body: read until it is whole.
      std::string got;
      for (;;) {
        ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n <= 0) std::exit(1);
        got.append(reply, static_cast<std::size_t>(n));
        std::size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        std::size_t length_at = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". Without that header the length is 0 and the
        // reply ends at its blank line.
        std::size_t length = length_at == std::string::npos
                                 ? 0
                                 : std::strtoul(got.c_str() + length_at + 16, nullptr, 10);
        // The connection is reused, so bytes left unread would be taken for the next reply.
        // Headers of 80 bytes, the 4-byte separator and a 15-byte body need 99 bytes.
        if (got.size() >= head + 4 + length) break;
      }
    }
    posted_in = Now() - start;
    // Leaves ten seconds for lines still on their way; the loop ends sooner once every subscriber
    // is complete.
    stop_at = Now() + 10;
    ::close(fd);
  });

  long complete = 0;
  epoll_event events[256];
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // The 200 ms timeout wakes the loop even when nothing arrives, so the stop_at check below
    // still runs.
    int ready = ::epoll_wait(epoll, events, 256, 200);
    double now = Now();
    for (int e = 0; e < ready; ++e) {
      Subscriber& sub = subs[events[e].data.u32];
      ssize_t n = ::recv(sub.fd, buffer.data(), buffer.size(), 0);
      // A closed stream stays readable, so without removal epoll would report it again on every
      // wait.
      if (n <= 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, sub.fd, nullptr);
        continue;
      }
      sub.pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (;;) {
        std::size_t end = sub.pending.find('\n', from);
        if (end == std::string::npos) break;
        const char* line = sub.pending.data() + from;
        std::size_t length = end - from;
        const char* seq = static_cast<const char*>(memmem(line, length, "seq=", 4));
        if (seq != nullptr) {
          char* after;
          long number = std::strtol(seq + 4, &after, 10);
          // strtol stops at the space after the number, and the 4 skipped characters are " at=".
          // In "seq=17 at=12.500000" this reads 17, then 12.5.
          double sent = std::strtod(after + 4, nullptr);
          if (number >= 0 && number < total && !sub.seen[number]) {
            sub.seen[number] = 1;
            ++sub.count;
            if (sub.count == total) ++complete;
            latencies.push_back(now - sent);
          }
        }
        from = end + 1;
      }
      // Drops the complete lines and keeps the unfinished tail, which the next read completes.
      sub.pending.erase(0, from);
    }
    if (complete == subscribers) break;
    if (stop_at > 0 && now > stop_at) break;
  }
  // Joined before posted_in is read, so the printed time is the final one.
  poster.join();
  std::sort(latencies.begin(), latencies.end());
  // Picks the sample at index q * size from the sorted list, in milliseconds. With 1000 samples,
  // 0.5 picks index 500, and 1.0 gives 1000, which is clamped to 999, the maximum.
  auto pct = [&](double q) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))] *
           1000;
  };
  std::printf("posted %ld lines in %.1fs (%.0f lines/s)\n", total, posted_in.load(),
              total / posted_in.load());
  std::printf("subscribers with every line: %ld/%d\n", complete, subscribers);
  std::printf("deliveries %zu of %ld\n", latencies.size(), total * subscribers);
  std::printf("latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.99), pct(1.0));
  return 0;
}
