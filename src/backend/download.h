// The video cache: file names, the resumable and verified download of one
// file, and digests. The same download fetches update files.
#pragma once

#include <gcrypt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/config.h"
#include "backend/client.h"
#include "backend/timings.h"
#include "base/error.h"
#include "base/units.h"
#include "platform/files.h"

namespace kp {

struct App;
struct PlaylistVideo;

// The message of download's Checksum error.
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

// Whole MiB for texts: what is needed rounded up, what is there rounded down.
int64_t mibUp(int64_t bytes);
int64_t mibDown(int64_t bytes);

// Bounds of one download beyond the stall timer; the defaults bound nothing.
// Each failure they cause has its own words and is not a network failure.
struct DownloadLimits {
  // The complete file's size at most (0: any size). A stated length above it
  // fails before anything is written; a body that grows past it is cut off.
  // Either way the partial file is removed.
  int64_t maxBytes = 0;
  // The whole exchange at most, headers included (0: no limit). The partial
  // file stays for a later resume.
  std::chrono::milliseconds deadline{0};
  // Free space the download leaves on the destination's disk: reserveBytes,
  // or reservePercent of the disk's size when that is less and not 0
  // (reserveBytes 0: no check). Checked before writing against the stated
  // length and again as data arrives; a refused download's partial file is
  // removed so that it does not keep the space.
  int64_t reserveBytes = 0;
  int reservePercent = 0;
  // The disk of a folder; empty: os::diskSpace.
  std::function<Result<os::DiskSpace>(const std::string& folder)> diskSpace;
  // The body is received at this many bytes per second at most (0: no limit).
  int64_t maxBytesPerSec = 0;
  // The download window closes after this long (0: it does not): the
  // transfer is paused there and the partial file stays for the next window.
  std::chrono::milliseconds windowLeft{0};
  // The stall timer, the wait for the headers and the progress pace.
  DownloadTimings timings;
};

// The limits of a video download: the data disk's reserve, and the rate
// limit and download window of the configuration (windowLeft is the caller's).
DownloadLimits videoDownloadLimits(const Config& cfg);

// A release file is at most this large.
inline constexpr int64_t kMaxReleaseBytes = 512 * kMiB;
// The room kept free on the data disk for the videos: 1 GiB, or a tenth of
// the disk when that is less.
inline constexpr int64_t kDataReserveBytes = 1024 * kMiB;
inline constexpr int kDataReservePercent = 10;

// The limits of an update download: the release cap, the data disk's
// reserve, and the given deadline for the whole exchange.
DownloadLimits releaseDownloadLimits(std::chrono::milliseconds deadline);

// Downloads url into dest (through dest + ".part", resuming it), checks the
// size and the digest, and renames it into place. Writes app.progress and
// app.online while data arrives (app may be null). The failures callers act
// on have their kinds: Network (the transfer broke off and may go on later),
// Checksum, NoRoom (with roomNeeded) and WindowClosed; the others are Other.
Status download(std::stop_token stop, App* app, const std::string& url, const std::string& apiKey,
                const std::string& dest, std::string_view expectedDigest, DigestMemory& memory,
                const std::string& progressLabel, const DownloadLimits& limits = {});

}  // namespace kp
