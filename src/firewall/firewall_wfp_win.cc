// The kill switch's block through the Filtering Platform. fwpuclnt.dll is
// loaded at first use and its functions looked up by name, so the program
// starts on a system without it and links nothing of it.
//
// Every object carries our provider key; filters have fixed keys (role and
// layer), so PermitAdapter replaces its own filters by key, and Lift finds
// whatever is ours by provider, whichever process added it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <fwpmu.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/win_error.h"
#include "base/win_text.h"
#include "clientnet/ipaddr.h"
#include "firewall/firewall_wfp_win.h"
#include "firewall/wfp_win.h"

namespace tavro::firewall {

namespace {

using namespace wfp;  // NOLINT(google-build-using-namespace): the keys' own namespace

// The layers by index, as FilterKey numbers them.
enum Layer : uint8_t { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6 };
// Indexed by Layer, so this order must match the enum's; AddFilter picks the layer key here and
// FilterKey also takes the same index.
constexpr std::array<const GUID*, 4> kLayerKeys = {&kLayerConnectV4, &kLayerConnectV6, &kLayerAcceptV4,
                                                  &kLayerAcceptV6};
// Same order again: AddFilter names the layer in its error text from this table.
constexpr std::array<const char*, 4> kLayerNames = {"connect v4", "connect v6", "accept v4", "accept v6"};
// The four layers in enum order, walked wherever a filter is added once per layer (loopback, DHCP,
// the block, the adapter permit).
constexpr std::array<Layer, 4> kAllLayers = {kConnectV4, kConnectV6, kAcceptV4, kAcceptV6};

// What each filter is for; the role goes into the filter's key.
enum Role : uint8_t { kBlock = 1, kLoopback, kAdapter, kSession, kDns, kDhcp, kNeighbour, kLan };

// RoleText names a filter in errors; the filter's display name is
// "Tavro: " and it.
const char* RoleText(Role role) {
  // A Role outside the enum falls out of the switch to "?".
  switch (role) {
    case kBlock: return "block";
    case kLoopback: return "loopback";
    case kAdapter: return "tunnel adapter";
    case kSession: return "session to the server";
    case kDns: return "lookup of the server's name";
    case kDhcp: return "DHCP";
    case kNeighbour: return "IPv6 neighbour discovery";
    case kLan: return "local network";
  }
  return "?";
}

// IP protocol numbers, matched against kFieldProtocol as FWP_UINT8.
constexpr UINT8 kTcp = 6;
constexpr UINT8 kUdp = 17;
constexpr UINT8 kIcmpV6 = 58;

// The functions we use from fwpuclnt.dll.
struct Api {
  // Each member has the exact pointer type of the function in fwpmu.h, so the calls type-check
  // although the addresses come from GetProcAddress at run time.
  decltype(&FwpmEngineOpen0) engine_open;
  decltype(&FwpmEngineClose0) engine_close;
  decltype(&FwpmTransactionBegin0) txn_begin;
  decltype(&FwpmTransactionCommit0) txn_commit;
  decltype(&FwpmTransactionAbort0) txn_abort;
  decltype(&FwpmProviderAdd0) provider_add;
  decltype(&FwpmProviderDeleteByKey0) provider_delete;
  decltype(&FwpmSubLayerAdd0) sublayer_add;
  decltype(&FwpmSubLayerDeleteByKey0) sublayer_delete;
  decltype(&FwpmFilterAdd0) filter_add;
  decltype(&FwpmFilterDeleteById0) filter_delete_id;
  decltype(&FwpmFilterDeleteByKey0) filter_delete_key;
  decltype(&FwpmFilterCreateEnumHandle0) enum_create;
  decltype(&FwpmFilterEnum0) filter_enum;
  decltype(&FwpmFilterDestroyEnumHandle0) enum_destroy;
  decltype(&FwpmGetAppIdFromFileName0) app_id;
  decltype(&FwpmFreeMemory0) free_memory;
};

// GetProcAddress returns a generic function pointer; it is cast through void (*)() to the wanted
// type. False when the module exports no such name.
template <typename Fn>
bool Resolve(HMODULE mod, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(mod, name)));
  return *out != nullptr;
}

