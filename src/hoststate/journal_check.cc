// Reading a journal back, and the checks it must pass before anything in it
// is acted on. Every field a journal may hold is listed in kFields with the
// values connect itself writes there; CheckJournal then holds the whole
// entry against the host as it is now. A field added to EncodeJournal is
// added here too, or every journal that carries it is refused.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "clientnet/ipaddr.h"
#include "hoststate/journal.h"

namespace tavro::hoststate {

namespace {

using json = nlohmann::json;

Error FieldError(std::string_view field, std::string_view why) {
  return Error::Msg(fmt::format("field {}: {}", field, why));
}

Status ReadText(const json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return Fail(FieldError(field, "not a text"));
  out = v.get<std::string>();
  return {};
}

Status ReadFlag(const json& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return Fail(FieldError(field, "not true or false"));
  out = v.get<bool>();
  return {};
}

// IsIPv4 holds for dotted-decimal IPv4 text.
bool IsIPv4(std::string_view text) { return clientnet::ParseIPv4(text).has_value(); }

// ReadIPv4 reads a text that is empty or a dotted-decimal IPv4 address.
Status ReadIPv4(const json& v, std::string_view field, std::string& out) {
  if (auto st = ReadText(v, field, out); !st) return st;
  if (!out.empty() && !IsIPv4(out)) return Fail(FieldError(field, Quote(out) + " is not an IPv4 address"));
  return {};
}

// ReadIPv6 reads an IPv6 address as the DNS lock writes it: canonical text,
// an optional zone without blanks or control characters.
Status ReadIPv6(const json& v, std::string_view field, std::string& out) {
  if (auto st = ReadText(v, field, out); !st) return st;
  const auto ip = clientnet::ParseIP(out);
  const bool zone_ok = ip && std::ranges::none_of(ip->zone, [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!ip || ip->is4 || ip->Is4In6() || !zone_ok || clientnet::FormatIP(*ip) != out) {
    return Fail(FieldError(field, Quote(out) + " is not an IPv6 address"));
  }
  return {};
}

// IsInterfaceName holds for a text that can name a network interface: not
// empty, no control characters, no more than Windows allows for an
// interface's name.
bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Status ReadName(const json& v, std::string_view field, std::string& out) {
  if (auto st = ReadText(v, field, out); !st) return st;
  if (!out.empty() && !IsInterfaceName(out)) return Fail(FieldError(field, Quote(out) + " is not an interface name"));
  return {};
}

Status ReadBackups(const json& v, std::string_view field, std::vector<clientnet::dnsIfaceBackup>& out) {
  if (!v.is_array()) return Fail(FieldError(field, "not a list"));
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string item_field = fmt::format("{}[{}]", field, i);
    if (!v[i].is_object()) return Fail(FieldError(item_field, "not an object"));
    clientnet::dnsIfaceBackup b;
    bool has_name = false;
    for (const auto& [key, value] : v[i].items()) {
      const std::string sub = item_field + "." + key;
      Status st;
      if (key == "name") {
        st = ReadName(value, sub, b.Name);
        has_name = !b.Name.empty();
      } else if (key == "servers") {
        if (!value.is_array()) return Fail(FieldError(sub, "not a list"));
        for (const json& s : value) {
          std::string text;
          if (st = ReadIPv4(s, sub, text); !st) break;
          if (text.empty()) return Fail(FieldError(sub, "an empty address"));
          b.Servers.push_back(std::move(text));
        }
      } else if (key == "dhcp") {
        st = ReadFlag(value, sub, b.DHCP);
      } else if (key == "servers6") {
        if (!value.is_array()) return Fail(FieldError(sub, "not a list"));
        for (const json& s : value) {
          std::string text;
          if (st = ReadIPv6(s, sub, text); !st) break;
          b.Servers6.push_back(std::move(text));
        }
      } else if (key == "dhcp6") {
        st = ReadFlag(value, sub, b.DHCP6);
      } else {
        return Fail(FieldError(sub, "not a field of a journal"));
      }
      if (!st) return st;
    }
    if (!has_name) return Fail(FieldError(item_field + ".name", "missing"));
    out.push_back(std::move(b));
  }
  return {};
}

// FlagField reads a step's flag into the state.
template <bool clientnet::RouteState::*Flag>
Status FlagField(const json& v, std::string_view field, JournalEntry& e) {
  return ReadFlag(v, field, e.state.*Flag);
}

// JournalField is one field of the journal: the reader that takes its value
// into the entry, refusing anything connect never writes there.
struct JournalField {
  std::string_view name;
  Status (*read)(const json& value, std::string_view field, JournalEntry& e);
};

// BytesField reads base64 text (or null) into one of the state's byte
// fields.
template <std::optional<std::string> clientnet::RouteState::*kMember>
Status BytesField(const json& v, std::string_view field, JournalEntry& e) {
  if (v.is_null()) return {};
  std::string text;
  if (auto st = ReadText(v, field, text); !st) return st;
  auto bytes = base64::Decode(base64::kStd, text);
  if (!bytes) return Fail(FieldError(field, "not base64"));
  e.state.*kMember = std::string(bytes->begin(), bytes->end());
  return {};
}

constexpr JournalField kFields[] = {
    {"version",
     [](const json& v, std::string_view field, JournalEntry&) -> Status {
       if (!v.is_number_integer() || v.get<int64_t>() != kJournalVersion) {
         return Fail(FieldError(field, "unknown version"));
       }
       return {};
     }},
    {"pid",
     [](const json& v, std::string_view field, JournalEntry& e) -> Status {
       if (!v.is_number_integer() || v.get<int64_t>() <= 0) return Fail(FieldError(field, "not a process id"));
       e.pid = v.get<int64_t>();
       return {};
     }},
    {"server_ip", [](const json& v, std::string_view f, JournalEntry& e) { return ReadIPv4(v, f, e.state.ServerIP); }},
    {"gateway", [](const json& v, std::string_view f, JournalEntry& e) { return ReadIPv4(v, f, e.state.Gateway); }},
    // Windows records the local address of the default route's interface,
    // Linux its name.
    {"gateway_if",
     [](const json& v, std::string_view f, JournalEntry& e) -> Status {
       std::string& out = e.state.GatewayIF;
       if (auto st = ReadText(v, f, out); !st) return st;
       if (out.empty() || clientnet::ParseIP(out)) return {};
       return ReadName(v, f, out);
     }},
    {"tun_name", [](const json& v, std::string_view f, JournalEntry& e) { return ReadName(v, f, e.state.TunName); }},
    {"tun_gateway",
     [](const json& v, std::string_view f, JournalEntry& e) { return ReadIPv4(v, f, e.state.TunGateway); }},
    {"dns",
     [](const json& v, std::string_view f, JournalEntry& e) -> Status {
       if (!v.is_array()) return Fail(FieldError(f, "not a list"));
       for (const json& item : v) {
         std::string text;
         if (auto st = ReadText(item, f, text); !st) return st;
         if (!clientnet::ParseIP(text)) return Fail(FieldError(f, Quote(text) + " is not an IP address"));
         e.state.DNS.push_back(std::move(text));
       }
       return {};
     }},
    {"server_route", FlagField<&clientnet::RouteState::addedServerRt>},
    {"split_routes", FlagField<&clientnet::RouteState::addedSplitDef>},
    {"ipv6_block", FlagField<&clientnet::RouteState::addedV6Block>},
    {"traffic_block", FlagField<&clientnet::RouteState::addedBlock>},
    {"dns_locked", FlagField<&clientnet::RouteState::dnsLocked>},
    {"dns_backups",
     [](const json& v, std::string_view f, JournalEntry& e) { return ReadBackups(v, f, e.state.dnsBackups); }},
    // The resolver file's bytes need not be UTF-8: kept in base64.
    {"resolv_conf_saved", BytesField<&clientnet::RouteState::resolvConfSaved>},
    // The bytes of the resolver-file write in progress (or last made).
    {"resolv_conf_writing", BytesField<&clientnet::RouteState::resolvConfWriting>},
    // The host route to the server was the host's own before connect.
    {"server_route_existed", FlagField<&clientnet::RouteState::serverRtExisted>},
    // The kill switch's firewall block (lifted by every replay's caller).
    {"firewall", FlagField<&clientnet::RouteState::addedFirewall>},
    // The rules that keep unmarked traffic to the server in the tunnel.
    {"server_rules", FlagField<&clientnet::RouteState::addedServerRules>},
    {"dns_resolved_link",
     [](const json& v, std::string_view f, JournalEntry& e) { return ReadName(v, f, e.state.dnsResolvedLink); }},
};

// IsHostAddress holds for an IPv4 address a server can have: not in
// 0.0.0.0/8, loopback, multicast or the reserved block above it.
bool IsHostAddress(std::string_view text) {
  const auto ip = clientnet::ParseIPv4(text);
  return ip && (*ip)[0] != 0 && (*ip)[0] != 127 && (*ip)[0] < 224;
}

}  // namespace

Result<JournalEntry> DecodeJournal(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return FailMsg("not a JSON object");
  if (!doc.contains("version")) return Fail(FieldError("version", "missing"));
  if (!doc.contains("pid")) return Fail(FieldError("pid", "missing"));
  JournalEntry e;
  for (const auto& [key, value] : doc.items()) {
    const auto field = std::ranges::find(kFields, std::string_view(key), &JournalField::name);
    if (field == std::end(kFields)) return Fail(FieldError(key, "not a field of a journal"));
    if (auto st = field->read(value, key, e); !st) return Fail(st.error());
  }
  e.state.replayed = true;
  return e;
}

Status CheckJournal(const JournalEntry& entry, const JournalHost& host) {
  const clientnet::RouteState& s = entry.state;
  // The adapter goes away with the process that opened it, so it need not
  // be on the host now; but what a journal removes "into the adapter" must
  // be ours, never another interface.
  if (!s.TunName.empty() && s.TunName != host.adapter) {
    return Fail(FieldError("tun_name", Quote(s.TunName) + " is not the tunnel adapter " + Quote(host.adapter)));
  }
  if (s.addedServerRt) {
    // The server's /32 through the gateway recorded beside it.
    if (!IsHostAddress(s.ServerIP)) {
      return Fail(FieldError("server_ip", Quote(s.ServerIP) + " is not a server's address"));
    }
    if (s.Gateway.empty()) return Fail(FieldError("gateway", "missing beside a server route"));
  }
  if ((s.addedSplitDef || s.addedV6Block || s.addedServerRules) && s.TunName.empty()) {
    return Fail(FieldError("tun_name", "missing beside routes into the adapter"));
  }
  if (!s.dnsResolvedLink.empty() && s.dnsResolvedLink != host.adapter) {
    return Fail(FieldError("dns_resolved_link",
                           Quote(s.dnsResolvedLink) + " is not the tunnel adapter " + Quote(host.adapter)));
  }
  for (size_t i = 0; i < s.dnsBackups.size(); ++i) {
    const std::string& name = s.dnsBackups[i].Name;
    const std::string field = fmt::format("dns_backups[{}].name", i);
    if (name == host.adapter) return Fail(FieldError(field, Quote(name) + " is the tunnel adapter"));
    if (std::ranges::find(host.interfaces, name) == host.interfaces.end()) {
      return Fail(FieldError(field, "no interface " + Quote(name) + " on this host"));
    }
  }
  return {};
}

Status TrustedFileSecurity(std::string_view owner_sid, const std::optional<std::vector<FileAce>>& dacl) {
  constexpr std::string_view kSystem = "S-1-5-18";
  constexpr std::string_view kAdministrators = "S-1-5-32-544";
  const auto trusted = [&](std::string_view sid) { return sid == kSystem || sid == kAdministrators; };
  if (!trusted(owner_sid)) return FailMsg(fmt::format("owned by {}, not by Administrators or SYSTEM", owner_sid));
  if (!dacl) return FailMsg("no access list: everyone may write it");
  // Writing the data, its attributes or extended attributes, deleting it,
  // changing its access list or owner, and the generic rights that include
  // any of these (MAXIMUM_ALLOWED as well).
  constexpr uint32_t kWriteRights = 0x0002 | 0x0004 | 0x0010 | 0x0100 | 0x00010000 | 0x00040000 | 0x00080000 |
                                    0x02000000 | 0x10000000 | 0x40000000;
  constexpr uint8_t kInheritOnly = 0x08;
  for (const FileAce& ace : *dacl) {
    if (!ace.allow || (ace.flags & kInheritOnly) != 0 || (ace.mask & kWriteRights) == 0) continue;
    if (!trusted(ace.sid)) return FailMsg(fmt::format("{} may write it", ace.sid));
  }
  return {};
}

}  // namespace tavro::hoststate
