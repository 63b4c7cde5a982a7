// A kivo-registry process for multi-process tests: started on free loopback
// ports (public and internal listener) over a given store, its standard
// output and error in a file, killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cluster {

struct RegistryProcessSettings {
  std::string binary;     // the kivo-registry executable
  std::string base_path;  // the store
  std::string log_dir;    // created when missing; also holds the output file
  std::vector<std::string> extra_args;
};

class RegistryProcess {
 public:
  // Starts the server; Serving() tells whether it came up.
  explicit RegistryProcess(RegistryProcessSettings settings);
  ~RegistryProcess();
  RegistryProcess(const RegistryProcess&) = delete;
  RegistryProcess& operator=(const RegistryProcess&) = delete;

  // Waits until both listeners answer; false when the process ended or the
  // limit passed.
  bool Serving(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends `signal` and reaps the process (SIGKILL after 10 s).
  void Kill(int signal);
  // Its standard output and error so far.
  std::string Output() const;

  // "http://127.0.0.1:PORT" + target on the public / internal listener.
  std::string PublicUrl(const std::string& target) const;
  std::string InternalUrl(const std::string& target) const;

 private:
  std::string output_file_;
  int public_port_ = 0, internal_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cluster
