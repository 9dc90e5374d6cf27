// Fuzzes the readers of tool output and address texts: no input may crash
// them, and what they give back must hold up (servers are unique IPv4
// addresses, canonical address texts read back to themselves).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clientnet/ipaddr.h"
#include "clientnet/linux.h"
#include "clientnet/netsh.h"
#include "clientnet/resolve.h"
#include "clientnet/tool_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::clientnet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseRoutePrint(text);
  (void)parseIPRouteDefault(text);
  (void)parseInterfaceIndex(text, text.substr(0, text.size() / 8));
  const NetshDNSServers dns = parseNetshDNSServers(text);
  for (size_t i = 0; i < dns.servers.size(); ++i) {
    const auto ip = ParseIP(dns.servers[i]);
    Check(ip && ip->is4 && FormatIP(*ip) == dns.servers[i]);
    for (size_t j = 0; j < i; ++j) Check(dns.servers[j] != dns.servers[i]);
  }
  (void)isSkippableDNSIface(text, "Tavro");
  Check(LowerText(text).size() == text.size());
  (void)ServerHost(text);
  (void)ParseIPv4CIDR(text);
  if (const auto ip = ParseIP(text)) {
    const std::string canonical = FormatIP(*ip);
    const auto again = ParseIP(canonical);
    Check(again && FormatIP(*again) == canonical && again->bytes == ip->bytes);
  }
  return 0;
}
