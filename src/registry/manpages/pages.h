// The two programs' manual pages, written from the option tables the
// programs themselves parse (the server's process-wide option set, regtool's
// command line), so a page cannot list an option the program lacks or miss
// one it has. The prose around the options is here.
#pragma once

#include <string>

#include "common/utils/flag/flag_set.h"

namespace CLI {
class App;
}

namespace manpages {

// Where the installed system keeps things (the FILES sections).
struct Installation {
  std::string version;      // "0.1.0-1a2b3c4d"
  std::string config_file;  // "/etc/kivo-registry/kivo-registry.ini"
  std::string state_dir;    // "/var/lib/kivo-registry"
  std::string log_dir;      // "/var/log/kivo-registry"
  std::string unit_dir;     // "/usr/lib/systemd/system"
};

// kivo-registry(8): every option of `options` (name, value, usage, default,
// environment variable), the ini file, signals, files and exit statuses.
std::string ServerPage(const flag::FlagSet& options, const Installation& installation);

// regtool(8): every command of `app` with its arguments and options, the
// global options, files and exit statuses.
std::string RegtoolPage(const CLI::App& app, const Installation& installation);

}  // namespace manpages
