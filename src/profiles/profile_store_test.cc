/*
 * Tests the profile store against real files in a fresh temporary folder for each test, comparing
 * profiles.json byte for byte to show what each call wrote or left alone. Stores come from Open,
 * whose replace_file can be made to fail to stand for a crash between writing profiles.json.tmp
 * and renaming it. A second store loaded from the same folder shows what the next run would see.
 * The ProfileFile tests check decoding and encoding against a golden file without a store. The
 * last tests cover the default folder, profileLabel and newID.
 */
#include "profiles/profile_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/test_os.h"
#include "crypto/keys.h"
#include "profiles/private_file.h"
#include "profiles/profile_file.h"
#include "wording/friendly_error.h"

namespace tavro::profiles {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the bytes exactly as stored, which the byte-for-byte comparisons below depend
// on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created first because dir_ does not exist when a test starts. The temporary
// ofstream is closed at the end of the statement, so the data is on disk before any store reads
// it.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}


// Builds a bundle that validation accepts, as the successful upserts show. Only the server, client
// public key, name and private key vary, since matching and labels depend on these.
clientcfg::Bundle MakeBundle(std::string server, std::string client_pub, std::string name = "",
                             std::string priv = "cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4=") {
  clientcfg::Bundle b;
  b.Version = 1;
  b.Server = std::move(server);
  b.ServerPublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4=";
  b.ClientPrivateKey = std::move(priv);
  b.ClientPublicKey = std::move(client_pub);
  b.Address = "10.7.0.2/32";
  b.Name = std::move(name);
  return b;
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  // dir_ lies two levels below the temporary root and is not created, so a test can check that not
  // even "cfg" appears.
  void SetUp() override {
    root_ = testos::MakeTempDir("store-prof");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ / "cfg" / "Tavro";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The lambda reads fail_rename_ at each save, not when the store is made, so a test can switch
  // failures on and off between calls on one store.
  std::unique_ptr<ProfileStore> Open(fs::path dir = {}) {
    ProfileStoreOptions opts;
    opts.dir = dir.empty() ? dir_ : dir;
    opts.replace_file = [this](const fs::path& from, const fs::path& to) -> Status {
      if (fail_rename_) return FailMsg("rename: simulated crash");
      return RenameOver(from, to);
    };
    return NewProfileStore(std::move(opts));
  }
  // A failed Load is recorded as a test failure, but the store is still returned. Tests that
  // expect Load to fail call Open and Load themselves.
  std::unique_ptr<ProfileStore> Loaded(fs::path dir = {}) {
    auto store = Open(std::move(dir));
    auto st = store->Load();
    EXPECT_TRUE(st) << st.error().text();
    return store;
  }
  fs::path File() const { return dir_ / "profiles.json"; }

  fs::path root_, dir_;
  bool fail_rename_ = false;
};

// Checking root_/"cfg" rather than dir_ proves that Load made no folder at all when neither file
// exists.
TEST_F(ProfileStoreTest, FirstStartWithNoFilesCreatesNothing) {
  auto store = Loaded();
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(store->Active());
  EXPECT_EQ(store->ActiveID(), "");
  EXPECT_FALSE(fs::exists(root_ / "cfg"));
}

// The takeover trims " Home " to the label "Home". The private key is readable in memory but
// absent from profiles.json, so it was sealed on the takeover save. client.json itself stays as it
// was.
TEST_F(ProfileStoreTest, LegacyFileIsTakenOverOnce) {
  const std::string legacy = R"({"v":1,"server":"vpn.example:443","server_public_key":"spk",
    "client_private_key":"Y2bwWW07IBFqeGOiuGT=","address":"10.7.0.2/32","name":" Home "})";
  WriteFile(dir_ / "client.json", legacy);
  auto store = Loaded();
  ASSERT_EQ(store->List().size(), 1u);
  const Profile first = store->List()[0];
  EXPECT_EQ(store->ActiveID(), first.ID);
  EXPECT_EQ(first.Label, "Home");
  EXPECT_EQ(first.Bundle.ClientPrivateKey, "Y2bwWW07IBFqeGOiuGT=");
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  const std::string written = ReadFile(File());
  EXPECT_THAT(written, HasSubstr("\"version\": 1,"));
  EXPECT_THAT(written, Not(HasSubstr("Y2bwWW07IBFqeGOiuGT=")));
  EXPECT_EQ(ReadFile(dir_ / "client.json"), legacy);
  EXPECT_TRUE(testos::HasMode(File(), 0600));

