// The Windows side of checking a server's certificate, for its tests: the
// chain engine's verdict on a chain and the verify error OpenSSL reports
// for it. Windows only.
#pragma once

#include <string_view>
#include <vector>

namespace tavro::netutil {

// ServerChainError asks the Windows chain engine about the server's chain
// (`chain`: DER certificates, the server's own first, then those it sent
// along): the chain is built with the certificates the engine finds (the
// system's and the user's stores, roots Windows fetches on demand) for the
// server-authentication usage, and judged by the SSL policy for
// `server_name`. An empty name or an IP address is not checked by Windows
// (OpenSSL checks those on the certificate). Returns 0 when Windows trusts
// the chain for the name; otherwise the policy's error (CERT_E_*,
// TRUST_E_*), or the Windows error of a call that failed.
unsigned long ServerChainError(const std::vector<std::vector<unsigned char>>& chain, std::string_view server_name,
                               bool name_is_ip);

// ChainVerdict joins what the chain engine found on the chain (its trust
// error bits, CERT_TRUST_*) and the SSL policy's verdict: the policy's
// error when it has one, else the error for the first bit that makes the
// chain untrustworthy, whether or not the policy weighed it (a certificate
// of the Disallowed store, a root not allowed for server authentication,
// a chain that does not reach a trusted root). Revocation bits do not
// count: revocation is not checked.
unsigned long ChainVerdict(unsigned long trust_errors, unsigned long policy_error);

// X509ErrorFor is the OpenSSL verify error (X509_V_ERR_*) that stands for
// a ServerChainError result in the handshake's failure; X509_V_OK for 0.
int X509ErrorFor(unsigned long windows_error);

}  // namespace tavro::netutil
