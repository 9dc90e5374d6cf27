// The Filtering Platform firewall over the stand-in fwpuclnt.dll (Wine has
// no filtering engine): the filters it leaves for a policy, read back from
// the stand-in's objects file; replacing and lifting; a failure at open or
// at the Nth filter leaving the earlier objects as they were; and the
// stand-in's evaluator deciding packets against what was added.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_os.h"
#include "base/win_text.h"
#include "firewall/firewall_wfp_win.h"

namespace tavro::firewall {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint64_t kTavroLuid = 0x1234;
constexpr const char* kDnscacheSid = "S-1-5-80-859482183-879914841-863379149-1145462774-2388618682";

using DecideFn = int(WINAPI*)(const char*, char*, int);

// Opens in binary so the bytes come back unchanged. A missing or unreadable file gives an empty
// string, because the stream fails and the iterator range is empty.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the full path of the running test executable. The filters' app id and the child
// process's command line are both built from it.
std::string ThisProgram() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Uses the count GetModuleFileNameW returns, which excludes the terminating null, so the view
  // holds only the path.
  return Utf8(std::wstring_view(path, n));
}

std::string Lower(std::string s) {
  // Casts through unsigned char because std::tolower on a negative char is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The policy most cases use: an IPv4 server, resolvers of both families,
// the local networks let through.
FirewallPolicy FullPolicy() {
  FirewallPolicy p;
  p.server_ip = "192.0.2.10";
  p.server_port = 443;
  p.resolvers = {"192.0.2.53", "2001:db8::53"};
  p.allow_lan = true;
  p.lan_prefixes = {"192.168.1.7/24", "fe80::/64"};
  return p;
}

class WfpFirewallTest : public ::testing::Test {
 protected:
  // Every test builds a firewall on the library at TAVRO_FWPUCLNT_STANDIN with FakeLuid, so only
  // the adapter name "Tavro" resolves.
  void SetUp() override {
    // A child process of a test works on its parent's objects.
    child_ = GetEnvironmentVariableW(L"TAVRO_WFP_TEST_CHILD", nullptr, 0) != 0;
    if (child_) {
      // Removes the marker from the child's own environment once it has been read.
      SetEnvironmentVariableW(L"TAVRO_WFP_TEST_CHILD", nullptr);
      // The child takes the parent's temp directory from the objects-file path it inherited. The
      // child ends itself with TerminateProcess before TearDown can run, so it never removes that
      // directory.
      dir_ = fs::path(Env(L"TAVRO_FWP_STANDIN_STATE")).parent_path();
      firewall_ = NewWfpFirewall({.library = TAVRO_FWPUCLNT_STANDIN, .adapter_luid = FakeLuid, .program = {}});
      return;
    }
    dir_ = testos::MakeTempDir("tavro-wfp-");
    ASSERT_FALSE(dir_.empty());
    // These variables point the library at this test's own objects file and call log. Setting them
    // before NewWfpFirewall means the firewall's first call already uses them.
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_STATE", (dir_ / "objects.json").c_str());
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_LOG", (dir_ / "calls.jsonl").c_str());
    // Cleared so that an inherited failure setting cannot make the first call fail.
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_FAIL", nullptr);
    firewall_ = NewWfpFirewall({.library = TAVRO_FWPUCLNT_STANDIN, .adapter_luid = FakeLuid, .program = {}});
  }
  void TearDown() override {
    // Clears the failure setting even when a case stopped halfway, so it cannot leak into the next
    // test.
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_FAIL", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  json Objects() const {
    const std::string text = ReadAll(dir_ / "objects.json");
    // An objects file that is missing or empty reads as three empty arrays. This lets callers
    // index "providers", "sublayers" and "filters" before anything has been added.
    if (text.empty()) return json{{"providers", json::array()}, {"sublayers", json::array()}, {"filters", json::array()}};
    return json::parse(text);
  }
  std::string ObjectsText() const { return ReadAll(dir_ / "objects.json"); }

  // Filters lists the filters in the objects file, in the order they were
  // added, one line each: layer, action, weight, nonzero flags, then the
  // conditions ("&" for all flags set); our program's app id reads <app>.
  std::vector<std::string> Filters() const {
    std::vector<std::string> out;
    const std::string app = Lower(ThisProgram());
    const json objects = Objects();
    for (const json& f : objects["filters"]) {
      std::string line = fmt::format("{} {} {}", f["layer"].get<std::string>(), f["action"].get<std::string>(),
                                     f["weight"].dump());
      // Flags of 0 are left out, so "flags=8" shows up only on the block filters.
      if (f["flags"] != 0) line += fmt::format(" flags={}", f["flags"].dump());
      line += ":";
      for (const json& c : f["conditions"]) {
        // Non-string values are printed as JSON, so a port of 443 reads "443".
        std::string value = c["value"].is_string() ? c["value"].get<std::string>() : c["value"].dump();
        // Only a value equal to the lowercased path of this executable is replaced. A value in any
        // other case would be printed as it stands.
        if (value == app) value = "<app>";
        // A match of "equal" prints as "=". Every other match kind prints as "&", which the
        // expected lines use for flags&1.
        line += fmt::format(" {}{}{}", c["field"].get<std::string>(), c["match"] == "equal" ? "=" : "&", value);
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    // Each line of calls.jsonl is one JSON object, one per logged call. A missing log gives an
    // empty vector.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Decide asks the stand-in's evaluator about one packet.
  // The stand-in the firewall loaded (by path) answers.
  int Decide(const json& packet) const {
    // Loads the library by the same full path the firewall was given.
    HMODULE mod = LoadLibraryW(fs::path(TAVRO_FWPUCLNT_STANDIN).c_str());
    if (mod == nullptr) return -2;
    const auto decide =
        reinterpret_cast<DecideFn>(reinterpret_cast<void (*)()>(GetProcAddress(mod, "TavroFwpStandinDecide")));
    char by[256];
    // The evaluator answers 1 for permit, 0 for block and -1 for a packet it cannot read. Decide
    // itself returns -2 when the library or its entry point is missing. The 256-byte buffer
    // receives text from the evaluator that these tests never read.
    const int answer = decide == nullptr ? -2 : decide(packet.dump().c_str(), by, sizeof by);
    FreeLibrary(mod);
    return answer;
  }

  static Result<uint64_t> FakeLuid(std::string_view name) {
    if (name == "Tavro") return kTavroLuid;
    // Any name but "Tavro" fails with this text, which ExactFilterSet checks inside the
    // permit-adapter error.
    return FailMsg(fmt::format("no adapter \"{}\"", name));
  }
  static std::wstring Env(const wchar_t* name) {
    wchar_t value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    // GetEnvironmentVariableW returns the size it needs when the buffer is too small, and 0 when
    // the variable is missing. Both a truncated value and a missing one therefore give an empty
    // string.
    return n < MAX_PATH ? std::wstring(value, n) : std::wstring();
  }

  bool child_ = false;
  fs::path dir_;
  std::unique_ptr<Firewall> firewall_;
};

std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  // Joins the groups in the order given, matching the order in which the filters are expected to
  // have been added.
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An SDDL descriptor: owner and group SYSTEM, and a DACL with one ACE allowing CC to kDnscacheSid.
// The resolver filters carry it as their user_id condition.
const std::string kSd = fmt::format("O:SYG:SYD:(A;;CC;;;{})", kDnscacheSid);

const std::vector<std::string> kLoopback = {
    "connect_v4 permit 12: flags&1", "connect_v6 permit 12: flags&1",
    "accept_v4 permit 12: flags&1", "accept_v6 permit 12: flags&1"};
const std::vector<std::string> kDhcpAndNeighbours = {
    "connect_v4 permit 12: protocol=17 local_port=68 remote_port=67",
    "connect_v6 permit 12: protocol=17 local_port=546 remote_port=547",
    "accept_v4 permit 12: protocol=17 local_port=68 remote_port=67",
    "accept_v6 permit 12: protocol=17 local_port=546 remote_port=547",
    "connect_v6 permit 12: protocol=58 local_port=133 local_port=134 local_port=135 local_port=136 local_port=137",
    "accept_v6 permit 12: protocol=58 local_port=133 local_port=134 local_port=135 local_port=136 local_port=137"};
const std::vector<std::string> kBlock = {
    "connect_v4 block 1 flags=8:", "connect_v6 block 1 flags=8:", "accept_v4 block 1 flags=8:",
    "accept_v6 block 1 flags=8:"};
// 4660 is kTavroLuid (0x1234) written in decimal, as the objects file prints it.
const std::vector<std::string> kAdapter = {
    "connect_v4 permit 12: local_interface=4660", "connect_v6 permit 12: local_interface=4660",
    "accept_v4 permit 12: local_interface=4660", "accept_v6 permit 12: local_interface=4660"};

TEST_F(WfpFirewallTest, ExactFilterSetAfterBlockAndPermitAdapter) {
  FirewallPolicy v6_only;
  v6_only.server_ip = "2001:db8::10";
  v6_only.server_port = 8443;
  // With allow_lan off, this prefix adds no filter, and no resolvers means no user_id lines. The
  // expected set is therefore the fixed groups plus one IPv6 session filter.
  v6_only.lan_prefixes = {"192.168.1.0/24"};  // allow_lan is off: not let through
  const struct {
    const char* name;
    FirewallPolicy policy;
    std::vector<std::string> want;
  } cases[] = {
      {"v4 server, both resolvers, local networks", FullPolicy(),
       Lines({kLoopback,
              {"connect_v4 permit 12: app_id=<app> remote_address=192.0.2.10 remote_port=443 protocol=6",
               "connect_v4 permit 12: user_id=" + kSd + " remote_address=192.0.2.53 remote_port=53 protocol=17 protocol=6",
               "connect_v6 permit 12: user_id=" + kSd +
                   " remote_address=2001:db8::53 remote_port=53 protocol=17 protocol=6"},
              kDhcpAndNeighbours,
              {"connect_v4 permit 12: remote_address=192.168.1.0/24", "accept_v4 permit 12: remote_address=192.168.1.0/24",
               "connect_v6 permit 12: remote_address=fe80::/64", "accept_v6 permit 12: remote_address=fe80::/64"},
              kBlock, kAdapter})},
      {"v6 server, no resolvers, no local networks", v6_only,
       Lines({kLoopback, {"connect_v6 permit 12: app_id=<app> remote_address=2001:db8::10 remote_port=8443 protocol=6"},
              kDhcpAndNeighbours, kBlock, kAdapter})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so the previous case's filters cannot show up in the
    // comparison.
    ASSERT_TRUE(firewall_->Lift());
    ASSERT_TRUE(firewall_->Block(c.policy)) << firewall_->Block(c.policy).error().text();
    ASSERT_TRUE(firewall_->PermitAdapter("Tavro"));
    EXPECT_THAT(Filters(), ElementsAreArray(c.want));
    const json objects = Objects();
    // Block and PermitAdapter together still leave one provider and one sublayer.
    ASSERT_EQ(objects["providers"].size(), 1u);
    EXPECT_EQ(objects["providers"][0]["key"], "80f67916-6a21-4bfb-9006-4b2e3842e897");
    EXPECT_EQ(objects["providers"][0]["flags"], 0);  // not persistent: a reboot clears it
    ASSERT_EQ(objects["sublayers"].size(), 1u);
    EXPECT_EQ(objects["sublayers"][0]["key"], "3c52510f-46cc-4c1f-b2ed-220751b459a6");
    EXPECT_EQ(objects["sublayers"][0]["flags"], 0);
    // 0xFFFF is the largest 16-bit sublayer weight.
    EXPECT_EQ(objects["sublayers"][0]["weight"], 0xFFFF);
    for (const json& f : objects["filters"]) {
      EXPECT_EQ(f["provider"], "80f67916-6a21-4bfb-9006-4b2e3842e897");
      EXPECT_EQ(f["sublayer"], "3c52510f-46cc-4c1f-b2ed-220751b459a6");
    }
  }
  // Every session was opened without the dynamic flag (so the filters
  // outlive it), and every add ran inside a transaction.
  bool in_txn = false;
  // Every logged call whose name contains "Add0" (provider, sublayer and filter adds) must fall
  // between a begin and the next commit or abort.
  for (const json& call : Calls()) {
    const std::string name = call["call"];
    if (name == "FwpmEngineOpen0") {
      EXPECT_EQ(call["session_flags"], 0);
    }
    if (name == "FwpmTransactionBegin0") in_txn = true;
    if (name == "FwpmTransactionCommit0" || name == "FwpmTransactionAbort0") in_txn = false;
    if (name.find("Add0") != std::string::npos) {
      EXPECT_TRUE(in_txn) << call.dump();
    }
  }
  // The adapter's error is reported with the name it was asked for as a prefix.
  EXPECT_THAT(firewall_->PermitAdapter("Other").error().text(),
              HasSubstr("firewall permit adapter Other: no adapter \"Other\""));
}

// The block stays after the process that made it ends without lifting it,
// as a crash or `taskkill /f` ends it: the test runs itself as a child that
// blocks and terminates itself.
TEST_F(WfpFirewallTest, TheBlockOutlivesAProcessEndedWithoutLifting) {
  if (child_) {
    // Exits with 3 only when both Block and PermitAdapter succeeded, and with 4 otherwise.
    // TerminateProcess runs no destructors, so nothing lifts the block or closes the session
    // normally.
    if (firewall_->Block(FullPolicy()) && firewall_->PermitAdapter("Tavro")) TerminateProcess(GetCurrentProcess(), 3);
    TerminateProcess(GetCurrentProcess(), 4);
  }
  // The child runs only this test. Its SetUp sees TAVRO_WFP_TEST_CHILD and reuses the parent's
  // objects file.
  std::wstring command = L"\"" + Utf16(ThisProgram()) +
                         L"\" --gtest_filter=WfpFirewallTest.TheBlockOutlivesAProcessEndedWithoutLifting";
  // Set just before CreateProcessW so the child inherits it through the null environment argument.
  // It is cleared right after so that this process does not behave as a child later.
  SetEnvironmentVariableW(L"TAVRO_WFP_TEST_CHILD", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TAVRO_WFP_TEST_CHILD", nullptr);
  ASSERT_TRUE(started);
  // Waits up to 60 seconds. A child that hangs fails the test instead of blocking it forever.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Exit code 4, or any other code, means the child's block never went through.
  ASSERT_EQ(code, 3u);
  // 25 is FullPolicy's 21 filters plus the 4 adapter filters.
  EXPECT_EQ(Filters().size(), 25u);
  // A TCP connection to an arbitrary address, not on the adapter, is blocked (0) with the child
  // already gone.
  EXPECT_EQ(Decide(json{{"layer", "connect_v4"}, {"protocol", 6}, {"remote", "203.0.113.5"}, {"remote_port", 80}}), 0);
  // This process's own firewall reports the block left by the child.
  auto blocking = firewall_->Blocking();
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(*blocking);
}

// Before anything is added, Blocking succeeds and reports false.
TEST_F(WfpFirewallTest, LiftRemovesEverythingOfOursAndNothingThereIsSuccess) {
  auto blocking = firewall_->Blocking();
  ASSERT_TRUE(blocking);
  EXPECT_FALSE(*blocking);
  ASSERT_TRUE(firewall_->Block(FullPolicy()));
  ASSERT_TRUE(firewall_->PermitAdapter("Tavro"));
  // A second instance, as `down` in another process would be.
  WfpOptions options;
  options.library = TAVRO_FWPUCLNT_STANDIN;
  // Only the library is set: no adapter lookup and the default program. Blocking and Lift still
  // find the block made by the first instance, through the fixed provider and sublayer keys.
  auto other = NewWfpFirewall(options);
  blocking = other->Blocking();
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(*blocking);
  ASSERT_TRUE(other->Lift());
  const json objects = Objects();
  EXPECT_TRUE(objects["providers"].empty());
  EXPECT_TRUE(objects["sublayers"].empty());
  EXPECT_TRUE(objects["filters"].empty());
  blocking = firewall_->Blocking();
  ASSERT_TRUE(blocking);
  EXPECT_FALSE(*blocking);
  // Lifting when none of our objects are there is still success.
  EXPECT_TRUE(firewall_->Lift());
}

TEST_F(WfpFirewallTest, BlockReplacesAnOldBlockInOneTransaction) {
  FirewallPolicy old_policy = FullPolicy();
  old_policy.server_ip = "198.51.100.1";
  ASSERT_TRUE(firewall_->Block(old_policy));
  ASSERT_TRUE(firewall_->PermitAdapter("Tavro"));
  // Calls logged before the replacing Block are skipped below.
  const size_t before = Calls().size();
  ASSERT_TRUE(firewall_->Block(FullPolicy()));
  const std::vector<std::string> replaced = Filters();
  // The same as a block on a clean system.
  ASSERT_TRUE(firewall_->Lift());
  ASSERT_TRUE(firewall_->Block(FullPolicy()));
  // Replacing an old block leaves exactly the filters a block on a clean system leaves. The old
  // server address and the old adapter permit are gone.
  EXPECT_EQ(replaced, Filters());
  // One transaction from the first delete to the last add.
  std::vector<std::string> names;
  const std::vector<json> calls = Calls();
  // Collects only transaction calls, up to the first commit after the replacing Block. The Lift
  // and Block above log more calls, but they come after that commit.
  for (size_t i = before; i < calls.size() && names.size() < 2 * calls.size(); ++i) {
    const std::string name = calls[i]["call"];
    if (name.starts_with("FwpmTransaction")) names.push_back(name);
    if (name == "FwpmTransactionCommit0") break;
  }
  // Exactly one begin and one commit, with no abort, means the old objects were deleted and the
  // new ones added in a single transaction.
  EXPECT_THAT(names, ElementsAreArray({"FwpmTransactionBegin0", "FwpmTransactionCommit0"}));
}

TEST_F(WfpFirewallTest, AFailureLeavesTheEarlierObjectsAsTheyWere) {
  const struct {
    const char* fail;
    // The "add:N" cases fail the Nth filter add counted within that call. For Block, filter 5 is
    // the session filter after the 4 loopback ones, and 21 is FullPolicy's last filter. For
    // PermitAdapter, filter 3 is its accept v4 filter.
    bool earlier_block;  // a block (and adapter permit) there before
    bool adapter;        // the failing step is PermitAdapter, not Block
    const char* error;
  } cases[] = {
      {"open", false, false, "firewall block: FwpmEngineOpen0: "},
      {"open", true, false, "firewall block: FwpmEngineOpen0: "},
      {"add:1", true, false, "firewall block: FwpmFilterAdd0 (loopback, connect v4): "},
      {"add:5", false, false, "firewall block: FwpmFilterAdd0 (session to the server, connect v4): "},
      {"add:5", true, false, "firewall block: FwpmFilterAdd0 (session to the server, connect v4): "},
      {"add:21", true, false, "firewall block: FwpmFilterAdd0 (block, accept v6): "},  // the last
      {"add:3", true, true, "firewall permit adapter Tavro: FwpmFilterAdd0 (tunnel adapter, accept v4): "},
      {"open", true, true, "firewall permit adapter Tavro: FwpmEngineOpen0: "},
  };
  FirewallPolicy earlier = FullPolicy();
  earlier.server_ip = "198.51.100.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.fail, c.earlier_block, c.adapter));
    // Each case starts from nothing and then optionally lays down the earlier block. "before"
    // therefore captures either an empty file or the earlier policy's objects.
    ASSERT_TRUE(firewall_->Lift());
    if (c.earlier_block) {
      ASSERT_TRUE(firewall_->Block(earlier));
      ASSERT_TRUE(firewall_->PermitAdapter("Tavro"));
    }
    const std::string before = ObjectsText();
    // The failure setting covers only the one call under test, so the setup and the Lift of the
    // next case run normally.
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_FAIL", Utf16(c.fail).c_str());
    const Status status = c.adapter ? firewall_->PermitAdapter("Tavro") : firewall_->Block(FullPolicy());
    SetEnvironmentVariableW(L"TAVRO_FWP_STANDIN_FAIL", nullptr);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().text(), HasSubstr(c.error));
    // The objects file must match byte for byte, so a failed call may neither leave a partial new
    // block nor remove the earlier one.
    EXPECT_EQ(ObjectsText(), before);
  }
  // The last case failed at the last filter: every transaction it began
  // was aborted, none left open.
  const std::vector<json> calls = Calls();
  ASSERT_FALSE(calls.empty());
  // Each FwpmEngineClose0 in the whole log, across every case, must report no transaction still
  // open.
  for (const json& call : calls) {
    if (call["call"] == "FwpmEngineClose0") {
      EXPECT_EQ(call["open_transaction"], false) << call.dump();
    }
  }
}

TEST_F(WfpFirewallTest, APolicyItCannotReadChangesNothing) {
  // Builds FullPolicy with one field changed, so each case differs from a valid policy in exactly
  // one way.
  const auto with = [](auto change) {
    FirewallPolicy p = FullPolicy();
    change(p);
    return p;
  };
  const struct {
    FirewallPolicy policy;
    const char* error;
  } cases[] = {
      {with([](FirewallPolicy& p) { p.server_ip = "vpn.example"; }),
       "firewall block: server address \"vpn.example\" is not an IP address"},
      {with([](FirewallPolicy& p) { p.server_ip = "fe80::1%eth0"; }), "is not an IP address"},
      {with([](FirewallPolicy& p) { p.server_port = 0; }), "firewall block: server port 0"},
      {with([](FirewallPolicy& p) { p.resolvers.push_back("10.0.0.300"); }),
       "firewall block: resolver \"10.0.0.300\" is not an IP address"},
      {with([](FirewallPolicy& p) { p.lan_prefixes.push_back("10.0.0.0/33"); }),
       "firewall block: local network \"10.0.0.0/33\" is not an address/length"},
      {with([](FirewallPolicy& p) { p.lan_prefixes.push_back("fe80::/129"); }), "is not an address/length"},
      {with([](FirewallPolicy& p) { p.lan_prefixes.push_back("10.0.0.0"); }), "is not an address/length"},
      {with([](FirewallPolicy& p) { p.lan_prefixes.push_back("10.0.0.0/8x"); }), "is not an address/length"},
  };
  // A valid block goes in first, so a rejected policy would visibly change something if it were
  // applied.
  ASSERT_TRUE(firewall_->Block(FullPolicy()));
  const std::string before = ObjectsText();
  for (const auto& c : cases) {
    const Status status = firewall_->Block(c.policy);
    ASSERT_FALSE(status) << c.error;
    EXPECT_THAT(status.error().text(), HasSubstr(c.error));
  }
  // Every rejected policy left the objects file as it was, so each one failed before any change.
  EXPECT_EQ(ObjectsText(), before);
  // An IPv4-mapped server address is the IPv4 address on the wire.
  const std::vector<std::string> filters = Filters();
  ASSERT_TRUE(firewall_->Block(with([](FirewallPolicy& p) { p.server_ip = "::ffff:192.0.2.10"; })));
  EXPECT_EQ(Filters(), filters);
}

TEST_F(WfpFirewallTest, TheSessionAndTheAdapterPassAndTheRestIsBlocked) {
  ASSERT_TRUE(firewall_->Block(FullPolicy()));
  ASSERT_TRUE(firewall_->PermitAdapter("Tavro"));
  const std::string self = ThisProgram();
  const std::string other_app = "C:\\windows\\system32\\notepad.exe";
  // The packet carries both SIDs. The resolver filters match it through kSd's ACE for
  // kDnscacheSid.
  const json dnscache = json::array({"S-1-5-20", kDnscacheSid});
  // Defaults to local port 50000 and interface 7, which is not kTavroLuid. Such a packet matches
  // none of the port, adapter or loopback permits unless a case overrides that field.
  const auto out = [](const char* layer, int protocol, const char* remote, int port) {
    return json{{"layer", layer}, {"protocol", protocol}, {"remote", remote}, {"remote_port", port},
                {"local_port", 50000}, {"interface", 7}};
  };
  // Replaces or adds one field of a copy of the packet.
  const auto with = [](json p, const char* key, json value) {
    p[key] = std::move(value);
    return p;
  };
  const struct {
    const char* name;
    json packet;
    int want;
  } cases[] = {
      {"our session", with(out("connect_v4", 6, "192.0.2.10", 443), "app", self), 1},
      {"our program, another port", with(out("connect_v4", 6, "192.0.2.10", 444), "app", self), 0},
      {"our program, another address", with(out("connect_v4", 6, "192.0.2.11", 443), "app", self), 0},
      {"our program, UDP to the server", with(out("connect_v4", 17, "192.0.2.10", 443), "app", self), 0},
      {"our program over IPv6", with(out("connect_v6", 6, "2001:db8::10", 443), "app", self), 0},
      {"another program to the server", with(out("connect_v4", 6, "192.0.2.10", 443), "app", other_app), 0},
      {"inbound from the server", with(out("accept_v4", 6, "192.0.2.10", 443), "app", self), 0},
      {"anything on the adapter", with(out("connect_v4", 6, "203.0.113.5", 80), "interface", kTavroLuid), 1},
      {"IPv6 on the adapter", with(out("connect_v6", 17, "2001:db8:1::1", 53), "interface", kTavroLuid), 1},
      {"inbound on the adapter", with(out("accept_v4", 6, "10.77.0.1", 22), "interface", kTavroLuid), 1},
      {"the physical link", out("connect_v4", 6, "203.0.113.5", 80), 0},
      {"IPv6 on the physical link", out("connect_v6", 6, "2001:db8:1::1", 443), 0},
      {"loopback", with(out("connect_v4", 6, "127.0.0.1", 8080), "loopback", true), 1},
      {"the DNS Client to a resolver", with(out("connect_v4", 17, "192.0.2.53", 53), "sids", dnscache), 1},
      {"the DNS Client over TCP, IPv6", with(out("connect_v6", 6, "2001:db8::53", 53), "sids", dnscache), 1},
      {"the DNS Client to another server", with(out("connect_v4", 17, "192.0.2.99", 53), "sids", dnscache), 0},
      {"the DNS Client to another port", with(out("connect_v4", 17, "192.0.2.53", 443), "sids", dnscache), 0},
      {"another program to a resolver", with(out("connect_v4", 17, "192.0.2.53", 53), "app", other_app), 0},
      {"DHCP", with(out("connect_v4", 17, "255.255.255.255", 67), "local_port", 68), 1},
      {"DHCPv6", with(out("connect_v6", 17, "ff02::1:2", 547), "local_port", 546), 1},
      {"neighbour solicitation", with(out("connect_v6", 58, "fe80::1", 0), "local_port", 135), 1},
      {"router advertisement in", with(out("accept_v6", 58, "fe80::1", 0), "local_port", 134), 1},
      {"ICMPv6 echo", with(out("connect_v6", 58, "2001:db8::1", 0), "local_port", 128), 0},
      {"the local network", out("connect_v4", 6, "192.168.1.20", 22), 1},
      {"in from the local network", out("accept_v4", 6, "192.168.1.5", 3389), 1},
      {"another private network", out("connect_v4", 6, "192.168.2.1", 22), 0},
      {"link-local IPv6", out("connect_v6", 6, "fe80::2", 22), 1},
      {"in from outside", out("accept_v4", 6, "203.0.113.1", 3389), 0},
  };
  // Each expected 1 traces to one permit group above. Each 0 falls through to the weight-1 block
  // filters.
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(c.packet), c.want) << c.name;
  }
  // A layer name the evaluator does not know, or a port given as text, is an unreadable packet
  // (-1), not a block.
  EXPECT_EQ(Decide(json{{"layer", "nonsense"}}), -1);
  EXPECT_EQ(Decide(json{{"layer", "connect_v4"}, {"remote_port", "x"}, {"protocol", 6}}), -1);
  // Lifted, everything passes again.
  ASSERT_TRUE(firewall_->Lift());
  // cases[10] is "the physical link": blocked before the Lift, permitted after it.
  EXPECT_EQ(Decide(cases[10].packet), 1);
}

// DefaultFirewall loads fwpuclnt.dll from the system folder, as a release
// does. The test puts the stand-in there (the prefix belongs to the test
// run; Wine loads a real library it finds there instead of its own, no
// override needed) and checks that the block went through it.
TEST_F(WfpFirewallTest, DefaultFirewallLoadsTheSystemFoldersLibrary) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  // The full path in the system folder, which Block loads from when no library is named.
  const fs::path target = fs::path(std::wstring(system, n)) / "fwpuclnt.dll";
  const std::string standin = ReadAll(TAVRO_FWPUCLNT_STANDIN);
  // When the file already has the same bytes, the copy is skipped.
  if (ReadAll(target) != standin) {
    // Through a file of this process's own, so that a test beside it never
    // loads half a library.
    const fs::path tmp = target.wstring() + L"." + std::to_wstring(testos::ProcessId());
    // Copies to a name that includes this process's id, then moves it over the target with
    // MOVEFILE_REPLACE_EXISTING. The target is only ever the old file or the complete new one.
    ASSERT_TRUE(CopyFileW(fs::path(TAVRO_FWPUCLNT_STANDIN).c_str(), tmp.c_str(), FALSE));
    MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  ASSERT_EQ(ReadAll(target), standin);
  // A library loaded by a name without a folder is any module of that name
  // already loaded: another test in this process may have loaded the
  // stand-in from the build folder (ctest runs each test alone).
  if (GetModuleHandleW(L"fwpuclnt.dll") != nullptr) GTEST_SKIP() << "fwpuclnt.dll already loaded";
  ASSERT_TRUE(DefaultFirewall().Block(FullPolicy()));
  // 21 is FullPolicy's filter count without the adapter filters. The count shows the loaded
  // library recorded into this test's objects file.
  EXPECT_EQ(Filters().size(), 21u);
  HMODULE mod = nullptr;
  // Succeeds only when the module loaded in this process is the file at the system-folder path.
  // The flag leaves its reference count unchanged.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, target.c_str(), &mod));
  // The adapter is found by its name (alias) among the system's.
  ULONG size = 16384;
  std::vector<char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, adapters, &size),
            ERROR_SUCCESS);
  const std::string alias = Utf8(adapters->FriendlyName);
  ASSERT_TRUE(DefaultFirewall().PermitAdapter(alias));
  // The last filter added is the adapter's accept v6 permit, carrying that adapter's LUID as its
  // local_interface.
  EXPECT_EQ(Filters().back(), fmt::format("accept_v6 permit 12: local_interface={}", adapters->Luid.Value)) << alias;
  ASSERT_TRUE(DefaultFirewall().Lift());
  // The Lift through the default firewall removes every filter added through it.
  EXPECT_TRUE(Objects()["filters"].empty());
}

}  // namespace
}  // namespace tavro::firewall