  // From now on only profiles.json counts, whatever client.json says.
  WriteFile(dir_ / "client.json", "not json");
  // client.json is now undecodable, yet Load succeeds because profiles.json exists and is read
  // instead. Its unchanged bytes show that loading does not save.
  auto again = Loaded();
  ASSERT_EQ(again->List().size(), 1u);
  EXPECT_EQ(again->List()[0].ID, first.ID);
  EXPECT_EQ(again->List()[0].Bundle, first.Bundle);
  EXPECT_EQ(ReadFile(File()), written) << "loading alone never rewrites the file";
}

// The reader's own error is returned. Because no profiles.json is written, profiles.json still
// does not exist for the next Load.
TEST_F(ProfileStoreTest, BadLegacyFileGivesReaderErrorAndWritesNothing) {
  WriteFile(dir_ / "client.json", R"({"server":"vpn.example"})");
  auto store = Open();
  auto st = store->Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json credentials missing required fields");
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(fs::exists(File()));
}

// Matching needs the server and the client public key to be exactly equal. Each of the next three
// upserts differs in one of them (VPN.example only by case), so each appends, giving four
// profiles. With make_active on by default the newest profile is active, so a is no longer active.
TEST_F(ProfileStoreTest, UpsertUpdatesMatchingServerAndClientKeyElseAppends) {
  auto store = Loaded();
  auto a = store->UpsertBundle(MakeBundle("vpn.example", "pubA", "A"));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("other.example", "pubA")));  // same key, other server
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("vpn.example", "pubB")));    // same server, other key
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("VPN.example", "pubA")));    // case matters
  ASSERT_EQ(store->List().size(), 4u);
  EXPECT_NE(store->ActiveID(), a->ID);

  // Re-importing a's server and key replaces a's bundle in place. The ID, position and CreatedAt
  // are kept. The label follows the new name because a was never renamed, and a becomes active
  // again.
  auto updated = store->UpsertBundle(MakeBundle("vpn.example", "pubA", "Renamed"));
  ASSERT_TRUE(updated);
  const auto list = store->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID, a->ID) << "an updated profile keeps its place";
  EXPECT_EQ(list[0].CreatedAt, a->CreatedAt);
  EXPECT_EQ(list[0].Label, "Renamed");
  EXPECT_EQ(list[0].Bundle.Name, "Renamed");
  // UpdatedAt is compared as seconds, then nanos; equality is allowed because both saves may read
  // the same clock value.
  EXPECT_TRUE(a->UpdatedAt.seconds < list[0].UpdatedAt.seconds ||
              (a->UpdatedAt.seconds == list[0].UpdatedAt.seconds && a->UpdatedAt.nanos <= list[0].UpdatedAt.nanos));
  EXPECT_EQ(store->ActiveID(), a->ID);
  EXPECT_EQ(store->Active()->ID, a->ID);

  // An invalid bundle changes nothing, not even the file.
  const std::string before = ReadFile(File());
  // A validation failure must leave the list and the file exactly as they were.
  auto bad = MakeBundle("vpn.example", "pubC");
  bad.Address.clear();
  auto rejected = store->UpsertBundle(bad);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "address is required");
  EXPECT_EQ(store->List().size(), 4u);
  EXPECT_EQ(ReadFile(File()), before);

  // A new store reads back exactly what is in memory.
  auto reread = Loaded();
  // The new store must read the same IDs, bundles, UpdatedAt values and active ID that the first
  // store holds in memory.
  ASSERT_EQ(reread->List().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reread->List()[i].ID, store->List()[i].ID);
    EXPECT_EQ(reread->List()[i].Bundle, store->List()[i].Bundle);
    EXPECT_EQ(reread->List()[i].UpdatedAt, store->List()[i].UpdatedAt);
  }
  EXPECT_EQ(reread->ActiveID(), a->ID);
}

