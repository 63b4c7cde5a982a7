#include <glog/logging.h>

#include <iostream>

#include "registry/regtool/regtool.h"

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;  // no log files from an operator tool
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // the store's info lines are not for the operator
  return regtool::Run(argc, argv, std::cin, std::cout, std::cerr);
}