// An empty path loads the system's copy from System32 only; any other path is loaded as given,
// with its own folder searched for its dependencies.
Result<Api> LoadApi(const std::filesystem::path& library) {
  HMODULE mod = library.empty() ? LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
                                : LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (mod == nullptr) return FailMsg("load fwpuclnt.dll: " + WindowsErrorText(GetLastError()));
  Api api{};
  const char* missing = nullptr;
  // need records only the first name that is missing and skips the lookups after it, so the error
  // names that one.
  const auto need = [&](const char* name, auto* fn) {
    if (missing == nullptr && !Resolve(mod, name, fn)) missing = name;
  };
  need("FwpmEngineOpen0", &api.engine_open);
  need("FwpmEngineClose0", &api.engine_close);
  need("FwpmTransactionBegin0", &api.txn_begin);
  need("FwpmTransactionCommit0", &api.txn_commit);
  need("FwpmTransactionAbort0", &api.txn_abort);
  need("FwpmProviderAdd0", &api.provider_add);
  need("FwpmProviderDeleteByKey0", &api.provider_delete);
  need("FwpmSubLayerAdd0", &api.sublayer_add);
  need("FwpmSubLayerDeleteByKey0", &api.sublayer_delete);
  need("FwpmFilterAdd0", &api.filter_add);
  need("FwpmFilterDeleteById0", &api.filter_delete_id);
  need("FwpmFilterDeleteByKey0", &api.filter_delete_key);
  need("FwpmFilterCreateEnumHandle0", &api.enum_create);
  need("FwpmFilterEnum0", &api.filter_enum);
  need("FwpmFilterDestroyEnumHandle0", &api.enum_destroy);
  need("FwpmGetAppIdFromFileName0", &api.app_id);
  need("FwpmFreeMemory0", &api.free_memory);
  // The module stays loaded for the life of the process, as the functions do.
  if (missing != nullptr) return FailMsg(fmt::format("fwpuclnt.dll has no {}", missing));
  return api;
}

// Gives e.g. "FwpmEngineOpen0: <system text> (0x00000005)" for code 5, the code always as eight
// hex digits.
Error FwpError(std::string_view what, DWORD code) {
  return Error::Msg(fmt::format("{}: {} (0x{:08X})", what, WindowsErrorText(code), code));
}

// One condition, owning its value until the filter is added.
struct Condition {
  GUID field{};
  FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
  FWP_DATA_TYPE type = FWP_EMPTY;
  // Only the member that matches `type` is read by AddFilter; the others stay zero.
  UINT64 u64 = 0;  // FWP_UINT8/16/32 are read from it, FWP_UINT64 points at it
  FWP_BYTE_ARRAY16 bytes16{};
  FWP_V4_ADDR_AND_MASK v4mask{};
  FWP_V6_ADDR_AND_MASK v6mask{};
  FWP_BYTE_BLOB* blob = nullptr;  // borrowed: the app id or the security descriptor
};

// The value is narrowed in AddFilter by type: port 53 as FWP_UINT16 becomes the uint16 53;
// FWP_UINT64 is passed by pointer to u64 instead.
Condition Number(const GUID& field, FWP_DATA_TYPE type, UINT64 value,
                 FWP_MATCH_TYPE match = FWP_MATCH_EQUAL) {
  Condition c;
  c.field = field;
  c.type = type;
  c.u64 = value;
  c.match = match;
  return c;
}

Condition Blob(const GUID& field, FWP_DATA_TYPE type, FWP_BYTE_BLOB* blob) {
  Condition c;
  c.field = field;
  c.type = type;
  c.blob = blob;
  return c;
}

