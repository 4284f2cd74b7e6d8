// The waits of the backend loops and downloads. Production uses the defaults;
// tests hand the loops a shortened copy.
#pragma once

#include <chrono>

namespace kp {

// The waits of one download.
struct DownloadTimings {
  using ms = std::chrono::milliseconds;
  ms stall = std::chrono::seconds(60);       // no data: the transfer is broken off
  ms headerWait = std::chrono::seconds(30);  // for the reply headers
  ms progressEvery = std::chrono::milliseconds(500);
};

// The waits of the sync loop (with its downloads) and of the report loop.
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
  // The video downloads of a pass.
  DownloadTimings download;
  // Reports.
  ms reportFirst = std::chrono::seconds(20);
  ms reportEvery = std::chrono::seconds(900);
  ms reportAfterWake = std::chrono::seconds(3);
};

}  // namespace kp