// A name the user gave survives re-imports of the same credentials; one made
// from the bundle follows the bundle.
TEST_F(ProfileStoreTest, RenamedLabelSurvivesReimportOthersFollowTheBundle) {
  // Both profiles share the key "k" but differ in server, so they are two profiles.
  auto store = Loaded();
  auto a = store->UpsertBundle(MakeBundle("a.example", "k", "Office"));
  auto b = store->UpsertBundle(MakeBundle("b.example", "k", "Home"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store->Rename(a->ID, "  Мой сервер\n1 "));

  // a's label "Мой сервер 1" differs from "Office", the profileLabel of its old bundle, so it is
  // kept. b's label "Home" equals its old bundle's label, so b takes "Home 2".
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("a.example", "k", "Office 2")));
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("b.example", "k", "Home 2")));
  // Loaded() reads from disk, so the checks cover what was saved.
  auto list = Loaded()->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Label, "Мой сервер 1") << "trimmed, the line break a space; kept over the link's name";
  EXPECT_EQ(list[0].Bundle.Name, "Office 2");
  EXPECT_EQ(list[1].Label, "Home 2");

  // Renamed back to what the bundle gives, it follows the bundle again.
  ASSERT_TRUE(store->Rename(a->ID, "Office 2"));
  // After the rename a's label "Office 2" equals the profileLabel of its current bundle, so this
  // import counts it as not renamed and sets "Office 3".
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("a.example", "k", "Office 3")));
  EXPECT_EQ(store->List()[0].Label, "Office 3");

  const std::string before = ReadFile(File());
  // White space alone trims to empty. kMaxLabelBytes + 1 bytes is one byte too many. The third ID
  // is well formed but not in the store.
  const struct {
    std::string id, label, want;
  } refused[] = {
      {a->ID, " \t ", kEmptyLabel},
      {a->ID, std::string(kMaxLabelBytes + 1, 'x'), kLabelTooLong},
      {"0123456789abcdef", "x", kProfileNotFound},
  };
  for (const auto& c : refused) {
    auto st = store->Rename(c.id, c.label);
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // None of the refusals may write the file.
  EXPECT_EQ(ReadFile(File()), before);
  // A label of exactly kMaxLabelBytes is accepted, so the limit is inclusive.
  EXPECT_TRUE(store->Rename(a->ID, std::string(kMaxLabelBytes, 'x')));
}

TEST_F(ProfileStoreTest, DeleteActiveThenLastAndUnknownIDsTouchNothing) {
  auto store = Loaded();
  const auto a = store->UpsertBundle(MakeBundle("a.example", "k"));
  const auto b = store->UpsertBundle(MakeBundle("b.example", "k"));
  const auto c = store->UpsertBundle(MakeBundle("c.example", "k"));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(store->SetActive(b->ID));
  EXPECT_EQ(store->Active()->ID, b->ID);

  const std::string before = ReadFile(File());
  // "" is refused by SetActive even though an ActiveID of "" means that none is active. All three
  // calls leave the file and the active ID as they were.
  for (auto st : {store->SetActive("0123456789abcdef"), store->Delete("0123456789abcdef"), store->SetActive("")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "профиль не найден");
  }
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(store->ActiveID(), b->ID);

  // Store order is then a, c, so deleting the active b makes a active.
  ASSERT_TRUE(store->Delete(b->ID));
  EXPECT_EQ(store->ActiveID(), a->ID) << "the first remaining profile becomes active";
  ASSERT_TRUE(store->Delete(c->ID));
  EXPECT_EQ(store->ActiveID(), a->ID) << "deleting another profile keeps the active one";
  // Deleting the last profile leaves an empty active ID. The exact bytes show two-space
  // indentation and no trailing newline.
  ASSERT_TRUE(store->Delete(a->ID));
  EXPECT_EQ(store->ActiveID(), "");
  EXPECT_FALSE(store->Active());
  EXPECT_EQ(ReadFile(File()), "{\n  \"version\": 1,\n  \"active_id\": \"\",\n  \"profiles\": []\n}");
}

// STORE_TESTDATA is a macro naming the folder that holds the test data.
const fs::path kGolden = fs::path(STORE_TESTDATA) / "profiles_golden.json";

// Decoding must keep escaped text, fractional seconds, lists, booleans and names holding a quote,
// a backslash, U+2028 and a tab. Encoding a ProfileFile built from those values must then give the
// golden bytes exactly.
TEST(ProfileFileTest, WritesTheGoldenBytes) {
  auto decoded = DecodeProfileFile(ReadFile(kGolden));
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->profiles.size(), 2u);
  const Profile& first = decoded->profiles[0];
  EXPECT_EQ(first.Label, "Дом <тест> & co");
  EXPECT_EQ(first.UpdatedAt, (Timestamp{1797406434, 123400000}));
  EXPECT_EQ(first.Bundle.DNS, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_TRUE(first.Bundle.TLSInsecure);
  EXPECT_EQ(decoded->profiles[1].Bundle.Name, "Q \"x\"\\\u2028\tz");

  // The same document built from values, not read back, gives the same bytes.
  ProfileFile built{"9f2c4e7a1b3d5f60", {first, decoded->profiles[1]}};
  auto encoded = EncodeProfileFile(built);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, ReadFile(kGolden));
}