uint32_t HostOrder(const std::array<uint8_t, 4>& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

// RemoteAddress matches one address exactly.
Condition RemoteAddress(const clientnet::IPAddr& ip) {
  Condition c;
  c.field = kFieldRemoteAddress;
  // IPv4 goes as a number, IPv6 as its 16 bytes in wire order.
  if (ip.is4) {
    c.type = FWP_UINT32;
    c.u64 = HostOrder(ip.V4());
  } else {
    c.type = FWP_BYTE_ARRAY16_TYPE;
    std::copy(ip.bytes.begin(), ip.bytes.end(), c.bytes16.byteArray16);
  }
  return c;
}

struct Prefix {
  clientnet::IPAddr ip;
  int bits = 0;
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = clientnet::ParseIP(text.substr(0, slash));
  if (!ip || !ip->zone.empty()) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > (ip->is4 ? 32 : 128)) {
    return std::nullopt;
  }
  return Prefix{*ip, bits};
}

Condition RemotePrefix(const Prefix& p) {
  Condition c;
  c.field = kFieldRemoteAddress;
  if (p.ip.is4) {
    c.type = FWP_V4_ADDR_MASK;
    c.v4mask.mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    c.v4mask.addr = HostOrder(p.ip.V4()) & c.v4mask.mask;
  } else {
    c.type = FWP_V6_ADDR_MASK;
    // The IPv6 address goes in unmasked, with the length beside it.
    std::copy(p.ip.bytes.begin(), p.ip.bytes.end(), c.v6mask.addr);
    c.v6mask.prefixLength = static_cast<UINT8>(p.bits);
  }
  return c;
}

// Role and layer together make the filter's key, so each pair occurs at most once in BlockFilters.
struct FilterSpec {
  Role role = kBlock;
  Layer layer = kConnectV4;
  std::vector<Condition> conditions;
};

// AddFilter adds one filter of ours in the open transaction.
Status AddFilter(const Api& api, HANDLE engine, const FilterSpec& want) {
  // The values of pointer-typed conditions point into want.conditions, and the display name into
  // `name`; both must live until filter_add returns.
  std::vector<FWPM_FILTER_CONDITION0> conds(want.conditions.size());
  for (size_t i = 0; i < conds.size(); ++i) {
    const Condition& c = want.conditions[i];
    FWPM_FILTER_CONDITION0& out = conds[i];
    out.fieldKey = c.field;
    out.matchType = c.match;
    out.conditionValue.type = c.type;
    switch (c.type) {
      case FWP_UINT8: out.conditionValue.uint8 = static_cast<UINT8>(c.u64); break;
      case FWP_UINT16: out.conditionValue.uint16 = static_cast<UINT16>(c.u64); break;
      case FWP_UINT32: out.conditionValue.uint32 = static_cast<UINT32>(c.u64); break;
      case FWP_UINT64: out.conditionValue.uint64 = const_cast<UINT64*>(&c.u64); break;
      case FWP_BYTE_ARRAY16_TYPE:
        out.conditionValue.byteArray16 = const_cast<FWP_BYTE_ARRAY16*>(&c.bytes16);
        break;
      case FWP_V4_ADDR_MASK: out.conditionValue.v4AddrMask = const_cast<FWP_V4_ADDR_AND_MASK*>(&c.v4mask); break;
      case FWP_V6_ADDR_MASK: out.conditionValue.v6AddrMask = const_cast<FWP_V6_ADDR_AND_MASK*>(&c.v6mask); break;
      case FWP_BYTE_BLOB_TYPE: out.conditionValue.byteBlob = c.blob; break;
      case FWP_SECURITY_DESCRIPTOR_TYPE: out.conditionValue.sd = c.blob; break;
      default: break;
    }
  }
  // Copied because providerKey is a pointer to a non-const GUID.
  GUID provider = kProvider;
  FWPM_FILTER0 filter{};
  // Fixed per role and layer, so the same filter gets the same key on every block, which is what
  // PermitAdapter deletes by.
  filter.filterKey = FilterKey(want.role, want.layer);
  std::wstring name = L"Tavro: " + Utf16(RoleText(want.role));
  filter.displayData.name = name.data();
  filter.providerKey = &provider;
  filter.layerKey = *kLayerKeys[want.layer];
  filter.subLayerKey = kSublayer;
  // Within our sublayer the order between block and permit comes from kBlockWeight and
  // kPermitWeight.
  filter.weight.type = FWP_UINT8;
  filter.numFilterConditions = static_cast<UINT32>(conds.size());
  filter.filterCondition = conds.empty() ? nullptr : conds.data();
  if (want.role == kBlock) {
    filter.weight.uint8 = kBlockWeight;
    filter.action.type = FWP_ACTION_BLOCK;
    // Nothing weighed after our sublayer turns the block into a permit.
    filter.flags = kFilterFlagClearActionRight;
  } else {
    filter.weight.uint8 = kPermitWeight;
    filter.action.type = FWP_ACTION_PERMIT;
  }
  UINT64 id = 0;
  // The id is not kept; the filter is found later by provider or by key.
  if (const DWORD rc = api.filter_add(engine, &filter, nullptr, &id); rc != ERROR_SUCCESS) {
    return Fail(FwpError(fmt::format("FwpmFilterAdd0 ({}, {})", RoleText(want.role),
                                     kLayerNames[want.layer]),
                         rc));
  }
  return {};
}

