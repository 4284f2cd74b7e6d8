// Standard Base64 (RFC 4648, section 4) with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp {

std::string base64Encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of
// four, "=" padding only at the end and only as much as needed, unused bits of
// the last character zero, no white space. Anything else gives nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kp