TEST(ProfileFileTest, StringsAreEscapedForHTMLAndKeptValidUTF8) {
  nlohmann::ordered_json doc = {{"k", "<a href='x'>&amp;</a> \x01\x1f\x7f \xff\xe2\x82 \u2029 \b\f"}};
  std::string out;
  WriteIndentedJSON(doc, out);
  EXPECT_EQ(out,
            "{\n  \"k\": \"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e \\u0001\\u001f\x7f "
            "\\ufffd\\ufffd\\ufffd \\u2029 \\b\\f\"\n}");
}

// Key names are matched regardless of case and unknown keys are ignored. Of "SERVER" and "server"
// the later one wins. Version 7 is accepted, and a profile whose bundle is null still loads.
TEST_F(ProfileStoreTest, ReadingIsLenientAndTheNextSaveWritesTheCanonicalForm) {
  const std::string lenient = R"({"VERSION": 7, "Active_ID": "", "future": {"x": [1]},
    "PROFILES": [
      {"ID": "1111", "Label": "one", "extra": null, "Created_At": "2026-12-16T10:33:54+03:00",
       "Bundle": {"SERVER": "a", "server": "s", "Client_Private_Key": "clear-key", "V": 2, "unknown": 1}},
      {"id": "2222", "bundle": null}]})";
  WriteFile(File(), lenient);
  auto store = Loaded();
  ASSERT_EQ(store->List().size(), 2u);
  // An empty active_id is read as the first profile's ID.
  EXPECT_EQ(store->ActiveID(), "1111") << "an empty active ID means the first profile";
  const Profile one = store->List()[0];
  EXPECT_EQ(one.Bundle.Server, "s") << "the last of equal keys wins";
  EXPECT_EQ(one.Bundle.Version, 2);
  EXPECT_EQ(one.Bundle.ClientPrivateKey, "clear-key");
  EXPECT_EQ(one.CreatedAt, (Timestamp{1797406434, 0}));
  EXPECT_EQ(store->List()[1].UpdatedAt, Timestamp{});
  // Loading writes nothing, even though the file is not in canonical form.
  EXPECT_EQ(ReadFile(File()), lenient) << "loading writes nothing";

  // The first save writes canonical form: the clear key is sealed, offset times are written in UTC
  // with Z, a zero timestamp gets its fixed text and unknown keys are dropped. The key still loads
  // back in clear.
  ASSERT_TRUE(store->SetActive("2222"));
  const std::string saved = ReadFile(File());
  EXPECT_THAT(saved, Not(HasSubstr("clear-key"))) << "a key found in clear is sealed by the next save";
  EXPECT_THAT(saved, HasSubstr(R"("created_at": "2026-12-16T07:33:54Z")"));
  EXPECT_THAT(saved, HasSubstr(R"("updated_at": "0001-01-01T00:00:00Z")"));
  EXPECT_THAT(saved, Not(HasSubstr("future")));
  EXPECT_EQ(Loaded()->List()[0].Bundle.ClientPrivateKey, "clear-key");

  // An active ID that names no profile is kept as it is; Active falls back.
  WriteFile(File(), R"({"active_id": "gone", "profiles": [{"id": "1111"}, {"id": "2222"}]})");
  // An active ID that names no profile is kept verbatim, and Active falls back to the first
  // profile.
  auto stale = Loaded();
  EXPECT_EQ(stale->ActiveID(), "gone");
  EXPECT_EQ(stale->Active()->ID, "1111");
}