// Engine is an open session with the filtering engine and, once Begin
// succeeded, its transaction, aborted unless committed.
class Engine {
 public:
  explicit Engine(const Api& api) : api_(api) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Any early return between Begin and Commit ends here, so the transaction and everything added
  // in it are dropped.
  ~Engine() {
    if (in_txn_) api_.txn_abort(handle_);
    if (handle_ != nullptr) api_.engine_close(handle_);
  }

  // Open opens a session that is not dynamic: what it adds stays after the
  // session and the process end.
  Status Open() {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(L"Tavro");
    session.flags = 0;
    // RPC_C_AUTHN_WINNT asks for Windows authentication of the caller; the local engine is opened
    // as the first argument is null.
    if (const DWORD rc = api_.engine_open(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle_);
        rc != ERROR_SUCCESS) {
      // Reset so the destructor does not close a handle that was never opened.
      handle_ = nullptr;
      return Fail(FwpError("FwpmEngineOpen0", rc));
    }
    return {};
  }
  Status Begin() {
    if (const DWORD rc = api_.txn_begin(handle_, 0); rc != ERROR_SUCCESS) {
      return Fail(FwpError("FwpmTransactionBegin0", rc));
    }
    // Set only after success, so the destructor aborts just a transaction that exists.
    in_txn_ = true;
    return {};
  }
  Status Commit() {
    // Cleared first so the destructor never aborts a second time; a failed commit is aborted right
    // here.
    in_txn_ = false;
    if (const DWORD rc = api_.txn_commit(handle_); rc != ERROR_SUCCESS) {
      api_.txn_abort(handle_);
      return Fail(FwpError("FwpmTransactionCommit0", rc));
    }
    return {};
  }
  HANDLE get() const { return handle_; }

 private:
  const Api& api_;
  HANDLE handle_ = nullptr;
  bool in_txn_ = false;
};

// OurFilters lists the ids of the filters that carry our provider key.
Result<std::vector<UINT64>> OurFilters(const Api& api, HANDLE engine) {
  HANDLE it = nullptr;
  // A null template enumerates every filter on the system; ours are picked out below by provider
  // key.
  if (const DWORD rc = api.enum_create(engine, nullptr, &it); rc != ERROR_SUCCESS) {
    return Fail(FwpError("FwpmFilterCreateEnumHandle0", rc));
  }
  std::vector<UINT64> ids;
  Status status;
  // A system has some thousands of filters; the bound only guards against
  // an engine that never reports the end.
  for (int page = 0; page < 10000; ++page) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    // Pages of up to 256 entries; each page is engine memory and is freed before the next call.
    if (const DWORD rc = api.filter_enum(engine, it, 256, &entries, &n); rc != ERROR_SUCCESS) {
      status = Fail(FwpError("FwpmFilterEnum0", rc));
      break;
    }
    for (UINT32 i = 0; i < n; ++i) {
      const FWPM_FILTER0* f = entries[i];
      if (f->providerKey != nullptr && IsEqualGUID(*f->providerKey, kProvider)) ids.push_back(f->filterId);
    }
    if (entries != nullptr) api.free_memory(reinterpret_cast<void**>(&entries));
    // A short page is the last; a page of exactly 256 leads to one more call that returns none.
    if (n < 256) break;
  }
  // Destroyed on the error path too, before the status is looked at.
  api.enum_destroy(engine, it);
  if (!status) return Fail(status.error());
  return ids;
}

