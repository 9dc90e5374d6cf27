// The Linux firewall: one nftables table of ours, "inet tavro", written as a
// whole from a ruleset file in the state folder and loaded by `nft -f` in
// one transaction, so the host never sees half of it. The table's chains
// drop by default; what may pass is listed rule by rule. The tunnel
// adapter's permit is an element of a set the rules already name, so that
// adding it is one small transaction too.
//
// Our session's socket carries kSessionMark; its packets copy the mark
// into their connection's mark on the way out, and the answers are let in
// by that connection mark.
#include <net/if.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"

#include "clientnet/host_network.h"
#include "clientnet/ipaddr.h"
#include "clientnet/runner.h"
#include "clientnet/session_mark.h"
#include "clientnet/tool_text.h"
#include "firewall/firewall.h"
#include "firewall/firewall_nft_linux.h"
#include "hoststate/journal.h"

namespace tavro::firewall {

namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kTable = "inet tavro";
constexpr std::string_view kRulesetFile = "firewall.nft";

// Quoted is an interface name as nft reads it.
std::string Quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

class NftFirewall : public Firewall {
 public:
  NftFirewall(clientnet::Runner& runner, std::filesystem::path dir) : runner_(runner), dir_(std::move(dir)) {}

  Status Block(const FirewallPolicy& policy) override {
    auto text = NftBlockRuleset(policy);
    if (!text) return Fail(text.error().Wrap("firewall"));
    // The ruleset names only addresses and ports, but it is acted on with
    // root rights: it lives in the state folder, written by root alone.
    if (auto st = hoststate::PrepareStateDir(dir_); !st) return Fail(st.error().Wrap("firewall"));
    const std::filesystem::path file = dir_ / kRulesetFile;
    if (auto st = hoststate::WriteFileDurably(file, *text); !st) return Fail(st.error().Wrap("firewall"));
    const clientnet::RunOutput run = runner_.RunWithOutput("nft", Args{"-f", file.string()});
    (void)hoststate::RemoveFileDurably(file);
    if (!run.ok()) return Fail(clientnet::ToolError("firewall: nft -f " + file.string(), run, /*trim=*/true));
    return {};
  }

  Status PermitAdapter(std::string_view adapter) override {
    if (!ValidIfname(adapter)) return FailMsg(fmt::format("firewall: bad adapter name {}", Quoted(adapter)));
    const clientnet::RunOutput run = runner_.RunWithOutput(
        "nft", Args{"add", "element", "inet", "tavro", "adapters", fmt::format("{{ {} }}", Quoted(adapter))});
    if (!run.ok()) return Fail(clientnet::ToolError("firewall: permit " + std::string(adapter), run, /*trim=*/true));
    return {};
  }

  // Adding the table first makes the deletion succeed whether it was there
  // or not; both are one transaction.
  Status Lift() override {
    const clientnet::RunOutput run =
        runner_.RunWithOutput("nft", Args{"add", "table", "inet", "tavro", ";", "delete", "table", "inet", "tavro"});
    if (!run.ok()) return Fail(clientnet::ToolError("firewall: lift", run, /*trim=*/true));
    return {};
  }

  Result<bool> Blocking() override {
    const clientnet::RunOutput run = runner_.RunWithOutput("nft", Args{"list", "tables", "inet"});
    if (!run.ok()) return Fail(clientnet::ToolError("firewall: nft list tables", run, /*trim=*/true));
    for (std::string_view line : clientnet::Lines(run.output)) {
      if (clientnet::TrimSpace(line) == "table inet tavro") return true;
    }
    return false;
  }

 private:
  static bool ValidIfname(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    for (char c : name) {
      if (c == '"' || c == '\\' || c == '/' || c <= ' ' || c == 0x7f) return false;
    }
    return true;
  }

  clientnet::Runner& runner_;
  const std::filesystem::path dir_;
};

}  // namespace

