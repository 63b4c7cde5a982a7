/*
 * Counts refused requests in one counter per reason, looked up on the first call and kept as
 * pointers for the later ones.
 */
#include "common/auth/refusals.h"

#include <array>

#include "platform/metrics/metrics.h"

namespace auth {

void CountRefusal(Refusal reason) {
  static const std::array<platform::metrics::Counter*, 5> counters = [] {
    auto& family = platform::metrics::MustCounter(
        platform::metrics::DefaultRegistry(),
        {"kivo_auth_refusals_total",
         "Requests refused by authentication (no_credentials, bad_credentials, expired, "
         "no_method) or authorization (forbidden).",
         {"reason"}});
    // The order must follow the Refusal values, which index this array: kExpired is 2 and so
    // reaches the third entry, "expired".
    return std::array<platform::metrics::Counter*, 5>{
        &family.With({"no_credentials"}), &family.With({"bad_credentials"}),
        &family.With({"expired"}), &family.With({"no_method"}), &family.With({"forbidden"})};
  }();
  counters[static_cast<int>(reason)]->Inc();
}

}  // namespace auth
