// The process-wide option set and start-up's parse of the process arguments.
#pragma once

#include <string>
#include <vector>

#include "common/utils/flag/flag_set.h"

namespace flag {

// The process-wide option set (name: the program path, ContinueOnError).
FlagSet& CommandLine();
// Sets the program path shown by the process-wide usage.
void SetProgramName(const std::string& path);

// The process-wide Parse over the process arguments (argv[0] becomes the
// set's name); returns the error so the caller can decide, ErrHelp included.
Error Parse(int argc, char** argv);
const std::vector<std::string>& GetUnknownArgs();

// Start-up's parse of the command line. A malformed argument or a refused
// value has been reported (message and listing) and is returned: start-up
// ends with status 1 rather than run with the options after it lost (an
// -enable-auth behind a typo would leave the server open). -h has printed the
// listing and is not an error.
Error ParseProcessArgs(int argc, char** argv);
// ParseProcessArgs, ending the process with status 1 on its error.
void ParseProcessArgsOrExit(int argc, char** argv);

// Registers the process-wide list option into CommandLine.
void StringListVar(Setting<std::vector<std::string>>* target, const std::string& name,
                   const std::string& def, const std::string& usage);

}  // namespace flag