// Each text fails to decode: empty or cut-off JSON, wrong types, a fractional version, a bad time,
// a string where a list belongs, a numeric id and trailing text. Copies set aside here pile up and
// are removed at 515.
TEST_F(ProfileStoreTest, UndecodableFileIsReportedAndSetAsideNotOverwritten) {
  const char* broken[] = {
      "", "{", "[1]", R"({"version": "1"})", R"({"version": 1.5})", R"({"profiles": {}})",
      R"({"profiles": [{"created_at": "yesterday"}]})", R"({"profiles": [{"bundle": {"dns": "1.1.1.1"}}]})",
      R"({"profiles": [{"id": 5}]})", R"({"active_id": "x"} trailing)",
  };
  for (const char* text : broken) {
    WriteFile(File(), text);
    auto store = Open();
    EXPECT_FALSE(store->Load()) << text;
    EXPECT_TRUE(store->List().empty()) << text;
  }

  // "null" counts as an empty store, not as an error.
  WriteFile(File(), "null");
  EXPECT_TRUE(Loaded()->List().empty());

  const std::string damaged = R"({"version": 1, "active_id": "", "profiles": [{"id": 7}]})";
  // Set-aside copies are found by their name prefix, since the rest of the name is a number of
  // seconds.
  const auto aside_files = [&] {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("profiles.json.broken-")) aside.push_back(entry.path());
    }
    return aside;
  };
  for (const fs::path& old : aside_files()) fs::remove(old);
  WriteFile(File(), damaged);
  auto store = Open();
  // A replacement that does not land leaves the damaged file where it was;
  // its copy is made all the same, once.
  fail_rename_ = true;
  // The copy is made, but the rename fails, so the damaged file stays. Load still returns the
  // decode error.
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(ReadFile(File()), damaged);
  ASSERT_EQ(aside_files().size(), 1u);
  // SetAside names the one copy, which holds the damaged bytes.
  EXPECT_EQ(store->SetAside(), aside_files()[0]);
  EXPECT_EQ(ReadFile(aside_files()[0]), damaged);
  // While renames fail, a save fails too and the damaged file stays where it was.
  EXPECT_FALSE(store->UpsertBundle(MakeBundle("vpn.example", "k")));
  EXPECT_EQ(ReadFile(File()), damaged);
  fail_rename_ = false;
  // Once renames work, the next save replaces the file. No second copy is made because one already
  // exists.
  ASSERT_TRUE(store->UpsertBundle(MakeBundle("vpn.example", "k")));
  ASSERT_EQ(aside_files().size(), 1u);
  EXPECT_EQ(Loaded()->List().size(), 1u);

  // Otherwise the damaged file is replaced with an empty store while
  // loading, so the next start is a clean one.
  for (const fs::path& old : aside_files()) fs::remove(old);
  WriteFile(File(), damaged);
  // With renames working, the failed Load replaces the file with an empty store at once, so the
  // store loaded at 545 starts clean and SetAside is empty.
  auto replaced = Open();
  ASSERT_FALSE(replaced->Load());
  ASSERT_EQ(aside_files().size(), 1u);
  EXPECT_EQ(ReadFile(aside_files()[0]), damaged);
  EXPECT_EQ(replaced->SetAside(), aside_files()[0]);
  EXPECT_EQ(DamagedStoreText(aside_files()[0]), "Файл профилей повреждён и сохранён как " +
                                                   clientcfg::PathToUTF8(aside_files()[0]) +
                                                   "; профили нужно импортировать заново.");
  auto next = Loaded();
  EXPECT_TRUE(next->List().empty());
  EXPECT_FALSE(next->SetAside());
}

// A folder that appears where the file goes after the start: each save
// says it was not saved, naming the file, with the system's reason beneath,
// and takes its temporary file (with the sealed key) away.
TEST_F(ProfileStoreTest, SaveOverAFolderFailsCleanly) {
  // The folder appears after a successful Load, so the store is not marked unreadable. The save
  // fails with a not-saved error whose text names the file and whose cause holds the system's
  // reason.
  auto store = Loaded();
  fs::create_directories(File() / "inside");
  auto added = store->UpsertBundle(MakeBundle("vpn.example", "k", "", "U2VjcmV0LWNsaWVudC1rZXk="));
  ASSERT_FALSE(added);
  EXPECT_TRUE(IsNotSaved(added.error())) << added.error().text();
  EXPECT_THAT(added.error().text(), HasSubstr(clientcfg::PathToUTF8(File())));
  EXPECT_NE(added.error().Cause().text(), "");
  EXPECT_FALSE(fs::exists(dir_ / "profiles.json.tmp"));
  // The failed upsert stays in memory, and later saves fail the same way without leaving a
  // temporary file.
  const std::string id = store->List().at(0).ID;
  EXPECT_TRUE(IsNotSaved(store->SetActive(id).error()));
  EXPECT_TRUE(IsNotSaved(store->Delete(id).error()));
  EXPECT_FALSE(fs::exists(dir_ / "profiles.json.tmp"));
}

