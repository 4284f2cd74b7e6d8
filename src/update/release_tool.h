// kp-release: makes the release key pair and signs releases so that players
// built with the public key accept them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/release.h"

namespace kp::release {

// The private key file: a comment line and the Base64 text of the 32-byte
// private key seed.
std::string privateKeyFileText(std::string_view seed);
// The seed in a private key file's text.
Result<std::string> parsePrivateKeyFile(std::string_view text);

// Writes a new private key to path (mode 0600; an existing file is never
// replaced) and returns the public key as KP_RELEASE_KEY takes it.
Result<std::string> keygen(const std::string& privateKeyPath);

// The public key (Base64) of a private key file.
Result<std::string> publicKeyOfFile(const std::string& privateKeyPath);

struct SignRequest {
  std::string privateKeyPath;
  std::string version;
  std::string releaseFile;
  std::string url;      // optional: where players fetch the release file
  bool urgent = false;  // install right after the download
  std::string outPath = "version.json";
};

// Signs the release file and writes the manifest; returns it.
Result<updateManifest> sign(const SignRequest& req);

// The command line of kp-release (arguments after the program name); prints
// to standard output and standard error and returns the exit code.
int runTool(const std::vector<std::string>& args);

}  // namespace kp::release
