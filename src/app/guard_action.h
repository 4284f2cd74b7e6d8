// What a guard did and why: one log line, kept also for the technician's page.
#pragma once

#include <string>

#include "app/app.h"

namespace kp {

// Logs the line and keeps it among the App's last guard actions. Takes
// neither App::mu nor any other lock of the App's but the activity's own.
void guardAction(App& app, std::string line);

}  // namespace kp
