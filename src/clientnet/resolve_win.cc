// The system resolver through GetAddrInfoW (Winsock is started once): the
// name goes in as UTF-16, so internationalised names resolve too.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/win_error.h"
#include "clientnet/resolve.h"

namespace tavro::clientnet {

// Starts Winsock on the first call only, then copies each IPv4 or IPv6 answer in the order
// GetAddrInfoW lists them; other families are skipped.
Result<std::vector<IPAddr>> LookupHost(std::string_view host) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const std::string name(host);
  // The first conversion, with no buffer, only counts UTF-16 units (15 for "vpn.example.com"); the
  // second fills the string sized from that count.
  std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                                              nullptr, 0)),
                    L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                      static_cast<int>(wide.size()));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps an address from being listed again for each socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  const int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return FailMsg(fmt::format("lookup {}: {}", name, WindowsErrorText(static_cast<unsigned long>(rc))));
  // Frees the answer chain on return, while the loop below still walks raw.
  const std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> list(raw, FreeAddrInfoW);
  std::vector<IPAddr> out;
  for (const ADDRINFOW* ai = raw; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      ip.is4 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace tavro::clientnet
