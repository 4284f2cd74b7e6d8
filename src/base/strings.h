#pragma once

#include <string>
#include <string_view>

namespace kp {

// Trims ASCII and Unicode white space (as Go's strings.TrimSpace does for
// the characters that occur in practice) from both ends.
std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Replaces every invalid UTF-8 sequence by U+FFFD, as a lenient reader would.
std::string sanitizeUtf8(std::string_view s);
// Whether the text is valid UTF-8.
bool validUtf8(std::string_view s);

// Whether the text holds an ASCII control character (0x00 to 0x1f, or DEL).
bool hasControlChar(std::string_view s);

// Text from outside (a page, a backend, a file) made safe for one log line:
// every control character (C0, DEL and C1, so CR, LF, tab and NEL among them)
// and the Unicode line and paragraph separators become a space. Everything
// else, invalid UTF-8 included, is kept as it is.
std::string oneLine(std::string_view s);

}  // namespace kp
