// The technician's page: what the player is doing, for someone at the screen
// with a phone or a laptop. GET /diag is a self-contained page that reads
// GET /diag.json; both only read. The device token never appears in either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

struct App;

// Bounds of what the document reads from outside.
inline constexpr size_t kDiagLogBytes = 256 * 1024;  // read from the end of player.log
inline constexpr size_t kDiagLogLines = 200;         // lines shown
inline constexpr size_t kDiagFiles = 1000;           // cache folder entries listed

// The document of GET /diag.json: JSON with <, > and & escaped, and a line feed.
std::string handleDiag(App& app);

// The last maxLines lines of text read from a file: all of it (fromStart),
// or its end, whose first line was cut and is dropped. Invalid UTF-8 is
// replaced.
std::vector<std::string> lastLines(std::string_view text, bool fromStart, size_t maxLines);

}  // namespace kp
