// The waits of the backend loops. Production uses the defaults; tests run the
// loops against a shortened copy.
#pragma once

#include <chrono>

namespace kp {

struct BackendTimings {
  using ms = std::chrono::milliseconds;
  // Sync loop.
  ms noServerWait = std::chrono::hours(1);  // no server address
  ms pairWait = std::chrono::seconds(5);    // between pairing steps while unbound
  ms failWait = std::chrono::seconds(20);   // after a pass that did not succeed
  // A sync interval override (zero: sync_interval_sec of the configuration).
  ms syncInterval{0};
  // Pairing: status checks follow a registration for this long.
  ms registrationFresh = std::chrono::seconds(60);
  // Downloads.
  ms stall = std::chrono::seconds(60);       // no data: the transfer is broken off
  ms headerWait = std::chrono::seconds(30);  // for the reply headers
  ms progressEvery = std::chrono::milliseconds(500);
  // Reports.
  ms reportFirst = std::chrono::seconds(20);
  ms reportEvery = std::chrono::seconds(900);
  ms reportAfterWake = std::chrono::seconds(3);
};

// The timings in force (the defaults unless a test set others).
const BackendTimings& backendTimings();
// Replaces the timings; tests only, before the loops start.
void setBackendTimingsForTest(const BackendTimings& t);

}  // namespace kp
