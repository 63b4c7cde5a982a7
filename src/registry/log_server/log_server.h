// The central log service: ingestion of log lines and events, the list of
// services, live streams of a service's current log file as server-sent
// events, tar.gz archives of a service's files, and the viewer page.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/centralLogging/log_writer.h"
#include "common/centralLogging/messages_server.h"
#include "common/utils/flag/flag.h"
#include "platform/budget/resource_budget.h"
#include "platform/http/http.h"
#include "platform/router/router.h"
#include "registry/log_server/archive.h"
#include "registry/log_server/errors.h"

namespace log_server {

// Option logs-dir: the central log directory's name under the directory
// start-up passes in.
extern flag::Setting<std::string> logsDir;
void RegisterOptions(flag::FlagSet& set);

struct LogServerSettings {
  std::string base_path;                   // the file service's directory
  std::string logs_dir = "/central-logs";  // joined under base_path, even when rooted
  centralLogging::LogWriterOptions writer;
  centralLogging::LogWriterLimits writer_limits;
  // Live streams served at once and archives being made at once; one more
  // is refused with 503 and Retry-After (each holds a file, a connection
  // and a thread; an archive also a compressor's worth of processor time).
  int max_streams = 64;
  int max_archives = 4;
  // Where each live stream's descriptors (the file it follows and its
  // change notifier), an archive's (the service directory and the file it
  // reads) and the writer's open files count while they are held; a stream
  // or an archive that finds none left gets 503 and Retry-After. Null: the
  // process's budget, which then also bounds the writer's open files to an
  // eighth of it (at least 8). Must outlive the server.
  platform::budget::ResourceBudget* descriptors = nullptr;
  centralLogging::Clock clock = centralLogging::SystemClock();
  std::chrono::milliseconds flush_interval = std::chrono::seconds(5);
  // How often a live stream looks for new lines and for a departed client.
  std::chrono::milliseconds stream_poll = std::chrono::milliseconds(100);
  // Makes the archive of a service directory (tests replace it to fail).
  std::function<CompressResult(const std::string&, const ArchiveSink&,
                               platform::budget::ResourceBudget*)>
      compress = Compress;
};

// `base` joined with `name` lexically, `name` always below `base`.
std::string JoinUnder(const std::string& base, const std::string& name);

class LogServer {
 public:
  // Creates the central log directory (0766, with parents) when missing,
  // the writer with its flush task, and starts the queue's consumer.
  explicit LogServer(LogServerSettings settings);
  // Stop(), then the consumer and the writer end.
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  void RegisterRoutes(platform::router::Router& router);

  // Orderly stop: no more messages are taken (503), the queued ones are
  // written, and every buffer is flushed and synced. Safe to call twice.
  void Stop();

  const std::string& LogDir() const { return logDir_; }
  // Names of the service directories, ascending; empty when unreadable.
  std::vector<std::string> getLogServices() const;
  // The link to the service's current file, or kInvalidService / kNotFound.
  std::pair<std::string, MaybeError> getLogFilePath(const std::string& service) const;
  // Live streams being served and archives being made right now.
  int ActiveStreams() const { return active_streams_.load(); }
  int ActiveArchives() const { return active_archives_.load(); }
  // The queue and the writer, for their counters.
  const centralLogging::MessagesServer& Queue() const { return *server_; }
  const centralLogging::LogWriter& Writer() const { return *writer_; }

  void HandleIncomingMessage(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleEvent(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleLogOutput(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleGetArchive(platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleOptions(platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleView(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  void streamLog(platform::http::ResponseWriter& w, platform::http::Request& r,
                 const std::string& service);
  void Queue(platform::http::ResponseWriter& w, std::unique_ptr<centralLogging::Formatable> item,
             std::size_t bytes);

  // Settings with the budget filled in.
  static LogServerSettings Completed(LogServerSettings settings);

  const LogServerSettings settings_;
  const std::string logDir_;
  std::unique_ptr<centralLogging::LogWriter> writer_;
  std::unique_ptr<centralLogging::MessagesServer> server_;
  std::thread consumer_;
  std::atomic<int> active_streams_{0};
  std::atomic<int> active_archives_{0};
  std::atomic<bool> stopped_{false};
};

// The log service over `basePath`/`logsDir` with the given rotation and
// retention settings.
std::unique_ptr<LogServer> NewLogServer(const std::string& basePath, const std::string& logsDir,
                                        const centralLogging::LogWriterOptions& options);

}  // namespace log_server
