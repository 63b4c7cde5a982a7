/*
 * Puts two gates in front of a push handler: a count of running pushes, then a hold on the
 * descriptor budget. The push runs only after both let it through, and count and hold are given
 * back when the handler returns or throws.
 */
#include "registry/http_interface/push_limit.h"

#include <glog/logging.h>
#include <sys/resource.h>

#include <algorithm>

#include "registry/http_common/http_common.h"

namespace http_interface {

std::size_t DefaultMaxPushes() {
  rlim_t descriptors = 1024;
  if (struct rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  }
  // A limit of 1024, also assumed when getrlimit fails, gives 32; 100 gives 3, raised to 8; an
  // unlimited one gives 32768, cut to 128.
  return std::clamp<std::size_t>(static_cast<std::size_t>(descriptors) / 32, 8, 128);
}

platform::http::Handler PushLimit::Wrap(platform::http::Handler push) {
  return [this, push = std::move(push)](platform::http::ResponseWriter& w,
                                        platform::http::Request& r) {
    // Counting first and testing the result keeps two simultaneous pushes from both taking the
    // last place.
    std::size_t running = ++in_progress_;
    if (running > max_) {
      --in_progress_;
      LOG(WARNING) << "push refused: " << max_ << " pushes in progress";
      http_common::OutputJsonError(w, "too many pushes in progress; try again later", 503);
      return;
    }
    struct Release {
      std::atomic<std::size_t>& count;
      ~Release() { --count; }
    } release{in_progress_};
    platform::budget::ResourceBudget::Hold held = descriptors_.Take(kPushDescriptors);
    if (!held) {
      LOG(WARNING) << "push refused: no descriptor left";
      http_common::OutputJsonError(w, std::string(platform::budget::kNoDescriptorLeft), 503);
      return;
    }
    push(w, r);
  };
}

}  // namespace http_interface
