// On Windows the server's certificate is judged by the system's chain
// engine, not by OpenSSL over a copy of the ROOT store: CertGetCertificateChain
// builds the chain with the certificates the server sent, and
// CertVerifyCertificateChainPolicy with the SSL policy judges it for the
// server's name. So the chain honours what Windows' own TLS honours: the
// Disallowed store, each root's restrictions (its allowed purposes), roots
// that Windows installs only when a chain first needs them, and the
// administrator's trust settings.
//
// The check is OpenSSL's certificate verify callback: it replaces OpenSSL's
// own chain building and runs inside the handshake, so a refused chain ends
// the handshake with the alert, before the session sends anything, and the
// failure reaches the caller as every other verify failure does (the
// connection's verify result). A check after the handshake would have to
// be repeated by every user of the connection before its first write.
// The server's name is checked by both: Windows' policy for names, and
// OpenSSL on the certificate, with the same rules as on other systems
// (for IP addresses OpenSSL alone).
#include "netutil/tls_roots_win.h"

#include <windows.h>
#include <wincrypt.h>

// After the Windows headers: OpenSSL's undefine the names wincrypt.h takes
// as macros (X509_NAME and others).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "base/win_text.h"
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

// Windows' SSL policy refuses a certificate whose name is not the server's
// with this flag unset; set, it leaves the name to OpenSSL.
constexpr DWORD kIgnoreName = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

int VerifyWithWindows(X509_STORE_CTX* ctx, void* /*arg*/) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_STORE_CTX_set_current_cert(ctx, leaf);
  std::vector<std::vector<unsigned char>> chain;
  if (leaf != nullptr) chain.push_back(DER(leaf));
  // The peer's chain as sent, the server's own certificate first.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c != leaf) chain.push_back(DER(c));
  }
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  const std::string name = host != nullptr ? host : (ip != nullptr ? ip : "");
  int error = X509ErrorFor(leaf == nullptr || chain.front().empty()
                               ? static_cast<unsigned long>(CERT_E_CHAINING)
                               : ServerChainError(chain, name, host == nullptr && ip != nullptr));
  if (error == X509_V_OK && host != nullptr &&
      X509_check_host(leaf, host, 0, X509_VERIFY_PARAM_get_hostflags(param), nullptr) != 1) {
    error = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  if (error == X509_V_OK && host == nullptr && ip != nullptr && X509_check_ip_asc(leaf, ip, 0) != 1) {
    error = X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  OPENSSL_free(ip);
  ERR_clear_error();
  X509_STORE_CTX_set_error(ctx, error);
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

unsigned long ServerChainError(const std::vector<std::vector<unsigned char>>& chain, std::string_view server_name,
                               bool name_is_ip) {
  if (chain.empty() || chain.front().empty()) return static_cast<unsigned long>(CERT_E_CHAINING);
  HCERTSTORE sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (sent == nullptr) return GetLastError();
  PCCERT_CONTEXT leaf = nullptr;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].empty()) continue;
    // A certificate Windows cannot read leaves the chain short; the engine
    // then says so.
    CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, chain[i].data(), static_cast<DWORD>(chain[i].size()),
                                     CERT_STORE_ADD_USE_EXISTING, i == 0 ? &leaf : nullptr);
  }
  if (leaf == nullptr) {
    CertCloseStore(sent, 0);
    return static_cast<unsigned long>(CERT_E_CHAINING);
  }
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  unsigned long result = 0;
  // No revocation check, as before: the engine would fetch lists over the
  // network in the middle of the handshake.
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built) || built == nullptr) {
    result = GetLastError();
    if (result == 0) result = static_cast<unsigned long>(CERT_E_CHAINING);
  } else {
    std::wstring wide_name = name_is_ip ? std::wstring() : Utf16(server_name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = wide_name.empty() ? kIgnoreName : 0;
    ssl.pwszServerName = wide_name.empty() ? nullptr : wide_name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
      result = GetLastError();
      if (result == 0) result = static_cast<unsigned long>(CERT_E_CHAINING);
    } else {
      result = ChainVerdict(built->TrustStatus.dwErrorStatus, status.dwError);
    }
    CertFreeCertificateChain(built);
  }
  CertFreeCertificateContext(leaf);
  CertCloseStore(sent, 0);
  return result;
}

unsigned long ChainVerdict(unsigned long trust_errors, unsigned long policy_error) {
  if (policy_error != 0) return policy_error;
  // In order of weight: a refusal names the gravest fault.
  constexpr std::pair<DWORD, HRESULT> kFaults[] = {
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS, CERT_E_INVALID_POLICY},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
           CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
           CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
       CERT_E_INVALID_NAME},
  };
  for (const auto& [bits, error] : kFaults) {
    if ((trust_errors & bits) != 0) return static_cast<unsigned long>(error);
  }
  return 0;
}

int X509ErrorFor(unsigned long windows_error) {
  switch (static_cast<HRESULT>(windows_error)) {
    case S_OK:
      return X509_V_OK;
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_EXPLICIT_DISTRUST:  // in the Disallowed store
      return X509_V_ERR_CERT_REJECTED;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

Status LoadSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithWindows, nullptr);
  return {};
}

}  // namespace tavro::netutil
