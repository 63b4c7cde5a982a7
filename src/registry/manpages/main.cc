// Writes a manual page at build time from the program's own option table:
//   kivo_manpage kivo-registry|regtool OUTPUT VERSION CONFIG_FILE STATE_DIR LOG_DIR UNIT_DIR
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "common/utils/flag/command_line.h"
#include "registry/manpages/pages.h"
#include "registry/registrymain/registrymain.h"
#include "registry/regtool/regtool.h"

int main(int argc, char** argv) {
  // The program's own name plus the seven arguments of the usage line.
  if (argc != 8) {
    std::cerr << "usage: " << argv[0]
              << " kivo-registry|regtool OUTPUT VERSION CONFIG_FILE STATE_DIR LOG_DIR UNIT_DIR\n";
    return 2;
  }
  const std::string program = argv[1];
  // Filled by position: version, config file, state, log and unit directories must keep the order
  // of Installation's fields.
  const manpages::Installation installation{argv[3], argv[4], argv[5], argv[6], argv[7]};
  std::string text;
  if (program == "kivo-registry") {
    // Registration fills the process-wide option set that ServerPage reads next, so it has to come
    // first.
    registrymain::RegisterAllOptions();
    text = manpages::ServerPage(flag::CommandLine(), installation);
  } else if (program == "regtool") {
    regtool::Arguments arguments;
    text = manpages::RegtoolPage(*regtool::MakeCommandLine("regtool", arguments), installation);
  } else {
    std::cerr << argv[0] << ": no manual page for " << program << "\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << text;
  // Closing before the check brings out errors in writing buffered text; a failed open shows up
  // here too.
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