Result<std::string> NftBlockRuleset(const FirewallPolicy& policy) {
  const auto server = clientnet::ParseIP(policy.server_ip);
  if (!server || !server->zone.empty()) return FailMsg(fmt::format("bad server address {}", Quote(policy.server_ip)));
  if (policy.server_port == 0) return FailMsg("no server port");
  const std::string family = server->is4 ? "ip" : "ip6";
  const std::string mark = fmt::format("0x{:x}", clientnet::kSessionMark);
  std::vector<std::string> lan4, lan6;
  if (policy.allow_lan) {
    for (const std::string& prefix : policy.lan_prefixes) {
      const size_t slash = prefix.find('/');
      const auto ip = clientnet::ParseIP(std::string_view(prefix).substr(0, slash));
      int bits = -1;
      if (ip && slash != std::string::npos && ip->zone.empty()) {
        const char* first = prefix.data() + slash + 1;
        const char* last = prefix.data() + prefix.size();
        const auto [end, ec] = std::from_chars(first, last, bits);
        if (ec != std::errc() || end != last || first == last || bits > (ip->is4 ? 32 : 128)) bits = -1;
      }
      if (bits < 0) return FailMsg(fmt::format("bad LAN prefix {}", Quote(prefix)));
      (ip->is4 ? lan4 : lan6).push_back(fmt::format("{}/{}", clientnet::FormatIP(*ip), bits));
    }
  }
  std::vector<std::string> dns4, dns6;
  for (const std::string& resolver : policy.resolvers) {
    const auto ip = clientnet::ParseIP(clientnet::TrimSpace(resolver));
    if (!ip || !ip->zone.empty()) continue;
    (ip->is4 ? dns4 : dns6).push_back(clientnet::FormatIP(*ip));
  }

  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  // Created, then deleted and made again: the same transaction replaces a
  // table of ours that is there and makes one that is not.
  line(fmt::format("table {} {{}}", kTable));
  line(fmt::format("delete table {}", kTable));
  line(fmt::format("table {} {{", kTable));
  line("  set adapters { type ifname; }");
  if (!lan4.empty()) line(fmt::format("  set lan4 {{ type ipv4_addr; flags interval; elements = {{ {} }} }}",
                                      fmt::join(lan4, ", ")));
  if (!lan6.empty()) line(fmt::format("  set lan6 {{ type ipv6_addr; flags interval; elements = {{ {} }} }}",
                                      fmt::join(lan6, ", ")));
  // What may pass in either direction besides the adapter and the session.
  const auto common = [&](std::string_view dir_if, std::string_view peer, bool out_dir) {
    line(fmt::format("    {} \"lo\" accept", dir_if));
    line(fmt::format("    {} @adapters accept", dir_if));
    // DHCP (v4 and v6) and neighbour and router discovery on any link.
    line(out_dir ? "    udp sport 68 udp dport 67 accept" : "    udp sport 67 udp dport 68 accept");
    line(out_dir ? "    udp sport 546 udp dport 547 accept" : "    udp sport 547 udp dport 546 accept");
    line("    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
         "nd-redirect } accept");
    if (!lan4.empty()) line(fmt::format("    ip {} @lan4 accept", peer));
    if (!lan6.empty()) line(fmt::format("    ip6 {} @lan6 accept", peer));
  };
  line("  chain output {");
  line("    type filter hook output priority filter; policy drop;");
  common("oifname", "daddr", true);
  line(fmt::format("    meta mark {} {} daddr {} tcp dport {} ct mark set meta mark accept", mark, family,
                   clientnet::FormatIP(*server), policy.server_port));
  // The lookup of the server's name, from a socket of ours.
  for (const std::string& r : dns4) {
    line(fmt::format("    meta mark {} ip daddr {} meta l4proto {{ tcp, udp }} th dport 53 ct mark set meta mark "
                     "accept",
                     mark, r));
  }
  for (const std::string& r : dns6) {
    line(fmt::format("    meta mark {} ip6 daddr {} meta l4proto {{ tcp, udp }} th dport 53 ct mark set meta mark "
                     "accept",
                     mark, r));
  }
  line("  }");
  line("  chain input {");
  line("    type filter hook input priority filter; policy drop;");
  common("iifname", "saddr", false);
  line(fmt::format("    ct mark {} ct state established,related accept", mark));
  line("  }");
  // Nothing is passed on between other interfaces while the block holds,
  // except to and from the adapter and the LAN.
  line("  chain forward {");
  line("    type filter hook forward priority filter; policy drop;");
  line("    iifname @adapters accept");
  line("    oifname @adapters accept");
  if (!lan4.empty()) line("    ip daddr @lan4 ip saddr @lan4 accept");
  if (!lan6.empty()) line("    ip6 daddr @lan6 ip6 saddr @lan6 accept");
  line("  }");
  line("}");
  return out;
}

std::unique_ptr<Firewall> NewNftFirewall(clientnet::Runner& runner, std::filesystem::path dir) {
  return std::make_unique<NftFirewall>(runner, std::move(dir));
}

Firewall& DefaultFirewall() {
  static Firewall* const firewall = NewNftFirewall(clientnet::DefaultRunner(), hoststate::DefaultStateDir()).release();
  return *firewall;
}

}  // namespace tavro::firewall
