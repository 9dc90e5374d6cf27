/*
 * Makes a P-256 key and an X.509 v3 certificate for it, either self-signed or signed by a given
 * issuer pair, and returns both as PEM text. GenerateCertificate first has FillCertificate set the
 * serial, validity, public key and subject CN. It then loads the issuer from PEM if one is given
 * and takes the issuer name and extension context from whichever certificate signs. Last it signs
 * with SHA-256 and serializes both objects. Each failure goes through CertError, which reports the
 * oldest queued OpenSSL reason and empties the queue.
 */
#include "netutil/tls_cert.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "netutil/tls_conn.h"

namespace tavro::netutil {

namespace {

// Ptr frees each OpenSSL type with its own free function at scope exit, so every early return in
// GenerateCertificate releases the key, the certificates and the BIOs.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Clearing the queue after reading the first code keeps stale errors out of later reports. With an
// empty queue the text ends in "failed".
Error CertError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error::Msg(fmt::format("certificate: {}: {}", what, reason ? reason : "failed"));
}

std::string ToPEM(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes are copied into the string before the memory BIO, which owns them, is freed at scope
  // exit.
  return std::string(data, static_cast<size_t>(len));
}

std::string ToPEM(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase write the private key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer and the subject lets the "hash" key identifier be computed from cert's
  // public key. For a self-signed certificate both are cert.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string AltNames(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ",";
    out += (IsIPLiteral(h) ? "IP:" : "DNS:") + h;
  }
  return out;
}

bool FillCertificate(X509* cert, EVP_PKEY* key, const CertRequest& req) {
  uint8_t serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the 128-bit serial positive when it is read as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which the extensions added later require.
  ok = ok && X509_set_version(cert, 2) == 1;
  // notBefore is set one hour in the past, so a peer whose clock is a little behind still accepts
  // the certificate.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  // For example, valid_days 365 puts notAfter 31,536,000 seconds after now.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * req.valid_days) != nullptr;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(req.common_name.c_str()), -1, -1,
                                        0) == 1;
  return ok;
}

}  // namespace

Result<CertKeyPEM> GenerateCertificate(const CertRequest& req) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(CertError("key"));
  Ptr<X509> cert(X509_new());
  if (!cert || !FillCertificate(cert.get(), key.get(), req)) return Fail(CertError("fields"));

  Ptr<X509> issuer_cert;
  Ptr<EVP_PKEY> issuer_key;
  if (req.issuer) {
    Ptr<BIO> cb(BIO_new_mem_buf(req.issuer->cert_pem.data(), static_cast<int>(req.issuer->cert_pem.size())));
    Ptr<BIO> kb(BIO_new_mem_buf(req.issuer->key_pem.data(), static_cast<int>(req.issuer->key_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!issuer_cert || !issuer_key) return Fail(CertError("issuer"));
  }
  // Without an issuer, the certificate names itself as issuer and is signed with its own new key.
  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer_key ? issuer_key.get() : key.get();
  bool ok = X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert)) == 1;
  ok = ok && AddExtension(cert.get(), signer_cert, NID_basic_constraints,
                          req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  ok = ok && AddExtension(cert.get(), signer_cert, NID_key_usage,
                          req.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  ok = ok && AddExtension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  // Only a leaf gets serverAuth. A CA instead gets keyCertSign and cRLSign from the key-usage line
  // above.
  if (!req.is_ca) ok = ok && AddExtension(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth");
  // No subject-alternative-name extension is added when hosts is empty.
  if (!req.hosts.empty()) ok = ok && AddExtension(cert.get(), signer_cert, NID_subject_alt_name, AltNames(req.hosts));
  if (!ok) return Fail(CertError("extensions"));
  // X509_sign returns the signature length, and 0 means failure.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) return Fail(CertError("sign"));
  return CertKeyPEM{ToPEM(cert.get()), ToPEM(key.get())};
}

}  // namespace tavro::netutil
