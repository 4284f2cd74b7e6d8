// The binding of the worker to a backend and the identity values of the device.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kp {

struct App;

// "https://host:port/path" with the scheme lower-cased and trailing slashes,
// user information, query and fragment dropped; "" when unusable.
std::string normalizeServer(std::string_view address);

// Binds the worker to the address. Returns the normalised address and
// whether it was accepted.
std::pair<std::string, bool> setServer(App& app, std::string_view address);
// Rewrites a saved address on the retired test host; the pairing stays.
void migrateServer(App& app);
// Drops the pairing and the cached videos.
void resetPairing(App& app);
// Drops the pairing, the cached videos and the server.
void resetAll(App& app);

// "<platform prefix><cleaned host name>-<8 hex digits>".
std::string newDeviceID();
std::string deviceIDForHost(std::string_view hostName, std::string_view randomHex);
// Six decimal digits, 100000 to 999999, from the cryptographic generator.
std::string newPairingCode();

}  // namespace kp
