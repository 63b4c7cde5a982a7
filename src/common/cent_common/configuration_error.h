// An error of configuration: something the operator has to set up.
#pragma once

#include <string>

namespace cent_common {

struct ConfigurationError {
  std::string Message;
  const std::string& Error() const { return Message; }
};

}  // namespace cent_common