bool Gone(DWORD rc, HRESULT not_found) {
  // The FWP_E not-found codes are HRESULTs while these functions return DWORD, hence the cast.
  return rc == ERROR_SUCCESS || rc == static_cast<DWORD>(not_found);
}

// RemoveOurs deletes every filter of ours, then our sublayer and provider,
// in the open transaction. What is not there is no error.
Status RemoveOurs(const Api& api, HANDLE engine) {
  // All ids are gathered before any is deleted, so the enumeration never runs over filters being
  // removed.
  auto ids = OurFilters(api, engine);
  if (!ids) return Fail(ids.error());
  for (UINT64 id : *ids) {
    if (const DWORD rc = api.filter_delete_id(engine, id); !Gone(rc, FWP_E_FILTER_NOT_FOUND)) {
      return Fail(FwpError(fmt::format("FwpmFilterDeleteById0 ({})", id), rc));
    }
  }
  // Order follows the references: filters name the sublayer and the provider, the sublayer names
  // the provider.
  if (const DWORD rc = api.sublayer_delete(engine, &kSublayer); !Gone(rc, FWP_E_SUBLAYER_NOT_FOUND)) {
    return Fail(FwpError("FwpmSubLayerDeleteByKey0", rc));
  }
  if (const DWORD rc = api.provider_delete(engine, &kProvider); !Gone(rc, FWP_E_PROVIDER_NOT_FOUND)) {
    return Fail(FwpError("FwpmProviderDeleteByKey0", rc));
  }
  return {};
}

Result<uint64_t> AliasLuid(std::string_view name) {
  NET_LUID luid{};
  const std::wstring alias = Utf16(name);
  // The name is the adapter's alias (its friendly name); an unknown alias fails here.
  if (const DWORD rc = ConvertInterfaceAliasToLuid(alias.c_str(), &luid); rc != NO_ERROR) {
    return FailMsg(fmt::format("no adapter \"{}\": {}", name, WindowsErrorText(rc)));
  }
  return luid.Value;
}

std::filesystem::path ThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  // Starts at MAX_PATH and doubles on truncation (260, 520, … up to 33280); a result shorter than
  // the buffer is complete, and a failed call (0) or eight truncations give an empty path.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return {};
}

// Resolved is what a policy names, checked and in binary form.
struct Resolved {
  clientnet::IPAddr server;
  uint16_t server_port = 0;
  std::vector<clientnet::IPAddr> resolvers4, resolvers6;
  std::vector<Prefix> lan4, lan6;
};

// Address reads an address without a zone; an IPv4-mapped IPv6 address is
// taken as the IPv4 address it carries, which is what goes on the wire.
std::optional<clientnet::IPAddr> Address(std::string_view text) {
  auto ip = clientnet::ParseIP(text);
  if (!ip || !ip->zone.empty()) return std::nullopt;
  if (ip->Is4In6()) {
    const auto v4 = ip->V4();
    // A fresh address, so nothing of the IPv6 form is left beside the four copied bytes.
    ip = clientnet::IPAddr{};
    std::copy(v4.begin(), v4.end(), ip->bytes.begin());
    ip->is4 = true;
  }
  return ip;
}

