// The ready credential the server prints for a client, in three forms.
#pragma once

#include <string>

#include "clientcfg/bundle.h"

namespace tavro::server {

// CredentialLink returns the tavro:// deep link of the bundle, its values
// percent-encoded.
std::string CredentialLink(const clientcfg::Bundle& bundle);
// CredentialTOML returns the bundle as a TOML credentials file.
std::string CredentialTOML(const clientcfg::Bundle& bundle);

}  // namespace tavro::server
