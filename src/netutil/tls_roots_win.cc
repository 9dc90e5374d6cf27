// OpenSSL's default certificate paths mean nothing on Windows; the roots the
// system trusts are the certificates of the ROOT system store. Windows also
// installs some roots only when a chain first needs them, so when OpenSSL
// finds no root for the server's chain, Windows builds the chain itself
// (CertGetCertificateChain with the certificates the server sent); a root it
// trusts is added to the store and OpenSSL checks the chain again, with the
// same host name and purpose.
#include <windows.h>
#include <wincrypt.h>

// After the Windows headers: OpenSSL's undefine the names wincrypt.h takes
// as macros (X509_NAME and others).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "netutil/tls_roots.h"

namespace tavro::netutil {

namespace {

std::vector<unsigned char> DER(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// WindowsRoot asks Windows to build the chain of `leaf` with `untrusted`
// as the intermediates it may use; it returns the root of a chain Windows
// trusts, or nullptr.
X509* WindowsRoot(X509* leaf, STACK_OF(X509) * untrusted) {
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (extra == nullptr) return nullptr;
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    const auto der = DER(sk_X509_value(untrusted, i));
    if (!der.empty()) {
      CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  X509* root = nullptr;
  const auto leaf_der = DER(leaf);
  PCCERT_CONTEXT leaf_ctx = leaf_der.empty() ? nullptr
                                             : CertCreateCertificateContext(X509_ASN_ENCODING, leaf_der.data(),
                                                                            static_cast<DWORD>(leaf_der.size()));
  if (leaf_ctx != nullptr) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, leaf_ctx, nullptr, extra, &para, 0, nullptr, &chain) && chain != nullptr) {
      // Only a chain that ends in a root Windows trusts counts; every other
      // judgement (names, dates, purpose) stays OpenSSL's.
      constexpr DWORD kNoRoot = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
      if (chain->cChain > 0 && (chain->TrustStatus.dwErrorStatus & kNoRoot) == 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement > 0) {
          const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
          const unsigned char* p = top->pbCertEncoded;
          root = d2i_X509(nullptr, &p, static_cast<long>(top->cbCertEncoded));
        }
      }
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(leaf_ctx);
  }
  CertCloseStore(extra, 0);
  return root;
}

int VerifyWithWindowsFallback(X509_STORE_CTX* ctx, void* /*arg*/) {
  const int ok = X509_verify_cert(ctx);
  const int err = X509_STORE_CTX_get_error(ctx);
  if (ok > 0 || (err != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY && err != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT &&
                 err != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
    return ok;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  X509* root = WindowsRoot(leaf, X509_STORE_CTX_get0_untrusted(ctx));
  if (root == nullptr) return ok;
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  X509_STORE_add_cert(store, root);  // fails harmlessly when it is there already
  X509_free(root);
  ERR_clear_error();
  // The first context has run; a second one checks the chain again.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!again || X509_STORE_CTX_init(again.get(), store, leaf, X509_STORE_CTX_get0_untrusted(ctx)) != 1) return ok;
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(ctx));
  const int ok2 = X509_verify_cert(again.get());
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again.get()));
  return ok2;
}

}  // namespace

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
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithWindowsFallback, nullptr);
  return {};
}

}  // namespace tavro::netutil
