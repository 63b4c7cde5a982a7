/*
 * Runs the central log service: messages go through a queue to a writer that keeps its files under
 * one log directory, and the same object lists the services found there and locates a service's
 * current file. The constructor builds the writer, then the queue that feeds it, then the thread
 * that serves the queue. Stop closes the queue, waits for it to drain and only then flushes the
 * writer.
 */
#include "registry/log_server/log_server.h"

#include <dirent.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "registry/assets/page_handlers.h"

namespace log_server {

// LogServer takes its directory from LogServerSettings and does not read this option, whose
// default repeats the one of `logs_dir` there; change the two together.
flag::Setting<std::string> logsDir;

void RegisterOptions(flag::FlagSet& set) {
  set.StringVar(&logsDir, "logs-dir", "/central-logs", "Dir to store files");
}

std::string JoinUnder(const std::string& base, const std::string& name) {
  // A rooted right-hand side would replace `base` in a path join, so the root is dropped first:
  // "/data" and "/central-logs" give "/data/central-logs".
  std::filesystem::path joined =
      std::filesystem::path(base) / std::filesystem::path(name).relative_path();
  // Normalising keeps a trailing slash, which callers that append "/" themselves do not want. A
  // result of just "/" is left alone.
  std::string clean = joined.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

LogServerSettings LogServer::Completed(LogServerSettings settings) {
  if (settings.descriptors == nullptr) {
    // With 1024 admitted the writer may keep 128 files open, if its own limit allows that many;
    // with 40 admitted the share of 5 is raised to 8. A budget supplied by the caller leaves the
    // limit as configured.
    settings.descriptors = &platform::budget::ResourceBudget::Process();
    // Files posters open are kept to a share of the budget, so that lines
    // for many services cannot take what connections need.
    settings.writer_limits.max_open_files = std::clamp<std::size_t>(
        settings.descriptors->Admitted() / 8, 8, settings.writer_limits.max_open_files);
  }
  if (settings.writer_limits.descriptors == nullptr)
    settings.writer_limits.descriptors = settings.descriptors;
  return settings;
}

// logDir_ is computed from settings_, so settings_ must stay declared before it in the class.
LogServer::LogServer(LogServerSettings settings)
    : settings_(Completed(std::move(settings))),
      logDir_(JoinUnder(settings_.base_path, settings_.logs_dir)) {
  std::error_code ignored;
  if (!std::filesystem::exists(logDir_, ignored)) {
    std::filesystem::create_directories(logDir_, ignored);
    ::chmod(logDir_.c_str(), 0766);
  }
  // The queue's callback holds a bare pointer to the writer, so the writer is created first and,
  // being declared first, destroyed last.
  writer_ = std::make_unique<centralLogging::LogWriter>(logDir_, settings_.writer, settings_.clock,
                                                        settings_.flush_interval,
                                                        settings_.writer_limits);
  // Lines reach the files (not yet stable storage) whenever the queue runs
  // empty, so live streams see them at once; under load they are batched.
  server_ = std::make_unique<centralLogging::MessagesServer>(
      writer_.get(), 200, [writer = writer_.get()] { writer->PushAll(); });
  consumer_ = std::thread([server = server_.get()] {
    if (auto error = server->Start()) LOG(ERROR) << error->Text();
  });
}

LogServer::~LogServer() {
  Stop();
  // A thread still joinable when destroyed ends the process. The join has no time limit, unlike
  // the wait in Stop, and returns once Start does.
  consumer_.join();
}

void LogServer::Stop() {
  // Only the first caller does the work; a later or concurrent call returns at once, perhaps
  // before the drain has finished.
  if (stopped_.exchange(true)) return;
  server_->Close();
  if (!server_->WaitStopped(std::chrono::seconds(30))) {
    LOG(ERROR) << "log queue not drained at stop";
  }
  // Flushing comes after the wait so that it covers the lines the queue has just handed over. It
  // also runs when the wait timed out.
  writer_->FlushAll();
}

void LogServer::RegisterRoutes(platform::router::Router& router) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  // Turns a member function into a plain handler. It captures `this`, so the server must outlive
  // the router's use of these routes.
  auto bind = [this](void (LogServer::*method)(ResponseWriter&, Request&)) {
    return [this, method](ResponseWriter& w, Request& r) { (this->*method)(w, r); };
  };
  router.HandleFunc("/log/streamer", handleView).Methods({"GET"}).Name("get_streamer");
  router.HandleFunc("/log/archive", bind(&LogServer::handleGetArchive))
      .Methods({"GET"})
      .Name("get_log_archive");
  router.HandleFunc("/log/archive", handleOptions).Methods({"OPTIONS"});
  router.HandleFunc("/log/event", bind(&LogServer::handleEvent))
      .Methods({"POST"})
      .Name("send_log_event");
  router.HandleFunc("/log/event", handleOptions).Methods({"OPTIONS"});
  router.HandleFunc("/log", bind(&LogServer::HandleLogOutput)).Methods({"GET"}).Name("stream_log");
  router.HandleFunc("/log", bind(&LogServer::HandleIncomingMessage))
      .Methods({"POST"})
      .Name("send_log");
  router.HandleFunc("/log", handleOptions).Methods({"OPTIONS"});
}

std::vector<std::string> LogServer::getLogServices() const {
  std::vector<std::string> services;
  DIR* dir = ::opendir(logDir_.c_str());
  if (dir == nullptr) return services;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    // The name is copied into `names` because a later readdir may overwrite the entry. Skipping a
    // leading dot also drops "." and "..".
    std::string_view name = entry->d_name;
    if (!name.empty() && name.front() != '.') names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    struct stat info;
    // lstat does not follow links, so a link to a directory is not listed, nor is an entry that
    // vanished since it was read.
    if (::lstat((logDir_ + "/" + name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      name.resize(name.size() - 4);
    services.push_back(std::move(name));
  }
  return services;
}

std::pair<std::string, MaybeError> LogServer::getLogFilePath(const std::string& service) const {
  // The name becomes part of a path, so it is checked before anything touches the file system.
  if (!centralLogging::IsValidServiceName(service)) {
    return {"", Error{ErrorKind::kInvalidService, "invalid service name"}};
  }
  std::string path = logDir_ + "/" + service + "/" + service + ".log";
  struct stat info;
  // stat follows the link, so one whose target is gone counts as not found, as does any other
  // failure; the errno text tells them apart.
  if (::stat(path.c_str(), &info) != 0) {
    return {"", Error{ErrorKind::kNotFound,
                      "stat " + service + "/" + service + ".log: " + std::strerror(errno)}};
  }
  return {path, std::nullopt};
}

void LogServer::handleOptions(platform::http::ResponseWriter& w, platform::http::Request&) {
  w.Header().Add("Access-Control-Allow-Methods", "GET, POST");
  w.Header().Add("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w.Header().Add("Access-Control-Request-Headers", "origin, content-type");
  w.WriteHeader(200);
}

void LogServer::handleView(platform::http::ResponseWriter& w, platform::http::Request& r) {
  assets::HandleViewerPage(w, r);
}

std::unique_ptr<LogServer> NewLogServer(const std::string& basePath, const std::string& logsDir,
                                        const centralLogging::LogWriterOptions& options) {
  // Everything not set here keeps its default; the null budget makes the constructor use the
  // process's own.
  LogServerSettings settings;
  settings.base_path = basePath;
  settings.logs_dir = logsDir;
  settings.writer = options;
  return std::make_unique<LogServer>(std::move(settings));
}

}  // namespace log_server