// Unlike NftBlockRuleset, which skips a resolver it cannot read, a bad resolver here fails the
// whole block; prefixes are looked at only with allow_lan.
Result<Resolved> Check(const FirewallPolicy& policy) {
  Resolved r;
  const auto server = Address(policy.server_ip);
  if (!server) return FailMsg(fmt::format("server address \"{}\" is not an IP address", policy.server_ip));
  r.server = *server;
  if (policy.server_port == 0) return FailMsg("server port 0");
  r.server_port = policy.server_port;
  for (const std::string& text : policy.resolvers) {
    const auto ip = Address(text);
    if (!ip) return FailMsg(fmt::format("resolver \"{}\" is not an IP address", text));
    (ip->is4 ? r.resolvers4 : r.resolvers6).push_back(*ip);
  }
  if (policy.allow_lan) {
    for (const std::string& text : policy.lan_prefixes) {
      auto p = ParsePrefix(text);
      if (!p) return FailMsg(fmt::format("local network \"{}\" is not an address/length", text));
      (p->ip.is4 ? r.lan4 : r.lan6).push_back(*p);
    }
  }
  return r;
}

// BlockFilters is the whole block for a checked policy: the permits, then
// the block itself on every layer.
std::vector<FilterSpec> BlockFilters(const Resolved& r, FWP_BYTE_BLOB* app_id, FWP_BYTE_BLOB* dns_sd) {
  // Install adds these in this order within one transaction: the permits, then the four blocks.
  std::vector<FilterSpec> out;
  for (Layer layer : kAllLayers) {
    // Matches when the loopback flag is set among the connection's flags.
    out.push_back({kLoopback, layer,
                   {Number(kFieldFlags, FWP_UINT32, FWP_CONDITION_FLAG_IS_LOOPBACK, FWP_MATCH_FLAGS_ALL_SET)}});
  }
  // Only on the connect layer of the server's family: TCP from this program (matched by app id,
  // not by a mark) to the server's address and port.
  out.push_back({kSession,
                 r.server.is4 ? kConnectV4 : kConnectV6,
                 {Blob(kFieldAppId, FWP_BYTE_BLOB_TYPE, app_id), RemoteAddress(r.server),
                  Number(kFieldRemotePort, FWP_UINT16, r.server_port),
                  Number(kFieldProtocol, FWP_UINT8, kTcp)}});
  // One filter per family, skipped when that family has no resolver. The engine ORs conditions on
  // the same field and ANDs different fields: DNS Client service AND (any resolver) AND port 53
  // AND (UDP or TCP).
  const auto dns = [&](Layer layer, const std::vector<clientnet::IPAddr>& resolvers) {
    if (resolvers.empty()) return;
    // The user-id condition matches connections whose identity dns_sd grants access to, i.e. the
    // DNS Client service's.
    FilterSpec want{kDns, layer, {Blob(kFieldUserId, FWP_SECURITY_DESCRIPTOR_TYPE, dns_sd)}};
    for (const clientnet::IPAddr& ip : resolvers) want.conditions.push_back(RemoteAddress(ip));
    want.conditions.push_back(Number(kFieldRemotePort, FWP_UINT16, 53));
    want.conditions.push_back(Number(kFieldProtocol, FWP_UINT8, kUdp));
    want.conditions.push_back(Number(kFieldProtocol, FWP_UINT8, kTcp));
    out.push_back(std::move(want));
  };
  dns(kConnectV4, r.resolvers4);
  dns(kConnectV6, r.resolvers6);
  for (Layer layer : kAllLayers) {
    const bool v4 = layer == kConnectV4 || layer == kAcceptV4;
    // Local 68 to remote 67 for IPv4, 546 to 547 for IPv6, on connect and accept layers alike.
    out.push_back({kDhcp, layer,
                   {Number(kFieldProtocol, FWP_UINT8, kUdp), Number(kFieldLocalPort, FWP_UINT16, v4 ? 68 : 546),
                    Number(kFieldRemotePort, FWP_UINT16, v4 ? 67 : 547)}});
  }
  // IPv6 layers only; for ICMP the engine carries the message type in the local port field, and
  // the five type conditions are ORed.
  for (Layer layer : {kConnectV6, kAcceptV6}) {
    FilterSpec want{kNeighbour, layer, {Number(kFieldProtocol, FWP_UINT8, kIcmpV6)}};
    // Router solicitation and advertisement, neighbour solicitation and
    // advertisement, redirect: ICMPv6 types 133 to 137.
    for (UINT64 type = 133; type <= 137; ++type) want.conditions.push_back(Number(kFieldLocalPort, FWP_UINT16, type));
    out.push_back(std::move(want));
  }
  // One filter per family and direction; its prefixes share a field and so are ORed.
  const auto lan = [&](Layer layer, const std::vector<Prefix>& prefixes) {
    if (prefixes.empty()) return;
    FilterSpec want{kLan, layer, {}};
    for (const Prefix& p : prefixes) want.conditions.push_back(RemotePrefix(p));
    out.push_back(std::move(want));
  };
  lan(kConnectV4, r.lan4);
  lan(kAcceptV4, r.lan4);
  lan(kConnectV6, r.lan6);
  lan(kAcceptV6, r.lan6);
  // With no conditions, each block filter matches all traffic on its layer.
  for (Layer layer : kAllLayers) out.push_back({kBlock, layer, {}});
  return out;
}

