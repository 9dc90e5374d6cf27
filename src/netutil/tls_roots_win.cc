// OpenSSL's default certificate paths mean nothing on Windows; the roots the
// system trusts are the certificates of the ROOT system store.
#include <windows.h>
#include <wincrypt.h>

// After the Windows headers: OpenSSL's undefine the names wincrypt.h takes
// as macros (X509_NAME and others).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "netutil/tls_roots.h"

namespace tavro::netutil {

Status LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return FailMsg(fmt::format("tls: cannot load the system trust roots: Windows error {}", GetLastError()));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // Each call frees the context it is given; the loop ends with none left.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;  // one unreadable entry does not spoil the rest
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
  if (added == 0) return FailMsg("tls: cannot load the system trust roots");
  return {};
}

}  // namespace tavro::netutil
