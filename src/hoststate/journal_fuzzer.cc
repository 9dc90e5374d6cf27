// Fuzzes the journal's decoder and checks: no input may crash them, and a
// journal they accept must read back the same after it is written again.
// Besides the input as a whole text, the input also stands in for the value
// of one field of a journal connect writes (its first byte picks the
// field), so that every field's reader meets arbitrary values from the
// first run on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hoststate/journal.h"

namespace {

using namespace tavro::hoststate;
namespace clientnet = tavro::clientnet;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& GoodJournal() {
  static const std::string text = [] {
    clientnet::RouteState s;
    s.ServerIP = "203.0.113.7";
    s.Gateway = "192.168.1.1";
    s.GatewayIF = "eth0";
    s.TunName = "Tavro";
    s.TunGateway = "10.7.3.1";
    s.DNS = {"10.7.3.1", "2001:db8::1"};
    s.addedServerRt = s.addedSplitDef = s.dnsLocked = true;
    s.dnsBackups = {{"eth0", {"192.168.1.1"}, false, {"2001:db8::53"}, false}};
    s.resolvConfSaved = "nameserver 192.168.1.1\n";
    return EncodeJournal(4242, s);
  }();
  return text;
}

constexpr std::string_view kFields[] = {
    "version",      "pid",           "server_ip",          "gateway",           "gateway_if",
    "tun_name",     "tun_gateway",   "dns",                "server_route",      "split_routes",
    "ipv6_block",   "traffic_block", "dns_locked",         "dns_backups",       "resolv_conf_saved",
    "dns_resolved_link", "resolv_conf_writing", "server_route_existed", "firewall", "server_rules"};

// WithValue returns the good journal with `field`'s value replaced by the
// raw text `value`.
std::string WithValue(std::string_view field, std::string_view value) {
  std::string text = GoodJournal();
  const std::string key = "\"" + std::string(field) + "\": ";
  const size_t start = text.find(key);
  if (start == std::string::npos) return text;
  const size_t from = start + key.size();
  // Values of the good journal end at the line's comma or end; lists and
  // objects span lines up to the next top-level key.
  size_t end = text.find(",\n  \"", from);
  if (end == std::string::npos) end = text.rfind("\n}");
  text.replace(from, end - from, value);
  return text;
}

void Exercise(std::string_view text) {
  auto entry = DecodeJournal(text);
  if (!entry) return;
  JournalHost host;
  host.interfaces = {"lo", "eth0"};
  (void)CheckJournal(*entry, host);
  const clientnet::RouteState& s = entry->state;
  auto again = DecodeJournal(EncodeJournal(entry->pid, s));
  Check(again.has_value());
  const clientnet::RouteState& t = again->state;
  Check(again->pid == entry->pid);
  Check(t.ServerIP == s.ServerIP && t.Gateway == s.Gateway && t.GatewayIF == s.GatewayIF);
  Check(t.TunName == s.TunName && t.TunGateway == s.TunGateway && t.DNS == s.DNS);
  Check(t.addedServerRt == s.addedServerRt && t.addedSplitDef == s.addedSplitDef);
  Check(t.addedV6Block == s.addedV6Block && t.addedBlock == s.addedBlock && t.dnsLocked == s.dnsLocked);
  Check(t.addedFirewall == s.addedFirewall && t.addedServerRules == s.addedServerRules);
  Check(t.dnsBackups.size() == s.dnsBackups.size());
  for (size_t i = 0; i < s.dnsBackups.size(); ++i) {
    Check(t.dnsBackups[i].Name == s.dnsBackups[i].Name && t.dnsBackups[i].Servers == s.dnsBackups[i].Servers &&
          t.dnsBackups[i].DHCP == s.dnsBackups[i].DHCP);
  }
  Check(t.resolvConfSaved == s.resolvConfSaved && t.dnsResolvedLink == s.dnsResolvedLink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Exercise(text);
  if (!text.empty()) {
    const std::string_view field = kFields[static_cast<uint8_t>(text[0]) % std::size(kFields)];
    Exercise(WithValue(field, text.substr(1)));
  }
  return 0;
}