class WfpFirewall final : public Firewall {
 public:
  explicit WfpFirewall(WfpOptions options) : options_(std::move(options)) {
    // Defaults: the adapter found by alias, and this program's own file as the one whose session
    // may reach the server.
    if (!options_.adapter_luid) options_.adapter_luid = AliasLuid;
    if (options_.program.empty()) options_.program = ThisProgram();
  }

  Status Block(const FirewallPolicy& policy) override {
    auto done = DoBlock(policy);
    if (!done) return Fail(done.error().Wrap("firewall block"));
    return {};
  }

  Status PermitAdapter(std::string_view adapter) override {
    auto done = DoPermitAdapter(adapter);
    if (!done) return Fail(done.error().Wrap(fmt::format("firewall permit adapter {}", adapter)));
    return {};
  }

  Status Lift() override {
    auto done = DoLift();
    if (!done) return Fail(done.error().Wrap("firewall lift"));
    return {};
  }

  Result<bool> Blocking() override {
    auto api = GetApi();
    if (!api) return Fail(api.error().Wrap("firewall state"));
    // No transaction: it only reads. Any filter of ours counts as a block in force.
    Engine engine(**api);
    if (auto s = engine.Open(); !s) return Fail(s.error().Wrap("firewall state"));
    auto ids = OurFilters(**api, engine.get());
    if (!ids) return Fail(ids.error().Wrap("firewall state"));
    return !ids->empty();
  }

 private:
  // A loaded table is cached for the object's life; a failed load is not, so the next call tries
  // again.
  Result<const Api*> GetApi() {
    if (!api_) {
      auto api = LoadApi(options_.library);
      if (!api) return Fail(api.error());
      api_ = *api;
    }
    return &*api_;
  }

