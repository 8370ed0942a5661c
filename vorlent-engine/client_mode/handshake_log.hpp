// Per analyzer address (ip as given, port): whether the last ASTM send to it was ENQ-led.
// A later ACK-only bidirectional response for that address was already given during the
// handshake and is skipped. Process-wide, never pruned.
#pragma once

#include "client_mode.hpp"

namespace vorlent::client_mode::handshake_log {

// Stores `handshake` under the request's (ip, port), replacing what was there.
void record(const SendViaTcpRequest& request, bool handshake);
// What was stored under the request's (ip, port); false when nothing was.
bool was_handshake(const SendViaTcpRequest& request);

}  // namespace vorlent::client_mode::handshake_log
