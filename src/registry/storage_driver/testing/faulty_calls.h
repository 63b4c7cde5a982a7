// The fault-injecting calls (platform/fs/testing/faulty_calls.h) installed
// as the store's calls for their lifetime.
#pragma once

#include "platform/fs/testing/faulty_calls.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver::testing {

class FaultyCalls : public platform::fs::testing::FaultyCalls {
 public:
  FaultyCalls() { SetSystemCalls(this); }
  ~FaultyCalls() override { SetSystemCalls(nullptr); }
};

}  // namespace storage_driver::testing
