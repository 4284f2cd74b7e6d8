// The local server's listening socket: how it claims its port, and the
// system's text for socket errors.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kp::os {

// Prepares a TCP socket that is about to be bound for listening. Binding must
// fail while another live socket holds the port; a port that only lingers
// after closed connections may be taken again where the system allows it.
// With exclusive, no other socket may bind the port at all while this one
// holds it (Windows; there the lingering connections of an earlier holder
// then also make the bind fail, so a caller may retry without it once it has
// seen that nobody listens).
Status prepareListenSocket(uintptr_t nativeSocket, bool exclusive);

// The system's message for a socket error code, in UTF-8.
std::string socketErrorText(int code);

}  // namespace kp::os
