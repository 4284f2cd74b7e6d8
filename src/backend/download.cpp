/*
 * Fetches a URL into a file by way of dest + ".part", so that a broken transfer can go on later,
 * and names and digests cached files. download() asks for the bytes after those it holds; onHead
 * then decides from the reply whether to append, start over or refuse, and onBody checks, writes,
 * counts and hashes each piece. Both share `held`, `total`, `early` and `dropPartial` with the
 * code after http::perform. A TransferTimer thread ends the exchange through a stop source of its
 * own, and a SpaceGuard refuses bytes the disk has no room for. Only a complete file, matching its
 * digest or accepted as stable, is renamed to dest.
 */
#include "backend/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/globals.h"
#include "base/fs.h"
#include "base/gcrypt_init.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/output_file.h"
#include "platform/timefmt.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Empty and odd-length text is refused too, as a digest is whole bytes: "abcd" passes, "abc" does
// not.
bool isHexText(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Any error counts as size 0, so a missing partial file simply means that nothing is held.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(fsPath(path), ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Errors are dropped on purpose: the file may not exist, and callers already have a failure of
// their own to report.
void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

// The first byte of "bytes START-END/SIZE"; -1 when it does not parse.
int64_t contentRangeStart(std::string_view v) {
  v = trimSpace(v);
  if (!startsWith(v, "bytes ")) return -1;
  v.remove_prefix(6);
  int64_t start = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return -1;
  return start;
}

// Ends a scope when no data has come for the stall time (counted from the
// first restart), or when the whole exchange has run past its deadline.
class TransferTimer {
 public:
  enum class Fired { None, Stall, Deadline, WindowClosed };

  // The thread may run before the body here; it then finds no deadline, waits, and is woken by the
  // notify. Of the two end times the earlier one is kept with its reason, and a tie goes to
  // Deadline.
  TransferTimer(std::stop_source& scope, std::chrono::milliseconds stall,
                std::optional<SteadyClock::time_point> deadline,
                std::optional<SteadyClock::time_point> windowEnd)
      : scope_(scope), limit_(stall), thread_([this] { run(); }) {
    std::lock_guard<std::mutex> lk(mu_);
    deadline_ = deadline;
    deadlineReason_ = Fired::Deadline;
    if (windowEnd && (!deadline_ || *windowEnd < *deadline_)) {
      deadline_ = windowEnd;
      deadlineReason_ = Fired::WindowClosed;
    }
    cv_.notify_all();
  }
  // The flag is set under the lock, so the thread cannot miss it between its check and its wait.
  // The join keeps the members alive until run() has returned.
  ~TransferTimer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Starts or restarts the stall timer.
  void restart() {
    std::lock_guard<std::mutex> lk(mu_);
    last_ = SteadyClock::now();
    // Only the first call wakes the thread. Later ones just move last_: with a limit of 300 ms and
    // a restart at 200 ms the thread wakes at 300, finds the new due time of 500 and waits again.
    if (!armed_) {
      armed_ = true;
      cv_.notify_all();
    }
  }
  Fired fired() {
    std::lock_guard<std::mutex> lk(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!finished_) {
      std::optional<SteadyClock::time_point> due = deadline_;
      Fired reason = deadlineReason_;
      // The stall limit counts only once armed, and only if it comes before the deadline.
      if (armed_ && (!due || last_ + limit_ < *due)) {
        due = last_ + limit_;
        reason = Fired::Stall;
      }
      if (!due) {
        cv_.wait(lk);
        continue;
      }
      if (SteadyClock::now() >= *due) {
        // The reason is stored before the stop is requested, so download() finds it once the
        // transfer has ended. Stop callbacks run right here with mu_ held and must not call back
        // into the timer.
        fired_ = reason;
        scope_.request_stop();
        return;
      }
      cv_.wait_until(lk, *due);
    }
  }

  std::stop_source& scope_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::optional<SteadyClock::time_point> deadline_;
  Fired deadlineReason_ = Fired::Deadline;
  std::condition_variable cv_;
  bool armed_ = false;
  bool finished_ = false;
  Fired fired_ = Fired::None;
  SteadyClock::time_point last_{};
  // Declared last so that the mutex, the condition variable and the flags exist before the thread
  // starts using them.
  std::thread thread_;
};

// Keeps a download from filling its disk below the reserve. It looks at the
// disk when asked first, after every kLookEvery bytes written, and whenever
// the bytes still to come might not fit into what was free at the last look.
class SpaceGuard {
 public:
  static constexpr int64_t kLookEvery = 16 * kMiB;

  // Keeps a reference to the limits, which must outlive the guard. A destination without a folder
  // part is looked up as ".".
  SpaceGuard(const DownloadLimits& lim, std::string folder)
      : lim_(lim),
        folder_(folder.empty() ? "." : std::move(folder)),
        active_(lim.reserveBytes > 0) {}

  // The refusal's text when `coming` more bytes would leave less than the
  // reserve free; nullopt when they fit (or the disk cannot be asked).
  std::optional<std::string> check(int64_t coming) {
    if (!active_) return std::nullopt;
    // Between looks the free space is estimated as available_ - since_. An estimate that would
    // refuse is confirmed by a fresh look first, as space may have been freed meanwhile.
    if (!looked_ || since_ >= kLookEvery || available_ - since_ - coming < reserve_) look();
    if (!active_) return std::nullopt;
    int64_t left = available_ - since_;
    if (left - coming >= reserve_) return std::nullopt;
    // The room needed includes the reserve: 400 KiB to come with 1 MiB kept reads as 2 МБ.
    return fmt::format("мало места на диске: нужно {} МБ, свободно {} МБ", mibUp(coming + reserve_),
                       mibDown(left));
  }
  void wrote(int64_t n) { since_ += n; }

 private:
  void look() {
    auto space = lim_.diskSpace ? lim_.diskSpace(folder_) : os::diskSpace(folder_);
    if (!space) {
      // Not knowing is no reason to stop a download: the write fails when
      // the disk is really full.
      logf("свободное место на диске не узнать ({}) — загружаю без проверки",
           space.error().message);
      active_ = false;
      return;
    }
    reserve_ = lim_.reserveBytes;
    // Dividing first keeps the product from overflowing. For 5 MiB and 10 percent: 5242880 / 100 *
    // 10 = 524280, which replaces a reserve of 1 MiB.
    if (lim_.reservePercent > 0)
      reserve_ = std::min(reserve_, space->capacity / 100 * lim_.reservePercent);
    available_ = space->available;
    since_ = 0;
    looked_ = true;
  }

  const DownloadLimits& lim_;
  std::string folder_;
  bool active_;
  bool looked_ = false;
  int64_t reserve_ = 0;
  int64_t available_ = 0;
  int64_t since_ = 0;  // bytes written since the last look
};

}  // namespace

// Subtracting first rounds up without overflow: 1 MiB gives 1, and one byte more gives 2.
int64_t mibUp(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / kMiB + 1; }
int64_t mibDown(int64_t bytes) { return bytes <= 0 ? 0 : bytes / kMiB; }

Hasher::Hasher(int algo) : algo_(algo) {
  ensureGcrypt();
  // A null handle marks the failure; write(), hex() and the destructor then do nothing with it.
  if (gcry_md_open(&h_, algo, 0) != 0) h_ = nullptr;
}

Hasher::~Hasher() {
  if (h_) gcry_md_close(h_);
}

void Hasher::write(const void* data, size_t n) {
  if (h_) gcry_md_write(h_, data, n);
}

std::string Hasher::hex() {
  if (!h_) return {};
  // Reading finalizes the digest, so all data must have been written before. The buffer belongs to
  // the handle.
  const unsigned char* d = gcry_md_read(h_, algo_);
  unsigned len = gcry_md_get_algo_dlen(algo_);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa9 becomes "a9".
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::optional<Hasher> newHashFor(std::string_view expected) {
  std::string_view t = trimSpace(expected);
  if (!isHexText(t)) return std::nullopt;
  switch (t.size()) {
    case 32: return Hasher(GCRY_MD_MD5);
    case 40: return Hasher(GCRY_MD_SHA1);
    case 64: return Hasher(GCRY_MD_SHA256);
    default: return std::nullopt;
  }
}

Status hashFileInto(const std::string& path, Hasher& h) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state though it delivered bytes, so
    // the count decides, not the stream state.
    std::streamsize n = in.gcount();
    if (n > 0) h.write(buf.data(), static_cast<size_t>(n));
  }
  // End of file also sets the fail bit; only bad() means a real read error.
  if (in.bad()) return Error{"read " + path + ": read error"};
  return {};
}

