// A stand-in fwpuclnt.dll for tests under Wine, which has no Filtering
// Platform: the management functions the firewall calls, over objects
// (providers, sublayers, filters) kept in a JSON file so that they outlive
// the process that added them, as the system's do.
//
// Environment (read at every call, so a test may change it between calls):
//   TAVRO_FWP_STANDIN_STATE  the objects file (required; missing = none)
//   TAVRO_FWP_STANDIN_LOG    every call appended as a JSON line: its name,
//                            what it was given, decoded, and its result
//   TAVRO_FWP_STANDIN_FAIL   "open": FwpmEngineOpen0 fails as with the
//                            engine's service stopped; "add:N": the Nth
//                            FwpmFilterAdd0 of an engine session fails
//
// A dynamic session's objects go when it is closed or its process ends
// (checked whenever the file is read), as the engine's do.
//
// A transaction works on a copy of the objects that its commit writes back
// and its abort (or a process that ends first) drops. The checks the
// engine makes are kept where a mistake of ours would show: keys that
// exist or not, objects in use, and each condition's type against its
// field and the layer's address family.
//
// TavroFwpStandinDecide is the evaluator: would this packet pass the
// filters in the objects file? Within our sublayer the matching filter of
// the highest weight decides (a block wins a tie); a filter matches when,
// for every field it names, one of its conditions on that field matches.
// No matching filter: permit.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmtypes.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/win_text.h"
#include "firewall/wfp_win.h"

namespace {

using nlohmann::json;
using tavro::Utf16;
using tavro::Utf8;
namespace wfp = tavro::firewall::wfp;

// The result of an FwpmFilterAdd0 that TAVRO_FWP_STANDIN_FAIL makes fail, so a log or a caller can
// tell it from the FWP_E_ codes the checks give.
constexpr DWORD kServiceDown = 1753;  // EPT_S_NOT_REGISTERED: no engine to talk to
constexpr DWORD kInjected = ERROR_GEN_FAILURE;

// Reads the variable again on every call. The first call asks for the size, terminator included;
// the second returns the length without it, and resize trims the terminator. An unset variable
// gives an empty string, which every caller here takes as unset.
std::wstring Env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

// Lower-case hex with no braces, 36 characters. That is the form stored as "key", "provider",
// "sublayer" and "layer" in the objects file, and the form FindKey and Uses compare as plain
// strings.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The inverse of GuidText. All 11 groups must be read, or it returns nothing. So an empty provider
// string gives nullopt, and FwpmFilterEnum0 leaves that provider key null.
std::optional<GUID> ParseGuid(const std::string& text) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d[10] = {};
  if (std::sscanf(text.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d[0], &d[1], &d[2], &d[3], &d[4],
                  &d[5], &d[6], &d[7], &d[8], &d[9]) != 11) {
    return std::nullopt;
  }
  g.Data1 = d1;
  g.Data2 = static_cast<uint16_t>(d[0]);
  g.Data3 = static_cast<uint16_t>(d[1]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[2 + i]);
  return g;
}

// Layers by name; the name ends in the family.
const std::map<std::string, GUID>& Layers() {
  // Each name's last character is the family. FwpmFilterAdd0 and Decide take a trailing '6' to
  // mean IPv6.
  static const std::map<std::string, GUID> layers = {{"connect_v4", wfp::kLayerConnectV4},
                                                     {"connect_v6", wfp::kLayerConnectV6},
                                                     {"accept_v4", wfp::kLayerAcceptV4},
                                                     {"accept_v6", wfp::kLayerAcceptV6}};
  return layers;
}

// A linear search by value. A layer that is not one of the four gives nullopt, and FwpmFilterAdd0
// then stores its GUID text and fails with FWP_E_LAYER_NOT_FOUND.
std::optional<std::string> LayerName(const GUID& key) {
  for (const auto& [name, guid] : Layers()) {
    if (IsEqualGUID(guid, key)) return name;
  }
  return std::nullopt;
}

// An unknown field key comes back as its GUID text, which matches none of Decode's names, so
// Decode rejects it with FWP_E_CONDITION_NOT_FOUND.
std::string FieldName(const GUID& key) {
  static const std::pair<const GUID*, const char*> fields[] = {
      {&wfp::kFieldAppId, "app_id"},
      {&wfp::kFieldUserId, "user_id"},
      {&wfp::kFieldFlags, "flags"},
      {&wfp::kFieldLocalInterface, "local_interface"},
      {&wfp::kFieldRemoteAddress, "remote_address"},
      {&wfp::kFieldRemotePort, "remote_port"},
      {&wfp::kFieldLocalPort, "local_port"},
      {&wfp::kFieldProtocol, "protocol"}};
  for (const auto& [guid, name] : fields) {
    if (IsEqualGUID(*guid, key)) return name;
  }
  return GuidText(key);
}

