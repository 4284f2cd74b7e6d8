/*
 * Makes release key pairs and turns a release file into a signed manifest. The command line is
 * sorted into a key command or a sign request, and the work functions hand errors back as results,
 * which runTool prints. Signing reads the seed from the key file, hashes the release, signs the
 * shared release message and checks the result with the player's own verification before the
 * manifest is written. Exit code 2 means a wrong command line, 1 means failed work and 0 means
 * success.
 */
#include "update/release_tool.h"

#include <regex>

#include "app/app.h"
#include "app/exetools.h"
#include "app/globals.h"
#include "backend/download.h"
#include "base/base64.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/os.h"

namespace kp::release {

namespace {

constexpr std::string_view kPrivateKeyComment =
    "# Kovalendra Player release signing key: keep it secret, never put it in a repository";

constexpr std::string_view kUsage =
    "usage:\n"
    "  kp-release keygen <private key file>\n"
    "      makes a new key pair: writes the private key (readable by you only)\n"
    "      and prints the public key for the build setting KP_RELEASE_KEY\n"
    "  kp-release pubkey <private key file>\n"
    "      prints the public key of a private key\n"
    "  kp-release sign <private key file> <version> <release file>\n"
    "                  [--url <address>] [--urgent] [--out <version.json>]\n"
    "      writes the manifest version.json for the release file\n";

// SHA-256 of a file as lower-case hexadecimal.
Result<std::string> sha256File(const std::string& path) {
  auto digest = fileSha256(path);
  if (!digest.ok()) return Error{"cannot read " + path + ": " + digest.error().message};
  return digest;
}

// Adds the path to a parse error, since the parser sees only text and cannot name the file.
Result<std::string> readSeed(const std::string& path) {
  std::string text;
  if (!readFile(path, &text)) return Error{"cannot read the private key " + path};
  auto seed = parsePrivateKeyFile(text);
  if (!seed.ok()) return Error{path + ": " + seed.error().message};
  return seed;
}

void out(std::string_view s) { os::writeStdout(s.data(), s.size()); }
void err(std::string_view s) { os::writeStderr(s.data(), s.size()); }

}  // namespace

std::string privateKeyFileText(std::string_view seed) {
  return std::string(kPrivateKeyComment) + "\n" + base64Encode(seed) + "\n";
}

// The first line that is neither blank nor a # comment decides the result: it must decode to
// exactly one seed, and later lines are not looked at. Text with no such line is refused too.
Result<std::string> parsePrivateKeyFile(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        trimSpace(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    // Moves on before the skip below, so that continue cannot loop on the same line; a last line
    // without a line feed ends the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    auto seed = base64Decode(line);
    if (!seed || seed->size() != ed25519::kSeedSize) return Error{"not a private key"};
    return *seed;
  }
  return Error{"not a private key"};
}

Result<std::string> keygen(const std::string& privateKeyPath) {
  std::string seed = ed25519::newSeed();
  auto pub = ed25519::publicKeyOf(seed);
  // The public key is derived before the file is created, so a failure here leaves no key file
  // behind.
  if (!pub.ok()) return pub.error();
  if (Status s = os::createPrivateFile(privateKeyPath, privateKeyFileText(seed)); !s)
    return s.error();
  return base64Encode(*pub);
}

Result<std::string> publicKeyOfFile(const std::string& privateKeyPath) {
  auto seed = readSeed(privateKeyPath);
  if (!seed.ok()) return seed.error();
  auto pub = ed25519::publicKeyOf(*seed);
  if (!pub.ok()) return pub.error();
  return base64Encode(*pub);
}

Result<updateManifest> sign(const SignRequest& req) {
  // The whole text must match the pattern and its numbers must fit, so 1.4.0-beta and
  // 99999999999999999999.1 are both refused before any file is read.
  if (!std::regex_match(req.version, globals().versionPattern) || !versionPartsFit(req.version))
    return Error{"the version must be two to four numbers separated by dots: " + req.version};
  auto seed = readSeed(req.privateKeyPath);
  if (!seed.ok()) return seed.error();
  auto digest = sha256File(req.releaseFile);
  if (!digest.ok()) return digest.error();
  // The signature covers the file through its digest: another file gives another digest and needs
  // a new signature.
  auto sig = ed25519::sign(*seed, releaseMessage(req.version, *digest));
  if (!sig.ok()) return sig.error();

  updateManifest m{req.version, *digest, req.url, base64Encode(*sig), req.urgent};
  // The signature is checked the way a player checks it before it is
  // published.
  auto pub = ed25519::publicKeyOf(*seed);
  if (!pub.ok()) return pub.error();
  // Returning here leaves the output path untouched, so a manifest that fails the check is not
  // written.
  if (Status s = verifySignatureWithKey(base64Encode(*pub), m.version, m.sha256, m.sig); !s)
    return s.error();

  json::Value doc = json::Value::object();
  doc["version"] = m.version;
  doc["sha256"] = m.sha256;
  // The address and the urgent flag are left out when unset; the names must match the field list
  // that decodes updateManifest.
  if (!m.url.empty()) doc["url"] = m.url;
  doc["sig"] = m.sig;
  if (m.urgent) doc["urgent"] = true;
  if (!writeJSONAtomic(req.outPath, doc)) return Error{"cannot write " + req.outPath};
  return m;
}

int runTool(const std::vector<std::string>& args) {
  if (args.empty()) {
    err(kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  // With a wrong number of arguments these commands fall through to the usage text and exit code 2
  // at the end.
  if ((cmd == "keygen" || cmd == "pubkey") && args.size() == 2) {
    auto pub = cmd == "keygen" ? keygen(args[1]) : publicKeyOfFile(args[1]);
    if (!pub.ok()) {
      err("kp-release: " + pub.error().message + "\n");
      return 1;
    }
    out(*pub + "\n");
    return 0;
  }
  if (cmd == "sign") {
    SignRequest req;
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // An option without a following value, such as a final --url, misses this branch and ends as
      // an unknown option. The reference a stays on the option's name after ++i, so the value
      // lands in the matching field. Options may stand before, between or after the positional
      // arguments, and a repeated one overwrites the earlier value.
      if ((a == "--url" || a == "--out") && i + 1 < args.size()) {
        (a == "--url" ? req.url : req.outPath) = args[++i];
      } else if (a == "--urgent") {
        req.urgent = true;
      } else if (!a.empty() && a[0] == '-') {
        err("kp-release: unknown option " + a + "\n" + std::string(kUsage));
        return 2;
      } else {
        positional.push_back(a);
      }
    }
    if (positional.size() != 3) {
      err(kUsage);
      return 2;
    }
    req.privateKeyPath = positional[0];
    req.version = positional[1];
    req.releaseFile = positional[2];
    auto m = sign(req);
    if (!m.ok()) {
      err("kp-release: " + m.error().message + "\n");
      return 1;
    }
    out("signed " + m->version + " (sha256 " + m->sha256 + ") into " + req.outPath + "\n");
    return 0;
  }
  err(kUsage);
  return 2;
}

}  // namespace kp::release