// Needs a Hasher that has been fed nothing yet, since earlier data would count towards the digest.
Result<std::string> fileHash(const std::string& path, Hasher& h) {
  if (Status st = hashFileInto(path, h); !st) return st.error();
  return h.hex();
}

Result<std::string> fileSha256(const std::string& path) {
  Hasher h(GCRY_MD_SHA256);
  return fileHash(path, h);
}

std::string localName(int64_t id, std::string_view fileHashText, std::string_view filename) {
  std::string ext;
  if (auto dot = filename.rfind('.'); dot != std::string_view::npos) {
    std::string_view tail = filename.substr(dot);
    // A dot before the last separator belongs to a folder: "dir.old/clip" has no extension.
    if (tail.find_first_of("/\\") == std::string_view::npos) ext = toLowerAscii(tail);
  }
  if (!std::regex_match(ext, globals().extensionPattern)) ext = ".mp4";
  std::string digest = toLowerAscii(trimSpace(fileHashText));
  // Only hexadecimal text gets into the name, so a digest cannot bring in a path separator. At
  // most its first 16 digits are used.
  if (!isHexText(digest))
    digest = "nohash";
  else if (digest.size() > 16)
    digest.resize(16);
  return fmt::format("{}_{}{}", id, digest, ext);
}

DownloadLimits releaseDownloadLimits(std::chrono::milliseconds deadline) {
  DownloadLimits lim;
  lim.maxBytes = kMaxReleaseBytes;
  lim.deadline = deadline;
  lim.reserveBytes = kDataReserveBytes;
  lim.reservePercent = kDataReservePercent;
  return lim;
}

