/*
 * Runs one thread for the client and one for each followed link. A link's thread reads lines in
 * tailFile, discards the agent's own and the quiet error lines, and passes the rest to Offer,
 * which retries while the client refuses. All pauses go through Wait, so Stop can cut them short.
 * The mutex guards stopping_, followed_ and tasks_, and Stop joins the threads only after
 * releasing it.
 */
#include "common/eventLog/log_agent.h"

#include <glog/logging.h>

#include <algorithm>
#include <filesystem>

#include "common/eventLog/rest_sender.h"
#include "platform/tail/tail.h"

namespace eventLog {
namespace {

// The sources whose error lines are the agent's own: this file (refused
// lines, files that cannot be followed), the client (failed sends) and the
// sender (failed posts and refusals by the service).
constexpr std::string_view kOwnSources[] = {"log_agent.cc", "messages_client.cc", "rest_sender.cc"};

}  // namespace

// For "E20261215 16:02:18.123456 12 ingest.cc:44] error" the first space is at 9, the text before
// "] " ends in "ingest.cc:44", and the result is "ingest.cc". The result points into `line` and
// must not outlive its text.
std::string_view ErrorLineSource(std::string_view line) {
  // "E" and the date in digits, then the time, the thread and the place.
  std::size_t date_end = line.find(' ');
  // At least four digits must follow the "E", so "E1215 " passes with its space at 5, while
  // "Error: " fails on its letters.
  if (line.empty() || line.front() != 'E' || date_end == std::string_view::npos || date_end < 5 ||
      line.substr(1, date_end - 1).find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  std::size_t end = line.find("] ");
  if (end == std::string_view::npos) return {};
  std::string_view head = line.substr(0, end);
  std::size_t space = head.rfind(' ');
  if (space == std::string_view::npos) return {};
  std::string_view location = head.substr(space + 1);
  std::size_t colon = location.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == location.size()) return {};
  std::string_view number = location.substr(colon + 1);
  if (number.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return location.substr(0, colon);
}

bool IsOwnErrorLine(std::string_view line) {
  std::string_view file = ErrorLineSource(line);
  return !file.empty() &&
         std::find(std::begin(kOwnSources), std::end(kOwnSources), file) != std::end(kOwnSources);
}

LogAgent::LogAgent(std::string logDir, std::shared_ptr<centralLogging::MessageSender> sender,
                   LogAgentSettings settings)
    : logDir_(std::move(logDir)),
      settings_(settings),
      client_(std::move(sender), settings.client) {}

LogAgent::~LogAgent() { Stop(); }

centralLogging::MaybeError LogAgent::Run() {
  LOG(INFO) << "Starting log agent";
  // Held until Run returns, so a Stop from another thread waits and then finds every started task
  // in tasks_.
  std::lock_guard lock(mutex_);
  // Once Stop has begun, threads started here might never be joined.
  if (stopping_) return std::nullopt;
  running_.store(true);
  tasks_.emplace_back([this] { client_.Start(); });
  // The first lines are offered at once: let the client take them instead
  // of refusing them for not having started yet.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!client_.Running() && !client_.Stopped() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(logDir_, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  // Also reached when listing fails halfway. Nothing is followed then, but the client's thread is
  // already running and still needs Stop.
  if (error) {
    return centralLogging::Error{centralLogging::ErrorKind::kIo,
                                 "open " + logDir_ + ": " + error.message()};
  }
  // Directory order is unspecified; sorting makes the order of Followed predictable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    std::error_code kind_error;
    // symlink_status looks at the link itself. Following it would report a regular file, and the
    // link would be skipped below.
    fs::file_status status = entry.symlink_status(kind_error);
    if (kind_error || name.empty() || name.front() == '.' || fs::is_directory(status) ||
        fs::is_regular_file(status)) {
      continue;
    }
    std::string path = (fs::path(logDir_) / name).native();
    followed_.push_back(path);
    tasks_.emplace_back([this, path] { tailFile(path); });
  }
  return std::nullopt;
}

void LogAgent::tailFile(const std::string& filepath) {
  if (!running_.load()) return;
  platform::tail::Options options;
  options.offset = 0;
  options.reopen = true;
  options.poll_interval = settings_.pollInterval;
  options.notify = false;
  std::unique_ptr<platform::tail::Tail> tail;
  // A link may name no file yet: wait for one.
  while (!tail) {
    auto [opened, error] = platform::tail::Tail::Open(filepath, options);
    if (opened) {
      tail = std::move(opened);
    } else if (error && error->kind != platform::tail::ErrorKind::kNotFound) {
      // Ends only this file's thread; the other links are still followed.
      LOG(ERROR) << error->text;
      return;
    } else if (!Wait(settings_.pollInterval)) {
      return;
    }
  }
  while (running_.load()) {
    auto line = tail->Next(settings_.pollInterval);
    // No line within the interval is normal and merely leads to another look at running_. A line
    // that arrives after Stop has begun is discarded.
    if (!line || !running_.load()) continue;
    if (IsOwnErrorLine(line->text) || IsQuiet(line->text)) continue;
    centralLogging::Message message;
    message.Content = std::move(line->text);
    if (!Offer(message)) return;
  }
}

bool LogAgent::IsQuiet(std::string_view line) const {
  if (settings_.quietSources.empty()) return false;
  std::string_view file = ErrorLineSource(line);
  if (file.empty()) return false;
  for (const auto& quiet : settings_.quietSources) {
    if (file == quiet) return true;
  }
  return false;
}

// Makes at most 1 + retries offers: with the default settings 101, spread over about 100 seconds.
// Later lines of the same file wait meanwhile, since its thread is busy here.
bool LogAgent::Offer(const centralLogging::Message& message) {
  auto refused = client_.NewMessage(message);
  if (!refused) return true;
  LOG(ERROR) << refused->Text();
  for (int attempt = 0; attempt < settings_.retries; ++attempt) {
    if (!Wait(settings_.retryDelay)) return false;
    refused = client_.NewMessage(message);
    if (!refused) return true;
    LOG(ERROR) << refused->Text();
  }
  // A line cut off by Stop is not counted as dropped.
  if (!running_.load()) return false;
  dropped_.fetch_add(1);  // the next line is taken
  return true;
}

bool LogAgent::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping too, so a Stop that came earlier gives false at once,
  // and a spurious wake-up does not shorten the delay.
  return !stopped_.wait_for(lock, delay, [&] { return stopping_; });
}

void LogAgent::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_.store(false);
    client_.Stop();
    // Leaves tasks_ empty, so a second Stop has no thread to join again.
    tasks.swap(tasks_);
  }
  stopped_.notify_all();
  // Joined without the lock: a task inside Wait needs the mutex to wake up and would otherwise
  // never end.
  for (auto& task : tasks) task.join();
}

std::vector<std::string> LogAgent::Followed() const {
  std::lock_guard lock(mutex_);
  return followed_;
}

std::unique_ptr<LogAgent> NewLogAgent(const std::string& registry_address,
                                      const std::string& logDir, const std::string& serviceName,
                                      LogAgentSettings settings) {
  std::shared_ptr<centralLogging::MessageSender> sender =
      NewRestSender(registry_address + "/log", serviceName);
  return std::make_unique<LogAgent>(logDir, std::move(sender), settings);
}

}  // namespace eventLog
