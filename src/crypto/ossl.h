// Turning OpenSSL's thread-local error queue into an error value.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavro::crypto {

// OpenSSLError returns "<context>: <reason of the oldest queued OpenSSL
// error>" (or "<context>: unknown error" when the queue is empty) and clears
// the calling thread's queue.
Error OpenSSLError(std::string_view context);

}  // namespace tavro::crypto
