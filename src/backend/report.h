// State reports to the backend: what the player runs on and what it shows,
// every quarter of an hour and soon after its settings change.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/timings.h"
#include "base/error.h"
#include "remote/monitors.h"

namespace kp {

struct App;

// The state record of a report. Its members (and those of the report) are
// kept in ascending order of their names.
nlohmann::json reportState(App& app, std::chrono::system_clock::time_point now);
// The same for a given monitor list (sorted as listMonitors sorts).
nlohmann::json reportState(App& app, std::chrono::system_clock::time_point now,
                           const std::vector<Monitor>& monitors);

// The compact report text: {"now_ms":..., "state":{...}}.
std::string reportText(App& app, std::chrono::system_clock::time_point now);

// Sends one report. No reply is a Network error, a status other than 200 an
// HttpStatus one ("HTTP <status>").
Status sendReport(std::stop_token stop, App& app, const std::string& server,
                  const std::string& deviceToken);

// The report loop; returns when the token trips.
void reportLoop(std::stop_token stop, App& app, const BackendTimings& timings);

}  // namespace kp
