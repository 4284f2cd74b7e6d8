// Autostart on Linux: a desktop entry in the XDG autostart folder, which the
// desktop session reads at logon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "platform/autostart.h"
#include "platform/dirs.h"
#include "platform/names.h"

namespace kp::os {

namespace {

constexpr char kOpenError[] = "не удалось открыть раздел автозапуска: ";
constexpr char kWriteError[] = "не удалось записать автозапуск: ";
constexpr char kRemoveError[] = "не удалось убрать автозапуск: ";

std::optional<std::string> autostartDir() {
  auto home = userConfigHome();
  if (!home) return std::nullopt;
  return joinPath(*home, "autostart");
}

// One argument of the Exec key: quoted, with the characters that keep a meaning
// inside quotes escaped, and "%" doubled so that it is no field code.
std::string quoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The escapes of a string value, applied on top of the Exec quoting.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string entryText(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(names::kDisplayName) + "\n" + "Exec=" + escapeValue(quoteExecArg(exe)) + "\n";
}

Status writeSynced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{kWriteError + std::string(std::strerror(errno))};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{kWriteError + std::string(std::strerror(err))};
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Error{kWriteError + std::string(std::strerror(err))};
  }
  if (::close(fd) != 0) return Error{kWriteError + std::string(std::strerror(errno))};
  return {};
}

}  // namespace

std::string autostartLocation() {
  auto dir = autostartDir();
  return dir ? joinPath(*dir, names::kAutostartFile) : std::string();
}

Status registerAutostart(const std::string& exe) {
  auto dir = autostartDir();
  if (!dir) return Error{kOpenError + std::string("не задана папка настроек пользователя (HOME)")};
  std::error_code ec;
  std::filesystem::create_directories(fsPath(*dir), ec);
  if (ec) return Error{kOpenError + ec.message()};
  std::string file = joinPath(*dir, names::kAutostartFile);
  std::string tmp = file + ".tmp";
  if (Status st = writeSynced(tmp, entryText(exe)); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error{kWriteError + std::string(std::strerror(err))};
  }
  int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status unregisterAutostart() {
  auto dir = autostartDir();
  if (!dir) return {};
  std::string file = joinPath(*dir, names::kAutostartFile);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return Error{kRemoveError + std::string(std::strerror(errno))};
  return {};
}

std::optional<std::string> readAutostart() {
  std::string file = autostartLocation();
  std::string text;
  if (file.empty() || !readFile(file, &text)) return std::nullopt;
  return text;
}

}  // namespace kp::os