// maxBytes and deadline stay 0: a video may have any size and take any time.
DownloadLimits videoDownloadLimits(const Config& cfg) {
  DownloadLimits lim;
  lim.reserveBytes = kDataReserveBytes;
  lim.reservePercent = kDataReservePercent;
  lim.maxBytesPerSec = cfg.downloadBytesPerSec();
  return lim;
}

Status download(std::stop_token stop, App* app, const std::string& url, const std::string& apiKey,
                const std::string& dest, std::string_view expectedDigest, DigestMemory& memory,
                const std::string& progressLabel, const DownloadLimits& limits) {
  const DownloadTimings& tm = limits.timings;
  const std::string partial = dest + ".part";
  int64_t held = sizeOf(partial);

  http::Request req;
  req.url = url;
  req.headers = downloadHeaders(apiKey);
  if (held > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", held)});
  req.headerWait = tm.headerWait;
  req.maxBytesPerSec = limits.maxBytesPerSec;
  // A request that cannot be made is this file's fault, not the network's.
  if (auto u = http::checkUrl(req.method, url); !u)
    return Error{"негодная ссылка на файл: " + u.error().message};
  if (Status hs = http::checkHeaders(req.headers); !hs)
    return Error{"запрос не составить: " + hs.message()};

  std::optional<SteadyClock::time_point> deadline;
  if (limits.deadline > std::chrono::milliseconds(0))
    deadline = SteadyClock::now() + limits.deadline;
  std::stop_source scope;
  // Passes the caller's stop on to scope, at once if it was already requested. The timer can thus
  // end this transfer without touching the caller's token.
  std::stop_callback link(stop, [&scope] { scope.request_stop(); });
  std::optional<SteadyClock::time_point> windowEnd;
  if (limits.windowLeft > std::chrono::milliseconds(0))
    windowEnd = SteadyClock::now() + limits.windowLeft;
  // The deadline and the window run from here, so they cover the wait for the headers; the stall
  // time starts only in onHead. Being declared after scope, the timer joins its thread before
  // scope is destroyed.
  TransferTimer timer(scope, tm.stall, deadline, windowEnd);
  SpaceGuard space(limits, pathUtf8(fsPath(partial).parent_path()));

  Status early;              // a failure found by the handlers
  bool dropPartial = false;  // with early: the partial file goes too
  os::OutputFile file;
  int64_t total = -1;
  std::optional<SteadyClock::time_point> lastProgress;
  std::optional<Hasher> hasher;
  auto tooLarge = [&](int64_t size) { return limits.maxBytes > 0 && size > limits.maxBytes; };

  http::Handlers h;
  h.onHead = [&](const http::Response& res) {
    os::OutputFile::Mode mode = os::OutputFile::Mode::Append;
    // The whole file is coming despite any Range asked for, so the held bytes are given up.
    if (res.status == 200) {
      mode = os::OutputFile::Mode::Truncate;
      held = 0;
    } else if (res.status == 206) {
      int64_t start = contentRangeStart(res.header("Content-Range"));
      if (start == 0) {
        mode = os::OutputFile::Mode::Truncate;
        held = 0;
      } else if (start != held) {
        // Not the piece that was asked for: appending it would corrupt the file.
        removeFile(partial);
        early = Error::of(ErrorKind::Network, "сервер прислал не тот кусок файла, начнём заново");
        return false;
      }
    } else if (res.status == 416) {
      removeFile(partial);
      early = Error::of(ErrorKind::Network, "сервер отклонил докачку, начнём заново");
      return false;
    } else {
      early = Error::http(res.status, fmt::format("сервер ответил {}", res.status));
      return false;
    }
    if (res.badLength) {
      // Where the body ends is unknown: no size check could be trusted.
      std::string stated = cleanText(res.header("Content-Length"));
      early = Error{fmt::format("сервер прислал неверную длину файла: «{}»", shortErr(stated))};
      return false;
    }
    // The length of a 206 covers only the rest: 409600 to come after 716800 held make 1126400.
    // Without a length total stays -1.
    if (res.contentLength > 0) total = res.contentLength + held;
    if (tooLarge(total > 0 ? total : held)) {
      early =
          Error{total > 0 ? fmt::format("файл больше допустимых {} МБ (сервер объявил {} МБ)",
                                        mibDown(limits.maxBytes), mibUp(total))
                          : fmt::format("файл больше допустимых {} МБ", mibDown(limits.maxBytes))};
      dropPartial = true;
      return false;
    }
    // Opened before the space check, because truncating an old partial file frees its bytes and
    // the look at the disk should count them as free.
    auto f = os::OutputFile::open(partial, mode);
    if (!f) {
      early = f.error();
      return false;
    }
    file = std::move(*f);
    if (auto refused = space.check(total > 0 ? total - held : 0)) {
      early = Error::noRoom(total > 0 ? total : 0, *refused);  // the partial file goes too
      dropPartial = true;
      return false;
    }
    // The digest is taken while the bytes arrive, so the finished file is not
    // read once more; a resumed download first reads the bytes it holds.
    if (auto fresh = newHashFor(expectedDigest)) {
      hasher.emplace(std::move(*fresh));
      if (held > 0) {
        // Must come before the first write, while the file holds exactly the `held` bytes.
        if (Status hs = hashFileInto(partial, *hasher); !hs) {
          early = hs;
          return false;
        }
      }
    }
    timer.restart();
    return true;
  };
  h.onBody = [&](std::string_view piece) {
    timer.restart();
    const auto n = static_cast<int64_t>(piece.size());
    if (tooLarge(held + n)) {
      early = Error{fmt::format("файл больше допустимых {} МБ", mibDown(limits.maxBytes))};
      dropPartial = true;
      return false;
    }
    // With a stated length this is all that is still to come; without one total - held is negative
    // and the piece itself counts.
    if (auto refused = space.check(std::max(n, total - held))) {
      early = Error::noRoom(total > 0 ? total : 0, *refused);
      dropPartial = true;
      return false;
    }
    if (Status st = file.write(piece); !st) {
      early = Error{"запись на диск: " + st.message()};
      // A partial file on a full disk takes the room that everything else
      // needs; it starts over once there is space again.
      dropPartial = file.diskFull();
      return false;
    }
    space.wrote(n);
    held += n;
    if (hasher) hasher->write(piece.data(), piece.size());
    auto now = SteadyClock::now();
    // The first piece is shown at once, later ones at most once per progressEvery. The text is
    // built before the lock is taken.
    if (app && (!lastProgress || now - *lastProgress > tm.progressEvery)) {
      lastProgress = now;
      std::string text = total > 0 ? fmt::format("{} — {}%", progressLabel, held * 100 / total) : progressLabel;
      std::lock_guard<std::mutex> lk(app->mu);
      app->progress = std::move(text);
      app->online = true;
    }
    return true;
  };

  http::Response res;
  Status st = http::perform(http::Client::Download, req, scope.get_token(), &res, h);
  // A handler's own finding goes before the status of the transfer, which it ended itself. The
  // file is closed before it is removed.
  if (!early) {
    (void)file.close();
    if (dropPartial) removeFile(partial);
    return early;
  }
  if (!st) {
    (void)file.close();
    switch (timer.fired()) {
      case TransferTimer::Fired::Stall:
        return Error::of(ErrorKind::Network,
                         fmt::format("нет данных дольше {}", formatDuration(tm.stall)));
      case TransferTimer::Fired::Deadline:
        return Error{fmt::format("загрузка не уложилась в {}, продолжу в следующий раз",
                                 formatDuration(limits.deadline))};
      case TransferTimer::Fired::WindowClosed:
        return Error::of(ErrorKind::WindowClosed, "окно загрузки закрылось — докачаю в следующем");
      // No limit fired: the caller stopped the download or the connection failed. Unless a bad
      // redirect was the cause, both end as Network.
      case TransferTimer::Fired::None:
        break;
    }
    if (res.badRedirect) return Error{"сервер перенаправил на негодную ссылку: " + st.message()};
    return Error::of(ErrorKind::Network, st.message());
  }
  if (file.isOpen()) {
    // Both calls run before either result is looked at, so a failed sync still closes the file.
    // The rename comes only after both succeeded.
    Status synced = file.sync();
    Status closed = file.close();
    if (!synced) return synced;
    if (!closed) return closed;
  }
  // A short or overlong body leaves the partial file in place.
  if (total >= 0 && total != held)
    return Error::of(ErrorKind::Network, fmt::format("получено {} из {} байт", held, total));
  if (held == 0) {
    removeFile(partial);
    return Error{"сервер отдал пустой файл"};
  }
  if (hasher) {
    const std::string got = hasher->hex();
    if (!equalFoldAscii(got, trimSpace(expectedDigest))) {
      std::string name = pathUtf8(fsPath(dest).filename());
      auto it = memory.find(name);
      // The server's digest may itself be wrong. A first mismatch is remembered and the partial
      // file dropped, so the next attempt fetches every byte anew; the same digest again means
      // that the file really is like that.
      if (it != memory.end() && it->second == got) {
        logf("{}: сумма отличается от серверной, но файл стабилен — принимаем", name);
      } else {
        memory[name] = got;
        removeFile(partial);
        return Error::of(ErrorKind::Checksum, std::string(kChecksumMismatch));
      }
    }
  }
  if (Status r = os::replaceFile(partial, dest); !r) return r;
  return {};
}

}  // namespace kp
