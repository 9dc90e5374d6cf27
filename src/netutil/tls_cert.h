// Making certificates at run time: the reference server's self-signed pair
// and the test CA of the tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::netutil {

struct CertKeyPEM {
  std::string cert_pem;
  std::string key_pem;
};

struct CertRequest {
  std::string common_name;
  // hosts become subject alternative names: IP entries for addresses, DNS
  // entries for names.
  std::vector<std::string> hosts;
  bool is_ca = false;
  int valid_days = 365;
  // issuer signs the certificate; nullptr makes it self-signed.
  const CertKeyPEM* issuer = nullptr;
};

// GenerateCertificate makes a P-256 key and a certificate for it.
Result<CertKeyPEM> GenerateCertificate(const CertRequest& request);

}  // namespace tavro::netutil
