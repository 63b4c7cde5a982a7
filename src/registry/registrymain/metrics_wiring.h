// Start-up wiring of the operator's metrics: GET /metrics on the internal
// listener (never on the public one, so neither its route table nor the
// permission catalogue changes), request metrics on both routers, and the
// figures of the connections, the log service, the store and the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/connection_stats.h"
#include "platform/router/router.h"

namespace registrymain {

// Call once, after every route of both routers is registered and before
// serving. The state it makes lives as long as the process.
void WireMetrics(const std::string& version, platform::router::Router& router,
                 platform::router::Router& internalRouter);

// The connection counters of one listener ("public", "internal"), made on
// first use, for ServerOptions::stats.
std::shared_ptr<platform::http::ConnectionStats> ListenerStats(std::string_view listener);

}  // namespace registrymain
