#include "backend/download.h"

#include <fmt/format.h>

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
#include "backend/timings.h"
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

bool isHexText(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(fsPath(path), ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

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

// Ends a scope when no data has come for the stall time.
class StallTimer {
 public:
  StallTimer(std::stop_source& scope, std::chrono::milliseconds limit)
      : scope_(scope), limit_(limit), thread_([this] { run(); }) {}
  ~StallTimer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Starts or restarts the timer.
  void restart() {
    std::lock_guard<std::mutex> lk(mu_);
    last_ = SteadyClock::now();
    if (!armed_) {
      armed_ = true;
      cv_.notify_all();
    }
  }
  bool fired() {
    std::lock_guard<std::mutex> lk(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!finished_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      auto due = last_ + limit_;
      if (SteadyClock::now() >= due) {
        fired_ = true;
        scope_.request_stop();
        return;
      }
      cv_.wait_until(lk, due);
    }
  }

  std::stop_source& scope_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool finished_ = false;
  bool fired_ = false;
  SteadyClock::time_point last_{};
  std::thread thread_;
};

}  // namespace

Hasher::Hasher(int algo) : algo_(algo) {
  ensureGcrypt();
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
  const unsigned char* d = gcry_md_read(h_, algo_);
  unsigned len = gcry_md_get_algo_dlen(algo_);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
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
    std::streamsize n = in.gcount();
    if (n > 0) h.write(buf.data(), static_cast<size_t>(n));
  }
  if (in.bad()) return Error{"read " + path + ": read error"};
  return {};
}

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
    if (tail.find_first_of("/\\") == std::string_view::npos) ext = toLowerAscii(tail);
  }
  if (!std::regex_match(ext, globals().extensionPattern)) ext = ".mp4";
  std::string digest = toLowerAscii(trimSpace(fileHashText));
  if (!isHexText(digest))
    digest = "nohash";
  else if (digest.size() > 16)
    digest.resize(16);
  return fmt::format("{}_{}{}", id, digest, ext);
}

std::optional<ChainError> download(std::stop_token stop, App* app, const std::string& url,
                                   const std::string& apiKey, const std::string& dest,
                                   std::string_view expectedDigest, DigestMemory& memory,
                                   const std::string& progressLabel) {
  const BackendTimings& tm = backendTimings();
  const std::string partial = dest + ".part";
  int64_t held = sizeOf(partial);

  std::stop_source scope;
  std::stop_callback link(stop, [&scope] { scope.request_stop(); });
  StallTimer stall(scope, tm.stall);

  http::Request req;
  req.url = url;
  req.headers = downloadHeaders(apiKey);
  if (held > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", held)});
  req.headerWait = tm.headerWait;

  std::optional<ChainError> early;
  os::OutputFile file;
  int64_t total = -1;
  std::optional<SteadyClock::time_point> lastProgress;
  std::optional<Hasher> hasher;

  http::Handlers h;
  h.onHead = [&](const http::Response& res) {
    os::OutputFile::Mode mode = os::OutputFile::Mode::Append;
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
        early = netError("сервер прислал не тот кусок файла, начнём заново");
        return false;
      }
    } else if (res.status == 416) {
      removeFile(partial);
      early = netError("сервер отклонил докачку, начнём заново");
      return false;
    } else {
      early = ChainError{fmt::format("сервер ответил {}", res.status)};
      return false;
    }
    if (res.contentLength > 0) total = res.contentLength + held;
    auto f = os::OutputFile::open(partial, mode);
    if (!f) {
      early = ChainError{f.error().message};
      return false;
    }
    file = std::move(*f);
    // The digest is taken while the bytes arrive, so the finished file is not
    // read once more; a resumed download first reads the bytes it holds.
    if (auto fresh = newHashFor(expectedDigest)) {
      hasher.emplace(std::move(*fresh));
      if (held > 0) {
        if (Status hs = hashFileInto(partial, *hasher); !hs) {
          early = ChainError{hs.message()};
          return false;
        }
      }
    }
    stall.restart();
    return true;
  };
  h.onBody = [&](std::string_view piece) {
    stall.restart();
    if (Status st = file.write(piece); !st) {
      early = ChainError{"запись на диск: " + st.message()};
      return false;
    }
    held += static_cast<int64_t>(piece.size());
    if (hasher) hasher->write(piece.data(), piece.size());
    auto now = SteadyClock::now();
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
  if (early) return early;
  if (!st) {
    (void)file.close();
    if (stall.fired()) return netError(fmt::format("нет данных дольше {}", formatDuration(tm.stall)));
    return netError(st.message());
  }
  if (file.isOpen()) {
    Status synced = file.sync();
    Status closed = file.close();
    if (!synced) return ChainError{synced.message()};
    if (!closed) return ChainError{closed.message()};
  }
  if (total >= 0 && total != held) return netError(fmt::format("получено {} из {} байт", held, total));
  if (held == 0) {
    removeFile(partial);
    return ChainError{"сервер отдал пустой файл"};
  }
  if (hasher) {
    const std::string got = hasher->hex();
    if (!equalFoldAscii(got, trimSpace(expectedDigest))) {
      std::string name = pathUtf8(fsPath(dest).filename());
      auto it = memory.find(name);
      if (it != memory.end() && it->second == got) {
        logf("{}: сумма отличается от серверной, но файл стабилен — принимаем", name);
      } else {
        memory[name] = got;
        removeFile(partial);
        return ChainError{std::string(kChecksumMismatch), false, true};
      }
    }
  }
  if (Status r = os::replaceFile(partial, dest); !r) return ChainError{r.message()};
  return std::nullopt;
}

}  // namespace kp
