// Forwards the server's own levelled log to a log service: follows the links
// the levelled log keeps in its directory (one per severity, always naming
// its current file), and offers each new line to a MessagesClient.
//
// The agent never feeds on itself: the error lines that the agent, its
// client and its sender write into the levelled log (failed sends, refused
// lines) are recognised by their prefix and not offered. Every one of them
// is still written to the levelled log; only forwarding them would make an
// outage of the log service produce ever more lines to forward.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/centralLogging/message.h"
#include "common/eventLog/messages_client.h"

namespace eventLog {

struct LogAgentSettings {
  // A refused line is offered again after each delay, up to `retries` times,
  // then dropped.
  std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
  int retries = 100;
  // How often a followed file is looked at for new lines, for a new file
  // behind its link, and for Stop.
  std::chrono::milliseconds pollInterval{std::chrono::milliseconds(250)};
  MessagesClientSettings client;
  // Source files (base names) whose error lines are not forwarded either,
  // besides the agent's own: those that log once per line the agent posts,
  // such as the write path of the log service the agent posts to.
  std::vector<std::string> quietSources;
};

class LogAgent {
 public:
  // Not yet running. `sender` must be usable until Stop has returned.
  LogAgent(std::string logDir, std::shared_ptr<centralLogging::MessageSender> sender,
           LogAgentSettings settings = {});
  // Stop().
  ~LogAgent();
  LogAgent(const LogAgent&) = delete;
  LogAgent& operator=(const LogAgent&) = delete;

  // Starts the client's send task (and waits, at most a second, until it
  // accepts), lists logDir once and starts one task per entry that is
  // neither a directory, nor a regular file, nor named with a leading "."
  // (the levelled log's links). A directory that cannot be listed is a kIo
  // error and nothing is followed. Call once.
  centralLogging::MaybeError Run();

  // Ends forwarding: no line is offered after Stop begins, the client is
  // stopped (queued lines are not sent), and every task of the agent has
  // ended when Stop returns (a send in progress first finishes, within the
  // sender's own time limit). Safe to call more than once; never from a
  // task of the agent.
  void Stop();

  bool Running() const { return running_.load(); }
  // The paths being followed, in the order they were listed.
  std::vector<std::string> Followed() const;
  // Lines dropped after their retries were refused.
  std::uint64_t Dropped() const { return dropped_.load(); }
  MessagesClient& client() { return client_; }

 private:
  void tailFile(const std::string& filepath);
  // An error line of one of settings_.quietSources.
  bool IsQuiet(std::string_view line) const;
  // Offers `message`, retrying a refusal; false when the agent stopped.
  bool Offer(const centralLogging::Message& message);
  // Waits up to `delay`; false when the agent stopped.
  bool Wait(std::chrono::milliseconds delay);

  std::string logDir_;
  LogAgentSettings settings_;
  MessagesClient client_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::string> followed_;
  std::vector<std::thread> tasks_;
};

// An agent that posts to `registry_address` + "/log" with the log agent's
// outbound client (NewLogAgentPoster), filing
// every line under `serviceName` with this machine's host name.
std::unique_ptr<LogAgent> NewLogAgent(const std::string& registry_address,
                                      const std::string& logDir, const std::string& serviceName,
                                      LogAgentSettings settings = {});

// The source file named by an error line of the levelled log,
// "E<date> <time> <thread> <file>:<line>] ...", or empty for any other line
// (other severities, lines without the prefix).
std::string_view ErrorLineSource(std::string_view line);

// True for an error line written by the agent's own modules.
bool IsOwnErrorLine(std::string_view line);

}  // namespace eventLog