std::string V4Text(uint32_t host_order) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xFF,
                (host_order >> 8) & 0xFF, host_order & 0xFF);
  return text;
}

// inet_ntop gives the compressed form, such as "::1". If it fails, the zero-filled buffer yields
// an empty string.
std::string V6Text(const UINT8* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr a{};
  std::memcpy(&a, bytes, 16);
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

// Decode turns one condition into {"field", "match", "value"}, or fails
// with the engine's error when its type does not fit the field or the
// layer's family.
DWORD Decode(const FWPM_FILTER_CONDITION0& c, bool v6_layer, json* out) {
  const std::string field = FieldName(c.fieldKey);
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  json value;
  // Each branch below accepts exactly one data type per field. remote_address also requires the
  // type to agree with the layer's family.
  const auto type_is = [&](FWP_DATA_TYPE want) { return v.type == want; };
  if (field == "remote_address") {
    if (type_is(FWP_UINT32) && !v6_layer) {
      value = V4Text(v.uint32);
    } else if (type_is(FWP_BYTE_ARRAY16_TYPE) && v6_layer) {
      value = V6Text(v.byteArray16->byteArray16);
    } else if (type_is(FWP_V4_ADDR_MASK) && !v6_layer) {
      // Counts only the leading one bits of the mask. For example, 0xFFFFFF00 gives 24. Counting
      // stops at the first zero bit.
      const uint32_t mask = v.v4AddrMask->mask;
      int bits = 0;
      while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
      value = V4Text(v.v4AddrMask->addr) + "/" + std::to_string(bits);
    } else if (type_is(FWP_V6_ADDR_MASK) && v6_layer && v.v6AddrMask->prefixLength <= 128) {
      value = V6Text(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    } else {
      return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    }
  } else if (field == "remote_port" || field == "local_port") {
    if (!type_is(FWP_UINT16)) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    value = v.uint16;
  } else if (field == "protocol") {
    if (!type_is(FWP_UINT8)) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    value = v.uint8;
  } else if (field == "flags") {
    if (!type_is(FWP_UINT32)) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    value = v.uint32;
  } else if (field == "local_interface") {
    if (!type_is(FWP_UINT64)) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    // For FWP_UINT64 the condition holds a pointer, so the value is dereferenced.
    value = *v.uint64;
  } else if (field == "app_id") {
    // The blob holds UTF-16 text, so an odd byte count cannot be a path.
    if (!type_is(FWP_BYTE_BLOB_TYPE) || v.byteBlob->size % 2 != 0) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    std::wstring path(reinterpret_cast<const wchar_t*>(v.byteBlob->data), v.byteBlob->size / 2);
    while (!path.empty() && path.back() == L'\0') path.pop_back();
    value = Utf8(path);
  } else if (field == "user_id") {
    if (!type_is(FWP_SECURITY_DESCRIPTOR_TYPE) || !IsValidSecurityDescriptor(v.sd->data)) {
      return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    }
    wchar_t* sddl = nullptr;
    // Owner, group and DACL go into the SDDL string. ConditionMatches later looks for ACE text in
    // that string.
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            v.sd->data, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &sddl, nullptr)) {
      return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    }
    value = Utf8(sddl);
    // The SDDL buffer is allocated by the system and must be released with LocalFree once it has
    // been copied into the JSON value.
    LocalFree(sddl);
  } else {
    return static_cast<DWORD>(FWP_E_CONDITION_NOT_FOUND);
  }
  std::string match;
  // Only equal and flags_all_set are accepted, and flags_all_set only on the flags field. Any
  // other match type fails with FWP_E_MATCH_TYPE_MISMATCH.
  switch (c.matchType) {
    case FWP_MATCH_EQUAL: match = "equal"; break;
    case FWP_MATCH_FLAGS_ALL_SET: match = "flags_all_set"; break;
    default: return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
  }
  if (match == "flags_all_set" && field != "flags") return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
  *out = json{{"field", field}, {"match", match}, {"value", value}};
  return ERROR_SUCCESS;
}

