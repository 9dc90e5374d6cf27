// The system's list of network interfaces through GetAdaptersAddresses:
// the friendly name (as netsh knows it), the loopback type and the unicast
// addresses of each adapter, in the system's order.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "base/win_text.h"
#include "clientnet/host_network.h"
#include "clientnet/ipaddr_sockaddr.h"
#include "clientnet/lan_prefixes.h"
#include "clientnet/resolve.h"

namespace tavro::clientnet {

namespace {

// Adapters reads the system's adapter list into buf; the first entry, or
// the error. `flags` adds to the skipped anycast and multicast addresses.
Result<IP_ADAPTER_ADDRESSES*> Adapters(std::vector<unsigned char>& buf,
                                       ULONG flags = GAA_FLAG_SKIP_DNS_SERVER) {
  flags |= GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return FailMsg("GetAdaptersAddresses: error " + std::to_string(rc));
  if (buf.empty() || size == 0) return static_cast<IP_ADAPTER_ADDRESSES*>(nullptr);
  return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
}

}  // namespace

Result<std::vector<std::string>> LanPrefixes() {
  std::vector<unsigned char> buf;
  auto first = Adapters(buf);
  if (!first) return Fail(first.error());
  std::vector<std::string> out;
  for (auto* a = *first; a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
    if (Utf8(a->FriendlyName) == kTunnelAdapter) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const auto text = SockaddrText(u->Address.lpSockaddr);
      if (!text) continue;
      std::optional<std::string> prefix = LanPrefixOf(*text, u->OnLinkPrefixLength);
      if (prefix && std::find(out.begin(), out.end(), *prefix) == out.end()) out.push_back(std::move(*prefix));
    }
  }
  return out;
}

// The DNS Client service asks the servers of the active interfaces; those
// of the tunnel adapter are the tunnel's own, not the host's.
Result<std::vector<std::string>> LookupResolvers() {
  std::vector<unsigned char> buf;
  auto first = Adapters(buf, 0);
  if (!first) return Fail(first.error().Wrap("the host's DNS servers"));
  std::vector<std::string> out;
  for (auto* a = *first; a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
    if (Utf8(a->FriendlyName) == kTunnelAdapter) continue;
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      std::optional<std::string> text = SockaddrText(d->Address.lpSockaddr);
      if (text && std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(std::move(*text));
    }
  }
  return out;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return FailMsg("GetAdaptersAddresses: error " + std::to_string(rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface iface{Utf8(a->FriendlyName), a->IfType == IF_TYPE_SOFTWARE_LOOPBACK, {}};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto text = SockaddrText(u->Address.lpSockaddr)) iface.addresses.push_back(std::move(*text));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace tavro::clientnet
