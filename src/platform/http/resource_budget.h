// The process's budgets (platform/budget/resource_budget.h) under the names
// the HTTP layer and its handlers use.
#pragma once

#include "platform/budget/resource_budget.h"

namespace platform::http {

using budget::kNoDescriptorLeft;
using budget::ResourceBudget;

}  // namespace platform::http