// A file that cannot be read cannot be copied aside either, so no save
// replaces it: each one says so, naming the file, and the changes stay in
// memory. A folder in its place stands for the file here; store_win_test.cc
// holds a real file open.
TEST_F(ProfileStoreTest, UnreadableFileIsNeverReplaced) {
  // Reading a folder fails with an error other than "not found". A missing file would just mean an
  // empty store, but this marks the store unreadable.
  fs::create_directories(File());
  auto store = Open();
  auto loaded = store->Load();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().Is(kFileNotFound)) << loaded.error().text();

  const std::string refused = UnreadableStoreText(File());
  EXPECT_THAT(refused, HasSubstr(" " + clientcfg::PathToUTF8(File()) + " "));
  // Each save refused afterwards returns exactly UnreadableStoreText. The wording layer passes it
  // through unchanged, and the change stays in memory.
  auto added = store->UpsertBundle(MakeBundle("vpn.example", "k"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), refused);
  EXPECT_EQ(wording::FriendlyError(added.error()), refused) << "no wording row rewrites it";
  ASSERT_EQ(store->List().size(), 1u) << "the change stays in memory";
  const std::string id = store->List()[0].ID;
  EXPECT_EQ(store->SetActive(id).error().text(), refused);
  EXPECT_EQ(store->Delete(id).error().text(), refused);

  // The listing must hold only profiles.json: no temporary file and no set-aside copy.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"profiles.json"}) << "no temporary file, no copy";
  EXPECT_TRUE(fs::is_directory(File()));
}