  Status DoBlock(const FirewallPolicy& policy) {
    auto resolved = Check(policy);
    if (!resolved) return Fail(resolved.error());
    auto api = GetApi();
    if (!api) return Fail(api.error());
    const Api& fn = **api;

    // Allocated by the engine; every return after this frees it with free_memory.
    FWP_BYTE_BLOB* app_id = nullptr;
    if (const DWORD rc = fn.app_id(options_.program.c_str(), &app_id); rc != ERROR_SUCCESS) {
      return Fail(FwpError("FwpmGetAppIdFromFileName0 " + Utf8(options_.program.wstring()), rc));
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG sd_size = 0;
    // Owner and group LocalSystem, one ACE granting CC to kDnscacheSid.
    const std::wstring sddl = std::wstring(L"O:SYG:SYD:(A;;CC;;;") + kDnscacheSid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &sd_size)) {
      const DWORD err = GetLastError();
      fn.free_memory(reinterpret_cast<void**>(&app_id));
      return FailMsg("security descriptor of the DNS Client service: " + WindowsErrorText(err));
    }
    // The blob borrows sd, which is freed only once Install has returned, as the filters'
    // conditions point at it and at app_id.
    FWP_BYTE_BLOB sd_blob{sd_size, static_cast<UINT8*>(sd)};
    Status status = Install(fn, BlockFilters(*resolved, app_id, &sd_blob));
    LocalFree(sd);
    fn.free_memory(reinterpret_cast<void**>(&app_id));
    return status;
  }

  // Install replaces whatever of ours is there with our provider, our
  // sublayer and `filters`, all in one transaction.
  static Status Install(const Api& fn, const std::vector<FilterSpec>& filters) {
    Engine engine(fn);
    if (auto s = engine.Open(); !s) return s;
    if (auto s = engine.Begin(); !s) return s;
    // Removed in the same transaction as the new block goes in, so the old block holds until
    // commit; any failure leaves it as it was.
    if (auto s = RemoveOurs(fn, engine.get()); !s) return s;
    // A copy for the sublayer's non-const providerKey pointer.
    GUID provider_key = kProvider;
    FWPM_PROVIDER0 provider{};
    provider.providerKey = kProvider;
    provider.displayData.name = const_cast<wchar_t*>(L"Tavro");
    provider.displayData.description = const_cast<wchar_t*>(L"Tavro kill switch");
    if (const DWORD rc = fn.provider_add(engine.get(), &provider, nullptr); rc != ERROR_SUCCESS) {
      return Fail(FwpError("FwpmProviderAdd0", rc));
    }
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayer;
    sublayer.displayData.name = const_cast<wchar_t*>(L"Tavro kill switch");
    sublayer.providerKey = &provider_key;
    // kSublayerWeight places our sublayer among the system's others.
    sublayer.weight = kSublayerWeight;
    if (const DWORD rc = fn.sublayer_add(engine.get(), &sublayer, nullptr); rc != ERROR_SUCCESS) {
      return Fail(FwpError("FwpmSubLayerAdd0", rc));
    }
    for (const FilterSpec& want : filters) {
      if (auto s = AddFilter(fn, engine.get(), want); !s) return s;
    }
    return engine.Commit();
  }

  Status DoPermitAdapter(std::string_view adapter) {
    // The adapter is resolved before the engine is opened, so an unknown name fails without
    // touching the firewall.
    auto luid = options_.adapter_luid(adapter);
    if (!luid) return Fail(luid.error());
    auto api = GetApi();
    if (!api) return Fail(api.error());
    const Api& fn = **api;
    Engine engine(fn);
    if (auto s = engine.Open(); !s) return s;
    if (auto s = engine.Begin(); !s) return s;
    for (Layer layer : kAllLayers) {
      // Deleting by the fixed key first lets a second permit replace the first rather than clash
      // with its key; absent filters are fine.
      const GUID key = FilterKey(kAdapter, layer);
      if (const DWORD rc = fn.filter_delete_key(engine.get(), &key); !Gone(rc, FWP_E_FILTER_NOT_FOUND)) {
        return Fail(FwpError("FwpmFilterDeleteByKey0", rc));
      }
    }
    for (Layer layer : kAllLayers) {
      // Everything on that interface's LUID passes, on all four layers.
      if (auto s = AddFilter(fn, engine.get(), {kAdapter, layer, {Number(kFieldLocalInterface, FWP_UINT64, *luid)}});
          !s) {
        return s;
      }
    }
    return engine.Commit();
  }

  Status DoLift() {
    auto api = GetApi();
    if (!api) return Fail(api.error());
    Engine engine(**api);
    if (auto s = engine.Open(); !s) return s;
    if (auto s = engine.Begin(); !s) return s;
    // With nothing of ours there, an empty transaction commits and the lift succeeds.
    if (auto s = RemoveOurs(**api, engine.get()); !s) return s;
    return engine.Commit();
  }

  WfpOptions options_;
  std::optional<Api> api_;
};

}  // namespace

std::unique_ptr<Firewall> NewWfpFirewall(WfpOptions options) {
  return std::make_unique<WfpFirewall>(std::move(options));
}

Firewall& DefaultFirewall() {
  // Released on purpose so it is never deleted; default options load the System32 library and name
  // this program.
  static Firewall* const firewall = NewWfpFirewall({}).release();
  return *firewall;
}

}  // namespace tavro::firewall
