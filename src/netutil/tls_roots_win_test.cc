// The Windows chain check under Wine: a test CA is placed in the user's
// ROOT store for the test's length (and taken out on every exit); a server
// certificate it signed is trusted for its names only, and one signed by a
// CA outside the store is refused, both by the chain engine's verdict and
// in a real handshake with a TLS server on loopback.
#include "netutil/tls_roots_win.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <thread>

#include <gtest/gtest.h>

#include "netutil/tcp_conn.h"
#include "netutil/tls_cert.h"
#include "netutil/tls_conn.h"

namespace tavro::netutil {
namespace {

std::vector<unsigned char> DERFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<unsigned char> der;
  if (cert == nullptr) return der;
  der.resize(static_cast<size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

// Signed is a CA and a server certificate for localhost and 127.0.0.1
// that it signed.
struct Signed {
  CertKeyPEM ca;
  CertKeyPEM leaf;
};

Signed MakeSigned(const std::string& ca_name) {
  Signed s;
  CertRequest ca;
  ca.common_name = ca_name;
  ca.is_ca = true;
  s.ca = *GenerateCertificate(ca);
  CertRequest leaf;
  leaf.common_name = "localhost";
  leaf.hosts = {"localhost", "127.0.0.1"};
  leaf.issuer = &s.ca;
  s.leaf = *GenerateCertificate(leaf);
  return s;
}

// UserStoreCert holds a certificate in one of the current user's system
// stores ("Root", "Disallowed") and removes it again.
class UserStoreCert {
 public:
  UserStoreCert(const wchar_t* store_name, const std::vector<unsigned char>& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store_name);
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    // Written through at once: the chain engine reads the store afresh.
    if (cert_ != nullptr) CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~UserStoreCert() {
    if (cert_ != nullptr) CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  UserStoreCert(const UserStoreCert&) = delete;
  UserStoreCert& operator=(const UserStoreCert&) = delete;
  bool added() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

const Signed& Trusted() {
  static const Signed s = MakeSigned("tavro chain test CA " + std::to_string(GetCurrentProcessId()));
  return s;
}
const Signed& Stranger() {
  static const Signed s = MakeSigned("tavro stranger CA " + std::to_string(GetCurrentProcessId()));
  return s;
}

TEST(WindowsChainTest, TheEngineTrustsTheUsersRootForItsNamesOnly) {
  UserStoreCert root(L"Root", DERFromPEM(Trusted().ca.cert_pem));
  ASSERT_TRUE(root.added()) << "cannot add the test CA to the user's ROOT store: " << GetLastError();
  const auto leaf = DERFromPEM(Trusted().leaf.cert_pem);
  const auto stranger_leaf = DERFromPEM(Stranger().leaf.cert_pem);
  const auto stranger_ca = DERFromPEM(Stranger().ca.cert_pem);
  struct Case {
    const char* what;
    std::vector<std::vector<unsigned char>> chain;
    const char* name;
    bool ip;
    int x509;  // the verify error the handshake would report
  };
  const Case cases[] = {
      {"trusted, its name", {leaf}, "localhost", false, X509_V_OK},
      {"trusted, name in capitals", {leaf}, "LOCALHOST", false, X509_V_OK},
      {"trusted, an address (left to OpenSSL)", {leaf}, "127.0.0.1", true, X509_V_OK},
      {"trusted, another name", {leaf}, "other.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"unknown CA", {stranger_leaf}, "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"unknown CA sent along", {stranger_leaf, stranger_ca}, "localhost", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"no certificate", {}, "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    const unsigned long error = ServerChainError(c.chain, c.name, c.ip);
    EXPECT_EQ(X509ErrorFor(error), c.x509) << c.what << ": Windows said 0x" << std::hex << error;
  }
  // Not a certificate at all: refused, whatever Windows calls it.
  EXPECT_NE(ServerChainError({{0x30, 0x03, 0x02, 0x01, 0x00}}, "localhost", false), 0u);
}

// What Wine's chain engine cannot show (it has no Disallowed store and no
// root restrictions, and its SSL policy passes a chain that reaches no
// root): the faults the engine marks on a chain refuse it even where the
// policy found none.
TEST(WindowsChainTest, TheChainsFaultsRefuseItWhateverThePolicySays) {
  const struct {
    DWORD trust;
    HRESULT policy;
    HRESULT verdict;
  } cases[] = {
      {CERT_TRUST_NO_ERROR, S_OK, S_OK},
      // Revocation is not asked for; what the engine says of it is no fault.
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, S_OK, S_OK},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, S_OK, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, S_OK, CERT_E_WRONG_USAGE},
      {CERT_TRUST_IS_PARTIAL_CHAIN, S_OK, CERT_E_CHAINING},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, S_OK, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_NOT_TIME_VALID, S_OK, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, S_OK, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, S_OK, CRYPT_E_REVOKED},
      {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, S_OK, CERT_E_INVALID_NAME},
      // The gravest of several faults; the policy's own verdict first.
      {CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_EXPLICIT_DISTRUST, S_OK, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_CN_NO_MATCH, CERT_E_CN_NO_MATCH},
      {CERT_TRUST_NO_ERROR, CERT_E_CN_NO_MATCH, CERT_E_CN_NO_MATCH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChainVerdict(c.trust, static_cast<unsigned long>(c.policy)), static_cast<unsigned long>(c.verdict))
        << std::hex << "trust 0x" << c.trust << " policy 0x" << c.policy;
  }
}

TEST(WindowsChainTest, WindowsVerdictsBecomeVerifyErrors) {
  const std::pair<unsigned long, int> cases[] = {
      {0, X509_V_OK},
      {static_cast<unsigned long>(CERT_E_CN_NO_MATCH), X509_V_ERR_HOSTNAME_MISMATCH},
      {static_cast<unsigned long>(CERT_E_UNTRUSTEDROOT), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {static_cast<unsigned long>(CERT_E_CHAINING), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {static_cast<unsigned long>(CERT_E_EXPIRED), X509_V_ERR_CERT_HAS_EXPIRED},
      // A root restricted to other purposes than server authentication.
      {static_cast<unsigned long>(CERT_E_WRONG_USAGE), X509_V_ERR_INVALID_PURPOSE},
      // A certificate of the chain in the Disallowed store.
      {static_cast<unsigned long>(TRUST_E_EXPLICIT_DISTRUST), X509_V_ERR_CERT_REJECTED},
      {static_cast<unsigned long>(CRYPT_E_REVOKED), X509_V_ERR_CERT_REVOKED},
      {static_cast<unsigned long>(TRUST_E_CERT_SIGNATURE), X509_V_ERR_CERT_SIGNATURE_FAILURE},
      // Anything else Windows refuses with, a failed call among them.
      {static_cast<unsigned long>(CERT_E_INVALID_POLICY), X509_V_ERR_CERT_UNTRUSTED},
      {ERROR_OUTOFMEMORY, X509_V_ERR_CERT_UNTRUSTED},
  };
  for (const auto& [windows, x509] : cases) EXPECT_EQ(X509ErrorFor(windows), x509) << std::hex << windows;
}

// A handshake with the system's trust (no root list of the profile):
// OpenSSL's check is Windows' verdict.
TEST(WindowsChainTest, TheHandshakeTakesWindowsVerdict) {
  UserStoreCert root(L"Root", DERFromPEM(Trusted().ca.cert_pem));
  ASSERT_TRUE(root.added()) << GetLastError();
  struct Case {
    const Signed* server;
    const char* name;
    const char* error_part;  // nullptr: must succeed
  };
  const Case cases[] = {
      {&Trusted(), "localhost", nullptr},
      {&Trusted(), "127.0.0.1", nullptr},
      {&Trusted(), "other.example", "x509: hostname mismatch"},
      {&Trusted(), "127.0.0.2", "x509: IP address mismatch"},
      {&Stranger(), "localhost", "x509: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().text();
    TlsServerConfig server_config;
    server_config.cert_pem = c.server->leaf.cert_pem;
    server_config.key_pem = c.server->leaf.key_pem;
    server_config.alpn = {"tavro/1"};
    auto context = TlsServerContext::Create(server_config);
    ASSERT_TRUE(context) << context.error().text();
    const auto deadline = [] { return Clock::now() + std::chrono::seconds(10); };
    std::thread serve([&] {
      auto tcp = (*listener)->Accept();
      if (!tcp) return;
      auto tls = TlsServer(std::move(*tcp), **context, deadline());
      if (!tls) return;
      uint8_t b[1];
      (void)(*tls)->Read(b);
    });
    const std::string address = (*listener)->Address();
    TlsClientConfig config;
    config.server_name = c.name;
    config.alpn = {"tavro/1"};
    auto tcp = DialTCP(address, deadline());
    EXPECT_TRUE(tcp) << tcp.error().text();
    auto conn = tcp ? TlsClient(std::move(*tcp), config, deadline()) : Fail(tcp.error());
    if (c.error_part == nullptr) {
      EXPECT_TRUE(conn) << conn.error().text();
      if (conn) (void)(*conn)->Close();
    } else if (conn) {
      ADD_FAILURE() << "the handshake succeeded";
      (void)(*conn)->Close();
    } else {
      EXPECT_NE(conn.error().text().find(c.error_part), std::string::npos) << conn.error().text();
    }
    (*listener)->Close();
    serve.join();
  }
}

}  // namespace
}  // namespace tavro::netutil