// The saved key carries the platform's scheme prefix. The folder is 0700 and the file 0600, and
// off Windows the key file profiles.key is 0600 too.
TEST_F(ProfileStoreTest, PrivateKeyIsSealedAtRestAndOpensInTheNextRun) {
  auto store = Loaded();
  const auto bundle = MakeBundle("vpn.example", "pub", "Home", "U2VjcmV0LWNsaWVudC1rZXk=");
  ASSERT_TRUE(store->UpsertBundle(bundle));
  const std::string saved = ReadFile(File());
  EXPECT_THAT(saved, Not(HasSubstr("U2VjcmV0LWNsaWVudC1rZXk=")));
  const std::string_view scheme = testos::kWindows ? kDPAPIScheme : kLinuxKeyFileScheme;
  EXPECT_THAT(saved, HasSubstr(R"("client_private_key": ")" + std::string(scheme) + ":"));
  EXPECT_TRUE(testos::HasMode(dir_, 0700));
  EXPECT_TRUE(testos::HasMode(File(), 0600));
  if (!testos::kWindows) {
    EXPECT_TRUE(testos::HasMode(dir_ / "profiles.key", 0600));
  }

  // Unchanged profiles keep their sealed bytes from save to save.
  ASSERT_TRUE(store->SetActive(store->ActiveID()));
  EXPECT_EQ(ReadFile(File()), saved);

  // value_or turns a failed ConnectBundle into an empty bundle, so a failure shows up as a
  // mismatch.
  auto next = Loaded();
  ASSERT_EQ(next->List().size(), 1u);
  EXPECT_FALSE(next->List()[0].key_error);
  EXPECT_EQ(next->Active()->ConnectBundle().value_or(clientcfg::Bundle{}), bundle);
}

// A tavro:// link carries no client public key: the key its private key
// gives decides, so two links for one server with different keys are two
// profiles, and the same key as a JSON bundle (which carries the public key)
// updates the link's profile. The stored bundle keeps its form.
TEST_F(ProfileStoreTest, LinksWithoutAPublicKeyMatchOnTheKeyTheirPrivateKeyGives) {
  auto store = Loaded();
  // Real key pairs are used so that each link's private key gives a real public key. priv encodes
  // a private key in standard base64.
  const crypto::KeyPair k1 = *crypto::GenerateKeyPair(), k2 = *crypto::GenerateKeyPair();
  auto priv = [](const crypto::KeyPair& k) { return base64::Encode(base64::kStd, k.Private); };
  // These links carry no client public key, so the key each private key gives decides: k1 and k2
  // make two profiles on one server.
  auto one = store->UpsertBundle(MakeBundle("vpn.example:443", "", "one", priv(k1)));
  auto two = store->UpsertBundle(MakeBundle("vpn.example:443", "", "two", priv(k2)));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->ID, two->ID);
  ASSERT_EQ(store->List().size(), 2u);
  EXPECT_EQ(store->List()[0].Bundle.ClientPrivateKey, priv(k1));

  // The same server with k1's public key spelled out matches profile one rather than appending.
  auto again = store->UpsertBundle(
      MakeBundle("vpn.example:443", base64::Encode(base64::kStd, k1.Public), "one again", priv(k1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, one->ID);
  EXPECT_EQ(store->List().size(), 2u);
  // And back: a link for a key stored with its public key finds it too.
  auto link = store->UpsertBundle(MakeBundle("vpn.example:443", "", "one by link", priv(k1)));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ID, one->ID);
  EXPECT_EQ(store->List()[0].Bundle.ClientPublicKey, "");
  EXPECT_EQ(Loaded()->List().size(), 2u);
}

TEST_F(ProfileStoreTest, KeyThatDoesNotOpenIsKeptVerbatimUntilReimported) {
  // The golden file's keys were sealed elsewhere: one by a Linux key file that
  // is not here, one by Windows.
  WriteFile(File(), ReadFile(kGolden));
  auto store = Loaded();
  ASSERT_EQ(store->List().size(), 2u);
  for (const Profile& p : store->List()) {
    EXPECT_TRUE(p.key_error) << p.ID;
    EXPECT_EQ(p.Bundle.ClientPrivateKey, "");
    auto connect = p.ConnectBundle();
    ASSERT_FALSE(connect);
    // ConnectBundle asks the user to import again, and friendlyMessage leaves that text as it is.
    EXPECT_EQ(connect.error().text(),
              "Не удалось расшифровать ключ профиля для этого пользователя. Импортируйте конфиг заново.");
    EXPECT_EQ(wording::friendlyMessage(connect.error().text()), connect.error().text());
  }

  // Saves of other changes write both sealed texts back untouched.
  auto other = store->UpsertBundle(MakeBundle("new.example", "k"));
  ASSERT_TRUE(other);
  EXPECT_THAT(ReadFile(File()), HasSubstr("dpapi:v1:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA"));
  // After the extra profile is deleted and the golden file's active profile restored, the file
  // equals the golden bytes exactly.
  ASSERT_TRUE(store->Delete(other->ID));
  ASSERT_TRUE(store->SetActive("9f2c4e7a1b3d5f60"));
  EXPECT_EQ(ReadFile(File()), ReadFile(kGolden));

  // Importing the same credentials again cures the profile.
  auto fresh = MakeBundle("backup.example", "", "Backup", "bmV3LWtleQ==");
  fresh.Address = "10.8.0.5/24";
  // The import lands on the golden profile 9f2c4e7a1b3d5f60, replaces its bundle and clears
  // key_error. The old sealed text leaves the file, and the new key unseals on the next load.
  auto cured = store->UpsertBundle(fresh);
  ASSERT_TRUE(cured);
  EXPECT_EQ(cured->ID, "9f2c4e7a1b3d5f60");
  EXPECT_FALSE(cured->key_error);
  EXPECT_THAT(ReadFile(File()), Not(HasSubstr("dpapi:v1:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA")));
  EXPECT_EQ(Loaded()->List()[1].ConnectBundle().value_or(clientcfg::Bundle{}).ClientPrivateKey, "bmV3LWtleQ==");
}

TEST_F(ProfileStoreTest, FailedSaveNeverBreaksTheFile) {
  auto store = Loaded();
  auto a = store->UpsertBundle(MakeBundle("a.example", "k"));
  ASSERT_TRUE(a);
  const std::string before = ReadFile(File());

  // A rename that fails after the temporary file is written stands for a crash mid-save.
  fail_rename_ = true;
  auto b = store->UpsertBundle(MakeBundle("b.example", "k"));
  ASSERT_FALSE(b);
  // The user's line names the file, and the failure itself is its cause.
  EXPECT_EQ(b.error().text(),
            "Профили не сохранены: не удалось записать файл " + clientcfg::PathToUTF8(File()) + ".");
  EXPECT_EQ(b.error().Cause().text(), "rename: simulated crash");
  EXPECT_TRUE(IsNotSaved(b.error()));
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_FALSE(fs::exists(dir_ / "profiles.json.tmp")) << "the sealed keys do not stay behind";
  EXPECT_EQ(store->List().size(), 2u) << "the change stays in memory";
  // On disk only a remains, so a failed save never leaves a partial file.
  auto after_crash = Loaded();
  ASSERT_EQ(after_crash->List().size(), 1u);
  EXPECT_EQ(after_crash->List()[0].ID, a->ID);

  // A temporary file left behind, even one with loose permissions, does not
  // get in the way of the next save nor lend it its mode.
  fail_rename_ = false;
  // A stale temporary file with mode 0666 neither blocks the next save nor passes its mode on: the
  // saved file is still 0600.
  WriteFile(dir_ / "profiles.json.tmp", "garbage");
  fs::permissions(dir_ / "profiles.json.tmp", fs::perms(0666));
  ASSERT_TRUE(store->SetActive(a->ID));
  EXPECT_TRUE(testos::HasMode(File(), 0600));
  EXPECT_FALSE(fs::exists(dir_ / "profiles.json.tmp"));
  EXPECT_EQ(Loaded()->List().size(), 2u);
}

// Four threads each add eight profiles with distinct servers, so all 32 are appended. SetActive's
// result is ignored.
TEST_F(ProfileStoreTest, ConcurrentCallersSeeWholeOperations) {
  auto store = Loaded();
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = store->UpsertBundle(MakeBundle("s" + std::to_string(t) + "-" + std::to_string(i), "k"));
        ASSERT_TRUE(p);
        (void)store->SetActive(p->ID);
        // Every method holds the store's mutex for its whole run, so other threads never see a
        // half-done change.
        EXPECT_FALSE(store->List().empty());
        EXPECT_TRUE(store->Active());
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto list = store->List();
  ASSERT_EQ(list.size(), size_t{kThreads * kEach});
  // After the threads finish, the file matches memory in order, bundles and active ID.
  auto reread = Loaded();
  ASSERT_EQ(reread->List().size(), list.size());
  EXPECT_EQ(reread->ActiveID(), store->ActiveID());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(reread->List()[i].Bundle, list[i].Bundle);
}

TEST_F(ProfileStoreTest, DefaultFolderFollowsTheConfigurationDirectory) {
  // Changing the environment is safe here: no other thread of this test runs.
  const std::string var = testos::kWindows ? "AppData" : "XDG_CONFIG_HOME";
  const auto saved = testos::GetEnv(var);
  testos::SetEnv(var, (root_ / "cfg").string());
  EXPECT_EQ(DefaultProfileDir(), root_ / "cfg" / "Tavro");
  EXPECT_EQ(NewProfileStore()->path(), root_ / "cfg" / "Tavro" / "profiles.json");
  if (!testos::kWindows) {
    // A relative XDG_CONFIG_HOME is ignored. When HOME is absolute the folder is HOME/.config with
    // the app's folder inside.
    testos::SetEnv(var, "relative");
    if (const auto home = testos::GetEnv("HOME"); home && home->starts_with('/')) {
      EXPECT_EQ(DefaultProfileDir(), fs::path(*home) / ".config" / "Tavro");
    }
  }
  // Restores the variable, or removes it when it was not set before.
  if (saved) {
    testos::SetEnv(var, *saved);
  } else {
    testos::UnsetEnv(var);
  }
}

// Tabs, line breaks, U+00A0 and U+3000 count as white space in the name. A name of white space
// alone falls back to the server, which is not trimmed, and with both empty the label is
// "Профиль".
TEST(ProfileLabelTest, NameTrimmedElseServerElseDefault) {
  struct Case {
    std::string name, server, want;
  } cases[] = {
      {"  Office\t\n", "vpn.example", "Office"},
      {"   ", "vpn.example:8443", "vpn.example:8443"},
      {"", " spaced ", " spaced "},
      {"\u00a0Дом\u3000", "", "Дом"},
      {"", "", "Профиль"},
  };
  for (const auto& c : cases) {
    clientcfg::Bundle b;
    b.Name = c.name;
    b.Server = c.server;
    EXPECT_EQ(profileLabel(b), c.want) << c.name << "|" << c.server;
  }
}

// Two calls must give different IDs; with 8 random bytes each, a clash is negligible.
TEST(NewIDTest, SixteenLowercaseHexDigits) {
  auto a = newID(), b = newID();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavro::profiles
