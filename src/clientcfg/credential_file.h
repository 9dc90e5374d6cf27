// Reading a credentials file: the whole of a regular file, bounded in size,
// without ever waiting on what is not a file (a FIFO, a device).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tavro::clientcfg {

// kFileTooLarge marks a file longer than the limit given to
// ReadCredentialFile; the error's text is "read <path>: file too large".
inline constexpr ErrorKind kFileTooLarge{"file too large"};

// ReadCredentialFile returns the bytes of the regular file at `path`, at
// most max_len of them. It opens without waiting (a FIFO with no writer
// would block an ordinary open for ever) and refuses anything but a
// regular file: "read <path>: Is a directory", "read <path>: not a regular
// file"; other failures are "open <path>: ..." and "read <path>: ...". A
// longer file fails with kFileTooLarge without being read to its end. The
// read buffer is wiped, since the text holds a private key.
Result<std::string> ReadCredentialFile(const std::filesystem::path& path, size_t max_len);

}  // namespace tavro::clientcfg
