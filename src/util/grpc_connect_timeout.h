// The minimum connect timeout given to a gRPC channel, shared by the job-service and Flight channels.
#pragma once

#include <climits>

namespace morvane {

// In milliseconds, as the channel argument "grpc.min_reconnect_backoff_ms" takes it (the library's
// name for its minimum connect timeout, 20 s by default): a second past the call's timeout of
// `seconds`, so that a connection that never completes leaves the call to end by its own timeout
// rather than in a tie with the attempt's. INT_MAX where that passes what the argument holds.
inline int grpc_connect_timeout_ms(double seconds) {
  double ms = seconds * 1000 + 1000;
  return ms < static_cast<double>(INT_MAX) ? static_cast<int>(ms) : INT_MAX;  // NaN too: INT_MAX
}

}  // namespace morvane
