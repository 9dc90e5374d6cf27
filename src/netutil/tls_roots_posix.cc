/*
 * Points OpenSSL at its default certificate file and folder to check server certificates.
 */
#include <openssl/ssl.h>

#include "netutil/tls_roots.h"

namespace tavro::netutil {

Status LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return FailMsg("tls: cannot load the system trust roots");
  return {};
}

}  // namespace tavro::netutil
