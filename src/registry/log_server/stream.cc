// GET /log: the service list, or a live stream of one service's log.
#include <glog/logging.h>
#include <sys/stat.h>

#include "platform/tail/tail.h"
#include "registry/http_common/http_common.h"
#include "registry/log_server/event_stream.h"
#include "registry/log_server/log_server.h"
#include "registry/log_server/slot.h"

namespace log_server {
namespace {

// A new stream starts at most this far before the end of the current file.
constexpr std::int64_t kStartWindow = 1024 * 1024;
// A live stream reads at most about once per settle time: with hundreds of
// followers of a busy service, one wake per written line each would cost
// more than the lines (200 followers at 1,000 lines/s: 200,000 wakes a
// second).
constexpr std::chrono::milliseconds kStreamSettle{10};
// At most this many lines that are already read go out in one push.
constexpr int kBatchLines = 256;
// What a live stream holds: the file it follows and the change notifier
// that wakes it.
constexpr std::size_t kStreamDescriptors = 2;

std::pair<std::unique_ptr<platform::tail::Tail>, MaybeError> tailServiceLog(
    const LogServer& server, const std::string& service, std::chrono::milliseconds poll) {
  auto [path, error] = server.getLogFilePath(service);
  if (error) return {nullptr, error};
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return {nullptr, Error{ErrorKind::kNotFound, "stat " + service + ".log failed"}};
  }
  platform::tail::Options options;
  options.offset = info.st_size > kStartWindow ? info.st_size - kStartWindow : 0;
  options.reopen = true;
  options.poll_interval = poll;
  options.settle = kStreamSettle;
  auto [tail, tail_error] = platform::tail::Tail::Open(path, options);
  if (tail_error) {
    // Out of descriptors is the server's state, not the service's: the
    // client may try again.
    bool busy = tail_error->kind == platform::tail::ErrorKind::kNoDescriptor;
    return {nullptr, Error{busy ? ErrorKind::kBusy : ErrorKind::kNotFound, tail_error->text}};
  }
  return {std::move(tail), std::nullopt};
}

}  // namespace

void LogServer::HandleLogOutput(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto service = r.query.find("service");
  if (service != r.query.end() && !service->second.empty()) {
    streamLog(w, r, service->second);
    return;
  }
  boost::json::array names;
  for (auto& name : getLogServices()) names.emplace_back(std::move(name));
  http_common::OutputJsonSuccess(w, std::move(names));
}

void LogServer::streamLog(platform::http::ResponseWriter& w, platform::http::Request&,
                          const std::string& service) {
  Slot slot(active_streams_, settings_.max_streams);
  if (!slot.Taken()) {
    w.Header().Set("Retry-After", "5");
    platform::http::PlainError(w, "Too many live streams, try again later",
                               StatusFor(ErrorKind::kBusy));
    return;
  }
  platform::budget::ResourceBudget::Hold held = settings_.descriptors->Take(kStreamDescriptors);
  if (!held) {
    w.Header().Set("Retry-After", "5");
    platform::http::PlainError(w, std::string(platform::budget::kNoDescriptorLeft),
                               StatusFor(ErrorKind::kBusy));
    return;
  }
  auto [tail, error] = tailServiceLog(*this, service, settings_.stream_poll);
  if (error) {
    LOG(ERROR) << error->text;
    if (error->kind == ErrorKind::kBusy) {
      w.Header().Set("Retry-After", "5");
      platform::http::PlainError(w, std::string(platform::budget::kNoDescriptorLeft),
                                 StatusFor(error->kind));
      return;
    }
    // An unknown or unsafe name alike: nothing tells what lies outside.
    platform::http::PlainError(w, "Not Found", 404);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  MessageFlusher flusher(w);
  auto send = [&flusher](platform::tail::Line& line) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(line.time.time_since_epoch()).count();
    return flusher.Write(EventMessage{seconds, std::move(line.text), "message"});
  };
  while (!w.ClientGone()) {
    auto line = tail->Next(settings_.stream_poll);
    if (!line) continue;
    bool ok = send(*line);
    // Lines that are already there go out in the same push; none waits.
    for (int more = 0; ok && more < kBatchLines; ++more) {
      auto next = tail->Next(std::chrono::milliseconds::zero());
      if (!next) break;
      ok = send(*next);
    }
    if (!ok || !flusher.Push()) break;
  }
  // The tail closes its file and notifier as it goes, before `held`.
}

}  // namespace log_server
