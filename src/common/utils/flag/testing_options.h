// A small option set for the option set's own tests: each value kind once,
// a back-quoted value name, a multi-line usage, zero and non-zero defaults,
// registered into a set whose listing goes to strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/utils/flag/flag_set.h"

namespace flag::testing {

using namespace std::chrono_literals;

// Shaped like the server's options.
struct Options {
  Setting<std::string> long_name, config, listen_addr, multi, groups_claim, zero_text;
  Setting<std::vector<std::string>> cipher_suites;
  Setting<Duration> interval, timeout;
  Setting<bool> enable_auth, rotate;
  Setting<std::int64_t> max_log_size;

  explicit Options(FlagSet& set) {
    set.StringVar(&long_name, "a-very-long-option-name-that-runs-on", "", "Long.");
    set.StringListVar(&cipher_suites, "cipher-suites", " a , b", "Suites.");
    set.StringVar(&config, "config", "", "Path of the ini `file`.");
    set.DurationVar(&interval, "configUpdateInterval", 0s, "Update interval.");
    set.BoolVar(&enable_auth, "enable-auth", false, "Enable Authentication");
    set.StringVar(&listen_addr, "listen_addr", "", "The address (format: \"[address]:port\")");
    set.IntVar(&max_log_size, "max-log-size", 1024, "The maximum size for a log file in MB");
    set.StringVar(&multi, "multi", "", "line one\nline two");
    set.StringVar(&groups_claim, "oidc-groups-claim", "groups",
                  "(OpenID/SSO) Claim key to use for groups, defaults to groups");
    set.BoolVar(&rotate, "rotate-log-files-at-max-file-size", true,
                "Rotate log files when they reach the size");
    set.DurationVar(&timeout, "timeout", 90s, "Time limit.");
    set.StringVar(&zero_text, "zero", "false", "Zero-looking default.");
  }
};

struct Fixture {
  FlagSet set{"prog", ErrorHandling::ContinueOnError};
  Options options{set};
  std::ostringstream output, stdout_text;
  Fixture() {
    set.SetOutput(&output);
    set.SetStdout(&stdout_text);
  }
};

}  // namespace flag::testing
