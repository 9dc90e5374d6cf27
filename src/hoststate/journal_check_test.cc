// The Windows decision on a state file's owner and access list, over a
// table of owners and entries (portable: Wine keeps no security
// descriptors, so this is where the decision is tested).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hoststate/journal.h"

namespace tavro::hoststate {
namespace {

using ::testing::HasSubstr;

// The two SIDs TrustedFileSecurity accepts as owner or writer are kSystem and kAdministrators; the
// others here stand for principals whose owning or writing must be refused.
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kSomeUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
// kFullControl carries write bits that TrustedFileSecurity's kWriteRights covers, so an allow
// entry with it for any other SID is refused. kReadExecute shares no bit with kWriteRights, so
// that entry is skipped.
constexpr uint32_t kFullControl = 0x001F01FF;  // FILE_ALL_ACCESS
constexpr uint32_t kReadExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
// kInheritOnly is the flag TrustedFileSecurity skips entries for. The 0x10 flag in the "inherited
// from the folder" case is not that flag, so those entries are still checked and pass only because
// their SIDs are accepted.
constexpr uint8_t kInheritOnly = 0x08;
constexpr uint8_t kObjectAndContainerInherit = 0x03;

TEST(TrustedFileSecurityTest, OnlyAdministratorsAndSystemMayOwnOrWrite) {
  // The baseline list gives full control to SYSTEM and Administrators alone and must be accepted.
  // Every case built with plus differs from it by exactly one entry.
  const std::vector<FileAce> ours = {{kSystem, true, 0, kFullControl}, {kAdministrators, true, 0, kFullControl}};
  // plus copies ours and appends one entry, so each case isolates the effect of that single entry.
  const auto plus = [&](FileAce ace) {
    std::vector<FileAce> aces = ours;
    aces.push_back(std::move(ace));
    return std::optional<std::vector<FileAce>>(aces);
  };
  struct Case {
    const char* name;
    std::string owner;
    std::optional<std::vector<FileAce>> dacl;
    // The refusal only has to appear as a substring of the error text, so the cases pin the key
    // part of the message and not its whole wording.
    std::string refusal;  // empty: trusted
  };
  const Case cases[] = {
      {"ours, owned by Administrators", kAdministrators, ours, ""},
      {"ours, owned by SYSTEM", kSystem, ours, ""},
      {"inherited from the folder", kAdministrators,
       std::vector<FileAce>{{kSystem, true, 0x10, kFullControl}, {kAdministrators, true, 0x10, kFullControl}}, ""},
      {"an empty list lets no one in", kAdministrators, std::vector<FileAce>{}, ""},
      {"users may read", kAdministrators, plus({kUsers, true, 0, kReadExecute}), ""},
      {"everyone is denied", kAdministrators, plus({kEveryone, false, 0, kFullControl}), ""},
      {"an entry only for children", kAdministrators,
       plus({kEveryone, true, kInheritOnly | kObjectAndContainerInherit, kFullControl}), ""},
      {"owned by a user", kSomeUser, ours, "owned by " + std::string(kSomeUser)},
      {"owned by Users", kUsers, ours, "owned by S-1-5-32-545"},
      {"no list at all", kAdministrators, std::nullopt, "no access list"},
      {"users may write the data", kAdministrators, plus({kUsers, true, 0, 0x0002}), "S-1-5-32-545 may write it"},
      {"users may append", kAdministrators, plus({kUsers, true, 0, 0x0004}), "S-1-5-32-545 may write it"},
      {"everyone has full control", kAdministrators, plus({kEveryone, true, 0, kFullControl}), "S-1-1-0 may write it"},
      {"everyone has GENERIC_ALL", kAdministrators, plus({kEveryone, true, 0, 0x10000000}), "S-1-1-0"},
      {"everyone has GENERIC_WRITE", kAdministrators, plus({kEveryone, true, 0, 0x40000000}), "S-1-1-0"},
      {"a user may delete it", kAdministrators, plus({kSomeUser, true, 0, 0x00010000}), kSomeUser},
      {"a user may change its list", kAdministrators, plus({kSomeUser, true, 0, 0x00040000}), kSomeUser},
      {"a user may take it", kAdministrators, plus({kSomeUser, true, 0, 0x00080000}), kSomeUser},
      {"a user may change its attributes", kAdministrators, plus({kSomeUser, true, 0, 0x0100}), kSomeUser},
      {"the creator owner, in effect", kAdministrators, plus({"S-1-3-0", true, 0, kFullControl}), "S-1-3-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner is checked before the list, so a case with a foreign owner and the baseline list
    // fails on "owned by".
    const Status st = TrustedFileSecurity(c.owner, c.dacl);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // ASSERT stops the case here, so error() is never read on a success.
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().text(), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace tavro::hoststate
