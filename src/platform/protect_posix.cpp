// Device token at rest on Linux: AES-256-GCM under a random per-user key kept
// in the user's configuration folder.
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/gcrypt_init.h"
#include "base/random.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/protect.h"

namespace kp::os {
namespace {

constexpr char kKeyFileName[] = "device.key";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kBlobVersion = 1;

using Key = std::array<unsigned char, kKeySize>;

// Clears key material when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { explicit_bzero(key.data(), key.size()); }
};

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error{op + " " + path + ": " + std::strerror(err)};
}

Error gcryError(const char* op, gcry_error_t err) {
  return Error{std::string(op) + ": " + gcry_strerror(err)};
}

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Result<std::string> keyFolder() {
  auto home = userConfigHome();
  if (!home) return Error{"no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"};
  return joinPath(*home, names::kProduct);
}

// Creates a folder and its missing parents, each with mode 0700.
Status makeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The mode must not depend on the umask.
    if (::chmod(path.c_str(), 0700) != 0) return sysError("chmod", path, errno);
    // The new name must survive a power cut as the key file inside will.
    (void)syncFolder(pathUtf8(fsPath(path).parent_path()));
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    auto parent = pathUtf8(fsPath(path).parent_path());
    if (parent.empty() || parent == path) return sysError("mkdir", path, err);
    if (auto st = makeFolders(parent); !st) return st;
    return makeFolders(path);
  }
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{"mkdir " + path + ": exists and is not a folder"};
  }
  return sysError("mkdir", path, err);
}

bool readAll(int fd, unsigned char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

enum class KeyRead { kLoaded, kMissing };

// Reads the key file. A file that exists but is not exactly a key is an
// error: it is never replaced, since tokens may have been protected with it.
Result<KeyRead> readKey(const std::string& path, Key& key) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) {
    if (errno == ENOENT) return KeyRead::kMissing;
    return sysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"device key " + path + ": not a regular file"};
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Error{"device key " + path + ": wrong size " + std::to_string(st.st_size) +
                 " bytes, want " + std::to_string(kKeySize)};
  }
  if (!readAll(f.fd, key.data(), key.size())) return Error{"read " + path + ": short read"};
  return KeyRead::kLoaded;
}

// Creates the key file atomically: the new key is written in full to a
// temporary file which is then linked to the final name. link() refuses an
// existing name, so of several processes starting at once exactly one key
// wins and the others read it.
Status createKey(const std::string& folder, const std::string& path) {
  if (auto st = makeFolders(folder); !st) return st;
  std::string tmpl = joinPath(folder, ".device.key.XXXXXX");
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return sysError("create", tmpl, errno);
  Fd f(raw);
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkTmp{tmpl};
  if (::fchmod(f.fd, 0600) != 0) return sysError("chmod", tmpl, errno);
  std::string fresh = randomBytes(kKeySize);
  bool written = writeAll(f.fd, reinterpret_cast<const unsigned char*>(fresh.data()), fresh.size());
  explicit_bzero(fresh.data(), fresh.size());
  if (!written) return Error{"write " + tmpl + ": short write"};
  if (::fsync(f.fd) != 0) return sysError("sync", tmpl, errno);
  if (::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return sysError("link", path, errno);
  }
  // A failure to make the name durable is logged; the key is in place.
  (void)syncFolder(folder);
  return {};
}

Status loadKey(Key& key, bool create) {
  auto folder = keyFolder();
  if (!folder) return folder.error();
  std::string path = joinPath(*folder, kKeyFileName);
  auto got = readKey(path, key);
  if (!got) return got.error();
  if (*got == KeyRead::kLoaded) return {};
  if (!create) return Error{"device key " + path + " is missing"};
  if (auto st = createKey(*folder, path); !st) return st;
  got = readKey(path, key);
  if (!got) return got.error();
  if (*got == KeyRead::kMissing) return Error{"device key " + path + " vanished after creation"};
  return {};
}

// An AES-256-GCM cipher handle set up with a key and a nonce.
struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() {
    if (h) gcry_cipher_close(h);
  }
  Status open(const Key& key, const unsigned char* nonce) {
    ensureGcrypt();
    if (auto e = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0))
      return gcryError("cipher open", e);
    if (auto e = gcry_cipher_setkey(h, key.data(), key.size())) return gcryError("set key", e);
    if (auto e = gcry_cipher_setiv(h, nonce, kNonceSize)) return gcryError("set nonce", e);
    // The version byte is authenticated along with the ciphertext.
    if (auto e = gcry_cipher_authenticate(h, &kBlobVersion, 1)) return gcryError("authenticate", e);
    return {};
  }
};

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  KeyHolder k;
  if (auto st = loadKey(k.key, true); !st) return st.error();
  std::string nonce = randomBytes(kNonceSize);
  std::string blob;
  blob.reserve(1 + kNonceSize + plain.size() + kTagSize);
  blob += static_cast<char>(kBlobVersion);
  blob += nonce;
  blob.append(plain.size(), '\0');
  Cipher c;
  if (auto st = c.open(k.key, reinterpret_cast<const unsigned char*>(nonce.data())); !st)
    return st.error();
  unsigned char* body = reinterpret_cast<unsigned char*>(blob.data()) + 1 + kNonceSize;
  if (auto e = gcry_cipher_final(c.h)) return gcryError("cipher final", e);
  if (auto e = gcry_cipher_encrypt(c.h, body, plain.size(), plain.data(), plain.size()))
    return gcryError("encrypt", e);
  unsigned char tag[kTagSize];
  if (auto e = gcry_cipher_gettag(c.h, tag, sizeof tag)) return gcryError("tag", e);
  blob.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return blob;
}

Result<std::string> unprotectSecret(std::string_view blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return Error{"protected data too short"};
  if (static_cast<uint8_t>(blob[0]) != kBlobVersion)
    return Error{"protected data: unknown version"};
  KeyHolder k;
  if (auto st = loadKey(k.key, false); !st) return st.error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceSize;
  size_t bodySize = blob.size() - 1 - kNonceSize - kTagSize;
  const unsigned char* tag = body + bodySize;
  Cipher c;
  if (auto st = c.open(k.key, nonce); !st) return st.error();
  std::string plain(bodySize, '\0');
  if (auto e = gcry_cipher_final(c.h)) return gcryError("cipher final", e);
  if (auto e = gcry_cipher_decrypt(c.h, plain.data(), plain.size(), body, bodySize))
    return gcryError("decrypt", e);
  if (auto e = gcry_cipher_checktag(c.h, tag, kTagSize)) {
    explicit_bzero(plain.data(), plain.size());
    if (gcry_err_code(e) == GPG_ERR_CHECKSUM) return Error{"protected data: authentication failed"};
    return gcryError("check tag", e);
  }
  return plain;
}

bool looksProtected(std::string_view blob) {
  return blob.size() >= 1 + kNonceSize + kTagSize && static_cast<uint8_t>(blob[0]) == kBlobVersion;
}

Status removeProtectionKey() {
  auto folder = keyFolder();
  if (!folder) return {};
  std::string path = joinPath(*folder, kKeyFileName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  ::rmdir(folder->c_str());  // only when empty
  return {};
}

}  // namespace kp::os
