// Start-up wiring of the log agent: forwards the server's own levelled log to
// a log service from a task of its own, some seconds after start-up, so
// start-up never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/eventLog/log_agent.h"

namespace registrymain {

struct LogAgentTaskSettings {
  std::string address;  // the log service's base address; posts go to address + "/log"
  std::string logDir;   // the levelled log's directory
  std::string serviceName = "registry";
  std::chrono::milliseconds startDelay{std::chrono::seconds(15)};
  eventLog::LogAgentSettings agent;
};

// Creates the agent, waits startDelay and runs it, on a thread of its own.
// An agent that cannot list its directory follows nothing, silently.
class LogAgentTask {
 public:
  explicit LogAgentTask(LogAgentTaskSettings settings);
  // Stop().
  ~LogAgentTask();
  LogAgentTask(const LogAgentTask&) = delete;
  LogAgentTask& operator=(const LogAgentTask&) = delete;

  // Cuts the start delay short and stops the agent (see LogAgent::Stop);
  // when it returns, the task's thread has ended. Safe to call twice.
  void Stop();

 private:
  void Start();

  LogAgentTaskSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<eventLog::LogAgent> agent_;
  std::thread thread_;
};

// The settings start-up uses: service "registry", 15 s delay. When the agent
// posts to this server's own log service (`ownService`), the error lines of
// that service's write path are not forwarded either: they are written once
// per line that cannot be stored, so forwarding them would make each such
// line post a new one, for ever.
LogAgentTaskSettings StartupAgentSettings(const std::string& address, const std::string& logDir,
                                          bool ownService);

// Starts the process's log agent task for the log service at `address`
// (`ownService`: this server's own), on the directory of the option log_dir
// as it is now. The task lives as long as the process; start-up calls this
// only with enable-central-logging.
void InitLogAgent(const std::string& address, bool ownService);

// Starts the process's periodic flush of the levelled log's files (see
// eventLog::PeriodicLogFlush), whether or not the agent runs: every line is
// in its file within a second. It lives as long as the process.
void StartLogFlush();

}  // namespace registrymain
