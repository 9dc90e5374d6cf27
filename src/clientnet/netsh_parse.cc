// Readers of the Windows tools' output. The output is raw bytes in the
// console's code page; words are compared as bytes.
#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "clientnet/ipaddr.h"
#include "clientnet/netsh.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

Result<DefaultGateway> parseRoutePrint(std::string_view output) {
  for (std::string_view line : Lines(output)) {
    const auto f = Fields(line);
    if (f.size() < 4 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
    // A default route "On-link" has no gateway address; look further.
    if (!ParseIP(f[2])) continue;
    return DefaultGateway{std::string(f[2]), std::string(f[3])};
  }
  return FailMsg("default gateway not found");
}

Result<int> parseInterfaceIndex(std::string_view output, std::string_view name) {
  for (std::string_view line : Lines(output)) {
    if (line.find(name) == std::string_view::npos) continue;
    const auto f = Fields(line);
    if (f.empty() || f[0].size() > 9 || !std::ranges::all_of(f[0], [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int index = 0;
    for (char c : f[0]) index = index * 10 + (c - '0');
    return index;
  }
  return FailMsg(fmt::format("interface index for {} not found", Quote(name)));
}

NetshDNSServers parseNetshDNSServers(std::string_view output) {
  NetshDNSServers out;
  out.dhcp = LowerText(output).find("dhcp") != std::string::npos;
  for (std::string_view word : Fields(output)) {
    const size_t start = word.find_first_not_of(" ,;");
    if (start == std::string_view::npos) continue;
    word = word.substr(start, word.find_last_not_of(" ,;") - start + 1);
    const auto ip = ParseIP(word);
    if (!ip || !(ip->is4 || ip->Is4In6())) continue;
    std::string text = FormatIPv4(ip->V4());
    if (std::ranges::find(out.servers, text) == out.servers.end()) out.servers.push_back(std::move(text));
  }
  return out;
}

bool isSkippableDNSIface(std::string_view name, std::string_view tun_name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return true;
  const std::string lower = LowerText(trimmed);
  if (lower == LowerText(tun_name)) return true;
  return lower.find("loopback") != std::string::npos || lower.find("замыкания") != std::string::npos;
}

}  // namespace tavro::clientnet
