// The local server's listening socket: how it claims its port, and the
// system's text for socket errors.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kp::os {

// Prepares a TCP socket that is about to be bound for listening. Binding must
// fail while another live socket holds the port; a port that only lingers
// after a closed connection may be taken again where the system allows it.
Status prepareListenSocket(uintptr_t nativeSocket);

// The system's message for a socket error code, in UTF-8.
std::string socketErrorText(int code);

}  // namespace kp::os
