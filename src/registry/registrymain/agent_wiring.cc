#include "registry/registrymain/agent_wiring.h"

#include <cstdlib>

#include "common/eventLog/log_flusher.h"
#include "registry/registrymain/logging_options.h"

namespace registrymain {

LogAgentTask::LogAgentTask(LogAgentTaskSettings settings) : settings_(std::move(settings)) {
  thread_ = std::thread([this] { Start(); });
}

LogAgentTask::~LogAgentTask() { Stop(); }

void LogAgentTask::Start() {
  auto agent = eventLog::NewLogAgent(settings_.address, settings_.logDir, settings_.serviceName,
                                     settings_.agent);
  std::unique_lock lock(mutex_);
  if (wake_.wait_for(lock, settings_.startDelay, [&] { return stopping_; })) return;
  agent_ = std::move(agent);
  (void)agent_->Run();  // a directory that cannot be listed: nothing is followed
}

void LogAgentTask::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (agent_) agent_->Stop();
}

LogAgentTaskSettings StartupAgentSettings(const std::string& address, const std::string& logDir,
                                          bool ownService) {
  LogAgentTaskSettings settings;
  settings.address = address;
  settings.logDir = logDir;
  if (ownService) settings.agent.quietSources = {"messages_server.cc", "log_writer.cc"};
  return settings;
}

void InitLogAgent(const std::string& address, bool ownService) {
  // The task is never stopped: it forwards for the life of the process.
  static LogAgentTask* task = new LogAgentTask(
      StartupAgentSettings(address, ProcessLoggingSettings().log_dir.Get(), ownService));
  (void)task;
}

namespace {
eventLog::PeriodicLogFlush* log_flush = nullptr;

// Runs at exit, before the logger's own statics are destroyed (they were
// built before main), so the task never flushes a logger being torn down.
void StopLogFlush() {
  delete log_flush;
  log_flush = nullptr;
}
}  // namespace

void StartLogFlush() {
  if (log_flush != nullptr) return;
  log_flush = new eventLog::PeriodicLogFlush();
  std::atexit(StopLogFlush);
}

}  // namespace registrymain