json EmptyState() {
  // next_id starts at 1, so the first filter added gets id 1.
  return json{{"providers", json::array()}, {"sublayers", json::array()}, {"filters", json::array()}, {"next_id", 1}};
}

// DropDynamic removes the objects of dynamic sessions for which `gone`
// holds.
template <typename Gone>
void DropDynamic(json& state, Gone gone) {
  // Objects without a "dynamic_session" tag are always kept, whatever `gone` would say.
  for (const char* name : {"providers", "sublayers", "filters"}) {
    json kept = json::array();
    for (const json& o : state[name]) {
      if (!o.contains("dynamic_session") || !gone(o)) kept.push_back(o);
    }
    state[name] = std::move(kept);
  }
}

bool ProcessAlive(DWORD pid) {
  // A process that cannot be opened counts as ended, and so does pid 0, which LoadState uses when
  // "dynamic_pid" is missing. A zero-timeout wait returns WAIT_TIMEOUT only while the process
  // still runs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// LoadState reads the objects file. What a dynamic session of a process
// that has ended added is gone, as the engine removes it when the session
// goes.
json LoadState() {
  // A missing path, a missing file, or text that is not a JSON object each give an empty state
  // rather than an error.
  const std::wstring path = Env(L"TAVRO_FWP_STANDIN_STATE");
  if (path.empty()) return EmptyState();
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return EmptyState();
  json state = json::parse(in, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return EmptyState();
  // Dropped objects leave only this in-memory copy. The file keeps them until some call stores
  // state again.
  DropDynamic(state, [](const json& o) { return !ProcessAlive(o.value("dynamic_pid", DWORD{0})); });
  return state;
}

void StoreState(const json& state) {
  const std::wstring path = Env(L"TAVRO_FWP_STANDIN_STATE");
  if (path.empty()) return;
  // The state is written to a temporary file and then moved over the old one, so a reader opens
  // either the old file or the new one whole.
  const std::wstring tmp = path + L".tmp";
  {
    std::ofstream out(std::filesystem::path(tmp), std::ios::binary | std::ios::trunc);
    out << state.dump(1) << "\n";
  }
  MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void Log(json entry) {
  const std::wstring path = Env(L"TAVRO_FWP_STANDIN_LOG");
  if (path.empty()) return;
  HANDLE f = INVALID_HANDLE_VALUE;
  // Another process may be appending at the same moment. Opening is retried up to 100 times, 20 ms
  // apart, about two seconds in all, and the entry is then silently dropped.
  for (int attempt = 0; attempt < 100 && f == INVALID_HANDLE_VALUE; ++attempt) {
    if (attempt > 0) Sleep(20);
    // FILE_APPEND_DATA puts each write at the end of the file, so lines from several processes do
    // not overwrite one another.
    f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = entry.dump() + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

// The state behind each engine handle. txn holds the transaction's copy while in_txn is set.
// filter_adds counts this session's FwpmFilterAdd0 calls for the "add:N" failure. dynamic_session
// is "pid:n".
struct Engine {
  bool in_txn = false;
  json txn;
  int filter_adds = 0;
  std::string dynamic_session;  // empty: not dynamic

  // Own tags an object this session adds.
  void Own(json& object) const {
    // The session tag lets FwpmEngineClose0 drop these objects. The pid lets LoadState drop them
    // once the process has ended without closing.
    if (dynamic_session.empty()) return;
    object["dynamic_session"] = dynamic_session;
    object["dynamic_pid"] = GetCurrentProcessId();
  }
};

// A snapshot of the filters taken when the enumeration was created. next is the index of the first
// filter not yet returned.
struct Enumeration {
  std::vector<json> filters;
  size_t next = 0;
};

// Objects is what a call works on: the transaction's copy, or the file's
// objects that Done writes back.
class Objects {
 public:
  // Loads a fresh state on each call outside a transaction, so changes made by other processes
  // between calls are seen.
  explicit Objects(Engine* e) : engine_(e), state_(e->in_txn ? e->txn : LoadState()) {}
  json& operator*() { return state_; }
  json* operator->() { return &state_; }
  // Nothing is kept unless Done is called. Every error path returns before Done, so a rejected
  // call leaves the file or the transaction unchanged.
  void Done() {
    if (engine_->in_txn) {
      engine_->txn = state_;
    } else {
      StoreState(state_);
    }
  }

 private:
  Engine* engine_;
  json state_;
};

json::iterator FindKey(json& list, const std::string& key) {
  // Objects without a "key" compare as the empty string.
  return std::find_if(list.begin(), list.end(), [&](const json& o) { return o.value("key", "") == key; });
}

bool Uses(const json& list, const char* member, const std::string& key) {
  // Used for the in-use checks: any object whose given member equals the key blocks the deletion.
  return std::any_of(list.begin(), list.end(), [&](const json& o) { return o.value(member, "") == key; });
}

// Every exported call reports through this, so each call's log line carries the code it returned.
DWORD Finish(json entry, DWORD rc) {
  entry["result"] = rc;
  Log(std::move(entry));
  return rc;
}

// Failing reports whether TAVRO_FWP_STANDIN_FAIL asks this call to fail.
bool Failing(const char* what, int count) {
  // For example, "add:3" makes the call with count 3 fail: the prefix "add:" matches and atoi
  // reads 3. A bare "add" or "open" makes every such call fail.
  const std::string fail = Utf8(Env(L"TAVRO_FWP_STANDIN_FAIL"));
  if (fail == what) return true;
  const std::string prefix = std::string(what) + ":";
  return fail.rfind(prefix, 0) == 0 && std::atoi(fail.c_str() + prefix.size()) == count;
}

// Packet matching for the evaluator.
std::optional<in6_addr> Address(const std::string& text, bool v6) {
  // inet_pton writes 4 bytes for IPv4, so the rest of the zeroed in6_addr stays zero.
  // AddressMatches compares the prefix only.
  in6_addr a{};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

bool AddressMatches(const std::string& cond, const std::string& remote, bool v6) {
  const size_t slash = cond.find('/');
  const int bits = slash == std::string::npos ? (v6 ? 128 : 32) : std::atoi(cond.c_str() + slash + 1);
  // substr(0, npos) is the whole text, so an address without a prefix parses as it is.
  const auto want = Address(cond.substr(0, slash), v6);
  const auto have = Address(remote, v6);
  if (!want || !have) return false;
  const auto* w = reinterpret_cast<const uint8_t*>(&*want);
  const auto* h = reinterpret_cast<const uint8_t*>(&*have);
  for (int i = 0; i < bits; ++i) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((w[i / 8] & bit) != (h[i / 8] & bit)) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  // Lowers the packet's path so that it compares with the lower-case app id that
  // FwpmGetAppIdFromFileName0 produces.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ConditionMatches(const json& c, const json& packet, bool v6) {
  const std::string field = c.at("field");
  const json& value = c.at("value");
  if (field == "remote_address") return AddressMatches(value, packet.value("remote", ""), v6);
  // A packet field that is missing defaults to -1 or 0. Those values match no condition recorded
  // from a real port or protocol.
  if (field == "remote_port") return packet.value("remote_port", -1) == value.get<int>();
  if (field == "local_port") return packet.value("local_port", -1) == value.get<int>();
  if (field == "protocol") return packet.value("protocol", -1) == value.get<int>();
  if (field == "local_interface") return packet.value("interface", uint64_t{0}) == value.get<uint64_t>();
  if (field == "flags") {
    // Only the loopback flag is modelled. The condition matches when every bit it names is set in
    // the packet's flags.
    const uint32_t flags = packet.value("loopback", false) ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    return (flags & value.get<uint32_t>()) == value.get<uint32_t>();
  }
  if (field == "app_id") return Lower(packet.value("app", "")) == value.get<std::string>();
  if (field == "user_id") {
    const std::string sddl = value;
    for (const json& sid : packet.value("sids", json::array())) {
      // A packet matches when the SDDL holds an allow ACE granting CC to one of its SIDs. For
      // example, "(A;;CC;;;S-1-5-18)" matches a packet with "sids": ["S-1-5-18"].
      if (sddl.find("(A;;CC;;;" + sid.get<std::string>() + ")") != std::string::npos) return true;
    }
    return false;
  }
  return false;
}

bool FilterMatches(const json& filter, const json& packet, bool v6) {
  // Conditions on the same field are OR-ed, and different fields are AND-ed. A filter with no
  // conditions has no fields, so all_of is true and it matches every packet.
  std::map<std::string, bool> fields;  // field -> one of its conditions matched
  for (const json& c : filter.at("conditions")) {
    bool& any = fields[c.at("field").get<std::string>()];
    any = any || ConditionMatches(c, packet, v6);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& f) { return f.second; });
}

DWORD DeleteFilter(HANDLE h, json entry, const char* member, const json& want, DWORD not_found) {
  Objects objects(static_cast<Engine*>(h));
  json& list = objects->at("filters");
  // The member is compared as JSON, so a numeric id matches only a numeric "id" and a key text
  // only a "key".
  auto it = std::find_if(list.begin(), list.end(), [&](const json& f) { return f.at(member) == want; });
  if (it == list.end()) return Finish(entry, not_found);
  list.erase(it);
  objects.Done();
  return Finish(entry, ERROR_SUCCESS);
}

// Decide is TavroFwpStandinDecide without its guard against exceptions.
int Decide(const char* packet_text, char* decided_by, int size) {
  // Parsing without exceptions gives a discarded value on bad text. A layer missing or not among
  // the four also gives -1.
  const json packet = json::parse(packet_text, nullptr, false);
  if (packet.is_discarded() || !packet.is_object() || !Layers().count(packet.value("layer", ""))) return -1;
  const std::string layer = packet.at("layer");
  const bool v6 = layer.back() == '6';
  const json state = LoadState();
  const json* best = nullptr;
  for (const json& f : state.at("filters")) {
    // A filter whose weight was stored as null, that is FWP_EMPTY, never takes part.
    if (f.at("layer") != layer || !f.at("weight").is_number() || !FilterMatches(f, packet, v6)) continue;
    // A higher weight wins. On equal weights a block replaces the current best, but a permit does
    // not. For example, a permit and a block both at weight 10 give block, in whichever order they
    // are stored.
    if (best == nullptr || f.at("weight") > best->at("weight") ||
        (f.at("weight") == best->at("weight") && f.at("action") == "block")) {
      best = &f;
    }
  }
  // With no match, decided_by keeps the empty string that TavroFwpStandinDecide wrote first.
  if (best == nullptr) return 1;
  if (decided_by != nullptr && size > 0) {
    const std::string name = best->value("name", "");
    // snprintf cuts the name to size - 1 characters and always terminates it.
    std::snprintf(decided_by, static_cast<size_t>(size), "%s", name.c_str());
  }
  // Any action other than "permit", a numeric action type among them, counts as block here.
  return best->at("action") == "permit" ? 1 : 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI FwpmEngineOpen0(const wchar_t*, UINT32 authn, void*, const FWPM_SESSION0* session,
                                                   HANDLE* engine) {
  // A null session is logged with flags 0 and gives an ordinary, non-dynamic session.
  json entry{{"call", "FwpmEngineOpen0"}, {"authn", authn}, {"session_flags", session ? session->flags : 0}};
  if (engine == nullptr) return Finish(entry, ERROR_INVALID_PARAMETER);
  if (Failing("open", 0)) return Finish(entry, kServiceDown);
  auto* e = new Engine;
  if (session != nullptr && (session->flags & wfp::kSessionFlagDynamic) != 0) {
    // The counter is shared by all sessions of the process. Together with the pid it keeps every
    // dynamic session's tag distinct.
    static LONG sessions = 0;
    e->dynamic_session = std::to_string(GetCurrentProcessId()) + ":" + std::to_string(InterlockedIncrement(&sessions));
  }
  *engine = e;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE h) {
  auto* e = static_cast<Engine*>(h);
  // The log records whether a transaction was still open. Its copy is discarded with the Engine
  // and never written.
  json entry{{"call", "FwpmEngineClose0"}, {"open_transaction", e != nullptr && e->in_txn}};
  if (e != nullptr && !e->dynamic_session.empty()) {
    json state = LoadState();
    // Only this session's objects are removed. Other sessions' dynamic objects stay unless their
    // processes have ended, which LoadState checks.
    DropDynamic(state, [&](const json& o) { return o["dynamic_session"] == e->dynamic_session; });
    StoreState(state);
  }
  // The handle cannot be used after this.
  delete e;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE h, UINT32 flags) {
  auto* e = static_cast<Engine*>(h);
  json entry{{"call", "FwpmTransactionBegin0"}, {"flags", flags}};
  // Only one transaction per handle. A second begin fails and leaves the first one in place.
  if (e->in_txn) return Finish(entry, static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS));
  // The transaction starts from the file as it is now. Later calls on this handle work on the copy
  // until commit or abort.
  e->txn = LoadState();
  e->in_txn = true;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE h) {
  auto* e = static_cast<Engine*>(h);
  json entry{{"call", "FwpmTransactionCommit0"}};
  if (!e->in_txn) return Finish(entry, static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
  // The whole copy replaces the file, so anything other processes stored since the begin is
  // overwritten.
  StoreState(e->txn);
  e->in_txn = false;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE h) {
  auto* e = static_cast<Engine*>(h);
  json entry{{"call", "FwpmTransactionAbort0"}};
  if (!e->in_txn) return Finish(entry, static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
  e->in_txn = false;
  // The copy is dropped. The file was never touched, so it is as it was before the begin.
  e->txn = json();
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE h, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  const std::string key = GuidText(p->providerKey);
  json entry{{"call", "FwpmProviderAdd0"}, {"key", key}, {"flags", p->flags}};
  Objects objects(static_cast<Engine*>(h));
  json& list = objects->at("providers");
  // A provider key may be added only once.
  if (FindKey(list, key) != list.end()) return Finish(entry, static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
  // A null display name is stored as an empty string.
  json provider{{"key", key}, {"name", Utf8(p->displayData.name ? p->displayData.name : L"")}, {"flags", p->flags}};
  static_cast<Engine*>(h)->Own(provider);
  list.push_back(provider);
  objects.Done();
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE h, const GUID* k) {
  const std::string key = GuidText(*k);
  json entry{{"call", "FwpmProviderDeleteByKey0"}, {"key", key}};
  Objects objects(static_cast<Engine*>(h));
  json& list = objects->at("providers");
  auto it = FindKey(list, key);
  if (it == list.end()) return Finish(entry, static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
  // A provider referenced by any sublayer or filter cannot be deleted.
  if (Uses(objects->at("sublayers"), "provider", key) || Uses(objects->at("filters"), "provider", key)) {
    return Finish(entry, static_cast<DWORD>(FWP_E_IN_USE));
  }
  list.erase(it);
  objects.Done();
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  const std::string key = GuidText(s->subLayerKey);
  // A null provider key is stored as an empty string, and the existence check below is skipped for
  // it.
  const std::string provider = s->providerKey ? GuidText(*s->providerKey) : "";
  json entry{{"call", "FwpmSubLayerAdd0"}, {"key", key}, {"provider", provider}, {"flags", s->flags},
             {"weight", s->weight}};
  Objects objects(static_cast<Engine*>(h));
  json& list = objects->at("sublayers");
  if (FindKey(list, key) != list.end()) return Finish(entry, static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
  if (!provider.empty() && FindKey(objects->at("providers"), provider) == objects->at("providers").end()) {
    return Finish(entry, static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
  }
  json sublayer{{"key", key}, {"provider", provider}, {"flags", s->flags}, {"weight", s->weight}};
  static_cast<Engine*>(h)->Own(sublayer);
  list.push_back(sublayer);
  objects.Done();
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE h, const GUID* k) {
  const std::string key = GuidText(*k);
  json entry{{"call", "FwpmSubLayerDeleteByKey0"}, {"key", key}};
  Objects objects(static_cast<Engine*>(h));
  json& list = objects->at("sublayers");
  auto it = FindKey(list, key);
  if (it == list.end()) return Finish(entry, static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
  // A sublayer that any filter names cannot be deleted.
  if (Uses(objects->at("filters"), "sublayer", key)) return Finish(entry, static_cast<DWORD>(FWP_E_IN_USE));
  list.erase(it);
  objects.Done();
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE h, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  auto* e = static_cast<Engine*>(h);
  // The record is built before any check, so the log shows what the caller passed even when the
  // add is rejected.
  json filter{{"key", GuidText(f->filterKey)},
              {"name", Utf8(f->displayData.name ? f->displayData.name : L"")},
              {"provider", f->providerKey ? GuidText(*f->providerKey) : ""},
              {"sublayer", GuidText(f->subLayerKey)},
              {"flags", f->flags}};
  json entry{{"call", "FwpmFilterAdd0"}};
  const auto layer = LayerName(f->layerKey);
  // An unknown layer is kept as GUID text so it shows in the log. The check below then rejects it.
  filter["layer"] = layer ? *layer : GuidText(f->layerKey);
  switch (f->action.type) {
    case FWP_ACTION_BLOCK: filter["action"] = "block"; break;
    case FWP_ACTION_PERMIT: filter["action"] = "permit"; break;
    // Other action types are stored as their number.
    default: filter["action"] = f->action.type;
  }
  if (f->weight.type == FWP_UINT8) {
    filter["weight"] = f->weight.uint8;
  } else if (f->weight.type == FWP_UINT64) {
    filter["weight"] = *f->weight.uint64;
  } else {
    // FWP_EMPTY is stored as null, and Decide skips such filters. Other weight types also give
    // null here but are rejected below.
    filter["weight"] = nullptr;
  }
  filter["conditions"] = json::array();
  const bool v6 = layer && layer->back() == '6';
  DWORD decode = ERROR_SUCCESS;
  // Decoding stops at the first condition that fails. That condition goes into the logged record
  // as null.
  for (UINT32 i = 0; i < f->numFilterConditions && decode == ERROR_SUCCESS; ++i) {
    json c;
    decode = Decode(f->filterCondition[i], v6, &c);
    filter["conditions"].push_back(c);
  }
  entry["filter"] = filter;
  // The counter rises on every call, including calls that later checks would reject. An injected
  // failure wins over every other result.
  if (Failing("add", ++e->filter_adds)) return Finish(entry, kInjected);
  if (!layer) return Finish(entry, static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND));
  if (decode != ERROR_SUCCESS) return Finish(entry, decode);
  if (f->weight.type != FWP_UINT8 && f->weight.type != FWP_UINT64 && f->weight.type != FWP_EMPTY) {
    return Finish(entry, static_cast<DWORD>(FWP_E_TYPE_MISMATCH));
  }
  // A uint8 weight must be 0 to 15.
  if (f->weight.type == FWP_UINT8 && f->weight.uint8 > 15) return Finish(entry, static_cast<DWORD>(FWP_E_OUT_OF_BOUNDS));
  Objects objects(e);
  json& list = objects->at("filters");
  if (FindKey(list, filter["key"]) != list.end()) return Finish(entry, static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
  json& sublayers = objects->at("sublayers");
  if (FindKey(sublayers, filter["sublayer"]) == sublayers.end()) {
    return Finish(entry, static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
  }
  const std::string provider = filter["provider"];
  if (!provider.empty() && FindKey(objects->at("providers"), provider) == objects->at("providers").end()) {
    return Finish(entry, static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
  }
  // Ids come from the objects file, so they keep rising across processes. A file without next_id
  // starts at 1.
  const uint64_t next = objects->value("next_id", uint64_t{1});
  filter["id"] = next;
  e->Own(filter);
  (*objects)["next_id"] = next + 1;
  list.push_back(filter);
  objects.Done();
  // The id is written out only after the filter has been stored or put in the transaction.
  if (id != nullptr) *id = next;
  entry["id"] = next;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteById0(HANDLE h, UINT64 id) {
  // The id is compared as a JSON number with each filter's "id".
  return DeleteFilter(h, {{"call", "FwpmFilterDeleteById0"}, {"id", id}}, "id", id,
                      static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE h, const GUID* k) {
  const std::string key = GuidText(*k);
  return DeleteFilter(h, {{"call", "FwpmFilterDeleteByKey0"}, {"key", key}}, "key", key,
                      static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
}

__declspec(dllexport) DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE h, const FWPM_FILTER_ENUM_TEMPLATE0* t,
                                                               HANDLE* out) {
  json entry{{"call", "FwpmFilterCreateEnumHandle0"}};
  // With no template or no provider key, every filter is listed.
  if (t != nullptr && t->providerKey != nullptr) entry["provider"] = GuidText(*t->providerKey);
  // The objects are only read here, and Done is never called, so nothing is written back.
  Objects objects(static_cast<Engine*>(h));
  auto* en = new Enumeration;
  for (const json& f : objects->at("filters")) {
    if (!entry.contains("provider") || f.value("provider", "") == entry["provider"]) en->filters.push_back(f);
  }
  *out = en;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmFilterEnum0(HANDLE, HANDLE en_handle, UINT32 requested, FWPM_FILTER0*** entries,
                                                   UINT32* returned) {
  auto* en = static_cast<Enumeration*>(en_handle);
  // Returns at most `requested` filters, fewer near the end of the snapshot, and none once it is
  // used up.
  const size_t n = std::min<size_t>(requested, en->filters.size() - en->next);
  // One block: the pointers, the filters, then each filter's layer,
  // sublayer and provider keys; FwpmFreeMemory0 frees it whole.
  const size_t size = n * sizeof(FWPM_FILTER0*) + n * sizeof(FWPM_FILTER0) + n * sizeof(GUID);
  // Allocates at least one byte, so even an empty result is a pointer that FwpmFreeMemory0 can
  // free. calloc zeroes every field not set below.
  auto* block = static_cast<uint8_t*>(std::calloc(1, size == 0 ? 1 : size));
  auto** ptrs = reinterpret_cast<FWPM_FILTER0**>(block);
  auto* filters = reinterpret_cast<FWPM_FILTER0*>(block + n * sizeof(FWPM_FILTER0*));
  // Holds one provider GUID per filter. The layer and sublayer keys sit in the FWPM_FILTER0
  // structs themselves.
  auto* providers = reinterpret_cast<GUID*>(block + n * (sizeof(FWPM_FILTER0*) + sizeof(FWPM_FILTER0)));
  for (size_t i = 0; i < n; ++i) {
    const json& f = en->filters[en->next + i];
    FWPM_FILTER0& out = filters[i];
    out.filterKey = ParseGuid(f.at("key")).value_or(GUID{});
    out.filterId = f.at("id");
    out.layerKey = Layers().count(f.at("layer")) ? Layers().at(f.at("layer")) : GUID{};
    out.subLayerKey = ParseGuid(f.at("sublayer")).value_or(GUID{});
    // A filter without a parsable provider keeps a null providerKey.
    if (auto p = ParseGuid(f.value("provider", "")); p) {
      providers[i] = *p;
      out.providerKey = &providers[i];
    }
    ptrs[i] = &out;
  }
  // The next call continues after the filters returned here.
  en->next += n;
  *entries = ptrs;
  *returned = static_cast<UINT32>(n);
  return Finish({{"call", "FwpmFilterEnum0"}, {"returned", n}}, ERROR_SUCCESS);
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE, HANDLE en_handle) {
  delete static_cast<Enumeration*>(en_handle);
  return Finish({{"call", "FwpmFilterDestroyEnumHandle0"}}, ERROR_SUCCESS);
}

// The app id of a program is its path, lower case, as UTF-16 with its
// terminating null, as the system's (which gives the device path) is.
__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* path, FWP_BYTE_BLOB** out) {
  json entry{{"call", "FwpmGetAppIdFromFileName0"}, {"path", Utf8(path)}};
  // The file must exist. Otherwise no id is produced.
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return Finish(entry, ERROR_FILE_NOT_FOUND);
  std::wstring id = path;
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
  // The terminating null is counted. For example, a path of 4 characters gives 5 wide characters,
  // which is 10 bytes.
  const size_t bytes = (id.size() + 1) * sizeof(wchar_t);
  // The header and the data are in one block, so a single FwpmFreeMemory0 releases both.
  auto* block = static_cast<uint8_t*>(std::calloc(1, sizeof(FWP_BYTE_BLOB) + bytes));
  auto* blob = reinterpret_cast<FWP_BYTE_BLOB*>(block);
  blob->size = static_cast<UINT32>(bytes);
  blob->data = block + sizeof(FWP_BYTE_BLOB);
  std::memcpy(blob->data, id.c_str(), bytes);
  *out = blob;
  return Finish(entry, ERROR_SUCCESS);
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  // A null argument is ignored. The caller's pointer is set to null after freeing.
  if (p == nullptr) return;
  std::free(*p);
  *p = nullptr;
}

// TavroFwpStandinDecide answers whether `packet` (JSON: "layer" such as
// "connect_v4", "protocol", "remote", "remote_port", "local_port",
// "interface" (LUID), "app" (program path), "sids" (the token's SIDs),
// "loopback") passes the filters in the objects file: 1 permit, 0 block,
// -1 for a packet it cannot read. The deciding filter's name goes into
// `decided_by` (empty when none matched).
__declspec(dllexport) int WINAPI TavroFwpStandinDecide(const char* packet_text, char* decided_by, int size) {
  // The name is cleared first, so it stays empty when no filter matches or the packet cannot be
  // read.
  if (decided_by != nullptr && size > 0) decided_by[0] = '\0';
  // A field of the wrong type in the packet (or a damaged objects file)
  // throws inside the JSON library: that is an unreadable packet.
  try {
    return Decide(packet_text, decided_by, size);
  } catch (const json::exception&) {
    return -1;
  }
}

}  // extern "C"
