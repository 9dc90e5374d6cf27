// The system's trusted roots for checking a server's certificate.
#pragma once

#include <openssl/types.h>

#include "base/error.h"

namespace tavro::netutil {

// LoadSystemRoots adds the system's trusted root certificates to ctx's
// certificate store: on Windows the certificates of the ROOT system store,
// elsewhere OpenSSL's default certificate file and folder.
Status LoadSystemRoots(SSL_CTX* ctx);

}  // namespace tavro::netutil
