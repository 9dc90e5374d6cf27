// Readers of the Windows tools' output. The output is raw bytes in the
// console's code page; words are compared as bytes.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "clientnet/ipaddr.h"
#include "clientnet/netsh.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

// Decimal parses a run of at most nine decimal digits.
std::optional<int> Decimal(std::string_view word) {
  if (word.empty() || word.size() > 9 || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = 0;
  for (char c : word) n = n * 10 + (c - '0');
  return n;
}

// DNSServersIn reads the addresses of one family from dnsservers output;
// words may be followed by commas or semicolons.
NetshDNSServers DNSServersIn(std::string_view output, bool v6) {
  NetshDNSServers out;
  out.dhcp = LowerText(output).find("dhcp") != std::string::npos;
  for (std::string_view word : Fields(output)) {
    const size_t start = word.find_first_not_of(" ,;");
    if (start == std::string_view::npos) continue;
    word = word.substr(start, word.find_last_not_of(" ,;") - start + 1);
    const auto ip = ParseIP(word);
    if (!ip) continue;
    const bool four = ip->is4 || ip->Is4In6();
    if (four == v6) continue;
    std::string text = four ? FormatIPv4(ip->V4()) : FormatIP(*ip);
    if (std::ranges::find(out.servers, text) == out.servers.end()) out.servers.push_back(std::move(text));
  }
  return out;
}

}  // namespace

Result<DefaultGateway> parseRoutePrint(std::string_view output) {
  std::optional<DefaultGateway> best, first;
  int best_metric = 0;
  for (std::string_view line : Lines(output)) {
    const auto f = Fields(line);
    if (f.size() < 4 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
    // A default route "On-link" has no gateway address; look further.
    if (!ParseIP(f[2])) continue;
    DefaultGateway found{std::string(f[2]), std::string(f[3])};
    // An active route (five words) with the lowest metric is the one
    // Windows uses; a line without one counts only when no such route is
    // listed.
    const std::optional<int> metric = f.size() >= 5 ? Decimal(f[4]) : std::nullopt;
    if (metric && (!best || *metric < best_metric)) {
      best = found;
      best_metric = *metric;
    } else if (!metric && !first) {
      first = std::move(found);
    }
  }
  if (best) return *best;
  if (first) return *first;
  return FailMsg("default gateway not found");
}

bool routePrintLists(std::string_view output, std::string_view destination) {
  for (std::string_view line : Lines(output)) {
    const auto f = Fields(line);
    if (f.size() >= 3 && f[0] == destination && f[1] == "255.255.255.255") return true;
  }
  return false;
}

Result<int> parseInterfaceIndex(std::string_view output, std::string_view name) {
  for (std::string_view line : Lines(output)) {
    const auto f = Fields(line);
    if (f.size() < 5) continue;
    const std::optional<int> index = Decimal(f[0]);
    if (!index) continue;
    // The name is the rest of the line after index, metric, MTU and state,
    // and may hold blanks of its own.
    const std::string_view rest = TrimSpace(line.substr(static_cast<size_t>(f[4].data() - line.data())));
    if (rest == name) return *index;
  }
  return FailMsg(fmt::format("interface index for {} not found", Quote(name)));
}

NetshDNSServers parseNetshDNSServers(std::string_view output) { return DNSServersIn(output, /*v6=*/false); }

NetshDNSServers parseNetshDNSServers6(std::string_view output) { return DNSServersIn(output, /*v6=*/true); }

bool isSkippableDNSIface(std::string_view name, std::string_view tun_name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return true;
  const std::string lower = LowerText(trimmed);
  if (lower == LowerText(tun_name)) return true;
  return lower.find("loopback") != std::string::npos || lower.find("замыкания") != std::string::npos;
}

}  // namespace tavro::clientnet
