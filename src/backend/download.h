// The video cache: file names, the resumable and verified download of one
// file, and digests. The same download fetches update files.
#pragma once

#include <gcrypt.h>

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/error.h"

namespace kp {

struct App;
struct PlaylistVideo;

// The checksum error's message; download marks it (ChainError::checksum).
inline constexpr std::string_view kChecksumMismatch = "контрольная сумма не совпала";

// From a file name (without folder) to the digest of the last complete
// download of that file that did not match its expected digest.
using DigestMemory = std::map<std::string, std::string>;

// A digest in progress (MD5, SHA-1 or SHA-256).
class Hasher {
 public:
  explicit Hasher(int algo);
  ~Hasher();
  Hasher(Hasher&& o) noexcept : h_(o.h_), algo_(o.algo_) { o.h_ = nullptr; }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher& operator=(Hasher&&) = delete;
  void write(const void* data, size_t n);
  // Lower-case hexadecimal of the digest.
  std::string hex();

 private:
  gcry_md_hd_t h_ = nullptr;
  int algo_;
};

// A fresh digest state chosen by the expected digest's length (32, 40 or 64
// hexadecimal digits after trimming white space); none for any other text.
std::optional<Hasher> newHashFor(std::string_view expected);

// Feeds a whole file to the digest.
Status hashFileInto(const std::string& path, Hasher& h);

// The digest of a whole file as lower-case hexadecimal.
Result<std::string> fileHash(const std::string& path, Hasher& h);

// The SHA-256 of a whole file as lower-case hexadecimal.
Result<std::string> fileSha256(const std::string& path);

// The cache file name of a video: "<id>_<digest part><extension>".
std::string localName(int64_t id, std::string_view fileHash, std::string_view filename);

// Downloads url into dest (through dest + ".part", resuming it), checks the
// size and the digest, and renames it into place. Writes app.progress and
// app.online while data arrives (app may be null). nullopt on success.
std::optional<ChainError> download(std::stop_token stop, App* app, const std::string& url,
                                   const std::string& apiKey, const std::string& dest,
                                   std::string_view expectedDigest, DigestMemory& memory,
                                   const std::string& progressLabel);

}  // namespace kp
