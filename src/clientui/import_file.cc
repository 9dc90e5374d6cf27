// The window's file import reads the chosen file as `import` and `up` do.
#include "clientcfg/bundle.h"
#include "clientcfg/credential_file.h"
#include "clientui/shell.h"

namespace tavro::clientui {

Result<std::string> readCredentialFile(const std::filesystem::path& path) {
  return clientcfg::ReadCredentialFile(path, clientcfg::kMaxCredentialFileLen);
}

}  // namespace tavro::clientui
