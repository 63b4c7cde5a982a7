// The server's entry: registers every module's options, gathers their
// values and hands over to Main.
#include <string>
#include <vector>

#include "platform/ini/ini.h"
#include "registry/registrymain/registrymain.h"

#ifndef KIVO_VERSION
#define KIVO_VERSION "0.0.0-unknown"
#endif

int main(int argc, char** argv) {
  // Before any thread starts, so only the ini reader's thread takes SIGHUP.
  platform::ini::BlockHangupSignal();
  registrymain::RegisterAllOptions();
  registrymain::Initialise(argc, argv);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return registrymain::Main(KIVO_VERSION, arguments);
}
