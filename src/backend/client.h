// The frame of all backend traffic: the API request (apiDo), the error
// texts and their short form for the screen, media URL resolution, and the
// connection status shown to the user.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/http.h"

namespace kp {

struct App;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// At most this much of a reply body is read.
inline constexpr size_t kMaxReplyBody = 8 * 1024 * 1024;

// A 200 reply the caller cannot use: "непонятный ответ сервера: <why>", of
// kind Parse with the reply's status.
Error unclearReply(std::string_view why);

// One JSON request to the backend API; success is a 200 reply that decoded.
// The failures: no reply (Network), another status (HttpStatus, with a
// message from the start of the body), a body that did not decode
// (unclearReply). decode (may be empty) turns a 200 reply's body into the
// caller's record.
Status apiDoRaw(std::stop_token stop, std::string_view method, const std::string& url,
                const std::string& apiKey, const FormFields* form,
                const std::function<Status(std::string_view)>& decode);

template <class T>
Status apiDo(std::stop_token stop, std::string_view method, const std::string& url,
             const std::string& apiKey, const FormFields* form, T* dest) {
  std::function<Status(std::string_view)> dec;
  if (dest)
    dec = [dest](std::string_view body) {
      T tmp{};
      Status st = json::decodeFirst(body, tmp);
      if (st) *dest = std::move(tmp);
      return st;
    };
  return apiDoRaw(stop, method, url, apiKey, form, dec);
}

// The request headers of each kind of backend request, in order.
std::vector<http::Header> apiHeaders(const std::string& apiKey, bool form);
std::vector<http::Header> reportHeaders(const std::string& deviceToken);
std::vector<http::Header> downloadHeaders(const std::string& apiKey);

// "a=1&b=x+y": names in ascending order, values form-encoded.
std::string encodeForm(FormFields fields);

// A one-line status text of at most 160 bytes plus "…", cut at a character
// boundary; a long message (over 120 bytes) keeps what follows its last ": ".
std::string shortErr(std::string_view message);

// Text fit for the log, the screen and the state document: valid UTF-8 on
// one line (line breaks and other control characters become spaces).
std::string cleanText(std::string_view s);

// The URL to download a playlist video from (see the rules in client.cpp).
std::string resolveURL(const std::string& server, const std::string& reference);

// Sets the connection status; logs a new non-empty text.
void setNet(App& app, bool online, const std::string& text);
// Records that the server cannot be reached; logs the first of a run.
void noLink(App& app, std::string_view errMessage);

}  // namespace kp
