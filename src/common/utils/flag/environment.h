// Options from the environment: option "name-x" of prefix KIVO is the
// variable KIVO_NAME_X. Variables fill options the command line left unset;
// a variable shadowed by the command line is warned about.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/utils/flag/flag_set.h"

namespace flag {

std::string FlagToEnv(const std::string& prefix, const std::string& name);
// Applies environment variables to options not set on the command line and
// warns (on standard output) about variables shadowed by the command line.
// Returns the last refused value's error.
Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set);
// The same over a given environment ("NAME=value" entries) with the warnings
// going to `warnings`; every refused value's error is appended to `refused`
// when given.
Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set,
                      const std::vector<std::string>& environment, std::ostream& warnings,
                      std::vector<std::string>* refused = nullptr);
// Start-up's environment step on CommandLine: every refused value is written
// with a line feed to standard error and the last one returned, so start-up
// ends with status 1 instead of running without a setting the operator asked
// for (KIVO_USE_HTTPS=yes).
Error SetProcessFlagsFromEnv(const std::string& prefix);
// SetProcessFlagsFromEnv, ending the process with status 1 on its error.
void SetProcessFlagsFromEnvOrExit(const std::string& prefix);
// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace flag
