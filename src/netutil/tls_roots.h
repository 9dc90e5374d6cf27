// The system's trusted roots for checking a server's certificate.
#pragma once

#include <openssl/types.h>

#include "base/error.h"

namespace tavro::netutil {

// LoadSystemRoots makes ctx check a server's certificate against what the
// system trusts: on Windows the system's chain engine judges the chain
// (tls_roots_win.h), elsewhere OpenSSL checks it against its default
// certificate file and folder.
Status LoadSystemRoots(SSL_CTX* ctx);

}  // namespace tavro::netutil
