// The levelled log of a test process, written into a fresh directory of its
// own, so a test can follow it the way the server's agent does.
#pragma once

#include <glog/logging.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace eventLog::testing {

// Points the process's levelled log (once per process) at a new directory
// under the temporary directory, writing every line to its file at once and
// nothing to standard error, and logs `first` at error level so the INFO,
// WARNING and ERROR links exist. The directory is removed when the process
// ends. Returns the directory.
inline const std::filesystem::path& LevelledLogDirectory(const std::string& program,
                                                         const std::string& first) {
  struct Levelled {
    std::filesystem::path dir;
    Levelled(const std::string& program, const std::string& first)
        : dir(std::filesystem::temp_directory_path() /
              (program + ".levelled." + std::to_string(::getpid()))) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      FLAGS_log_dir = dir.string();
      FLAGS_logtostderr = false;
      FLAGS_alsologtostderr = false;
      FLAGS_stderrthreshold = google::GLOG_FATAL;
      FLAGS_logbuflevel = -1;  // every line reaches its file at once
      google::InitGoogleLogging(program.c_str());
      LOG(ERROR) << first;
    }
    ~Levelled() { std::filesystem::remove_all(dir); }
  };
  static const Levelled levelled(program, first);
  return levelled.dir;
}

}  // namespace eventLog::testing
