#include "clientcfg/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/base64.h"
#include "base/test_os.h"
#include "clientcfg/bundle_json.h"

namespace tavro::clientcfg {
namespace {

// A bundle with every field set; its JSON holds "?" and ">" so that its
// base64 forms contain "/" or "+" (standard) and "_" or "-" (URL-safe).
Bundle FullBundle() {
  Bundle b;
  b.Version = 1;
  b.Server = "vpn.example.com:8443";
  b.ServerPublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  b.ClientPrivateKey = "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=";
  b.ClientPublicKey = "Y2xpZW50LXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  b.Address = "10.7.0.2/32";
  b.DNS = {"1.1.1.1", "8.8.8.8"};
  b.Name = "Home ?\?\?>>>";
  b.TLSInsecure = true;
  return b;
}

const std::string kFullJSON = BundleToJSON(FullBundle());

std::string ErrorText(const Result<Bundle>& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(BundleJSONTest, WritesKeysInOrderAndOmitsEmptyTail) {
  EXPECT_EQ(kFullJSON,
            R"({"v":1,"server":"vpn.example.com:8443","server_public_key":"c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",)"
            R"("client_private_key":"Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=",)"
            R"("client_public_key":"Y2xpZW50LXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=","address":"10.7.0.2/32",)"
            R"("dns":["1.1.1.1","8.8.8.8"],"name":"Home ???>>>","tls_insecure":true})");
  Bundle minimal;
  minimal.Server = "s";
  EXPECT_EQ(BundleToJSON(minimal),
            R"({"v":0,"server":"s","server_public_key":"","client_private_key":"","client_public_key":"","address":""})");
  EXPECT_EQ(BundleToJSONValue(minimal).dump(), BundleToJSON(minimal));
}

TEST(BundleJSONTest, RoundTripsAndSurvivesBytesThatAreNotUTF8) {
  auto back = ParseJSON(kFullJSON);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, FullBundle());
  auto nested = BundleFromJSONValue(BundleToJSONValue(FullBundle()));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, FullBundle());

  Bundle odd = FullBundle();
  odd.Name = "bad \xff\xfe name";  // a link can carry any byte through %XX
  auto written = ParseJSON(BundleToJSON(odd));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Name, "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(ParseJSONTest, ReadsFieldsTypesAndRequiredKeys) {
  const std::string head = R"({"server":"s","server_public_key":"k","client_private_key":"p")";
  struct Case {
    std::string doc;
    std::string error;  // "" for success, else a prefix of the error text
  };
  const Case cases[] = {
      {head + "}", ""},
      {head + R"(,"v":2,"unknown":{"x":[1,2]},"dns":null})", ""},
      {head + R"(,"v":"1"})", "json: "},
      {head + R"(,"v":1.5})", "json: "},
      {head + R"(,"v":18446744073709551615})", "json: "},
      {head + R"(,"dns":"1.1.1.1"})", "json: "},
      {head + R"(,"dns":["1.1.1.1",2]})", "json: "},
      {head + R"(,"tls_insecure":"true"})", "json: "},
      {head + R"(,"tls_insecure":1})", "json: "},
      {R"({"server":5,"server_public_key":"k","client_private_key":"p"})", "json: "},
      {head + "}{}", "json: parse error at line 1, column "},
      {head + "} x", "json: parse error at line 1, column "},
      {head, "json: parse error at line 1, column "},
      {"[1,2]", "json: "},
      {"{}", "json credentials missing required fields"},
      {R"({"server":"s","server_public_key":"k","client_private_key":""})", "json credentials missing required fields"},
      {R"({"server":"s","server_public_key":"k","client_private_key_x":"p"})", "json credentials missing required fields"},
  };
  for (const Case& c : cases) {
    auto r = ParseJSON(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.doc << " -> " << ErrorText(r);
    } else {
      EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << c.doc << " -> " << ErrorText(r);
    }
  }
  // Reader errors must not echo the document: it holds the private key.
  const std::string secret = "c2VjcmV0LXByaXZhdGUta2V5";
  for (const std::string& doc : {R"({"client_private_key":")" + secret, R"({"client_private_key":")" + secret + "\x01\"}",
                                 R"({"client_private_key":)" + secret + "}"}) {
    auto r = ParseJSON(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("c2Vj"), std::string::npos) << r.error().text();
  }
  auto v2 = ParseJSON(head + R"(,"v":2})");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Version, 2);
  EXPECT_EQ(ParseJSON(head + "}")->Version, 0);
}

TEST(ParseTOMLTest, ReadsPrivateKeyAndWrapsReaderErrors) {
  const std::string file =
      "server = \"vpn.example.com\"\nserver_public_key = \"sk\"\nprivate_key = \"pk\"\n"
      "client_public_key = \"cpk\"\naddress = \"10.7.0.2/32\"\ndns = [\"1.1.1.1\", \"9.9.9.9\"]\n"
      "name = \"Office\"\ntls_insecure = true\nextra = 5\n[other]\nx = 1\n";
  auto b = ParseTOML(file);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Version, 0);
  EXPECT_EQ(b->Server, "vpn.example.com");
  EXPECT_EQ(b->ClientPrivateKey, "pk");
  EXPECT_EQ(b->ClientPublicKey, "cpk");
  EXPECT_EQ(b->DNS, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(b->Name, "Office");
  EXPECT_TRUE(b->TLSInsecure);

  EXPECT_EQ(ErrorText(ParseTOML("server = \"s\"\nserver_public_key = \"k\"\nclient_private_key = \"p\"\n")),
            "toml credentials missing required fields");
  for (const char* bad : {"server = ", "server = 5", "dns = \"1.1.1.1\"", "dns = [1]", "tls_insecure = \"yes\"",
                          "= x", "a = 1\na = 2"}) {
    auto r = ParseTOML(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("toml credentials: line ")) << r.error().text();
    EXPECT_FALSE(r.error().Cause().empty()) << "reader error must stay attached";
    EXPECT_EQ(r.error().text(), "toml credentials: " + r.error().Cause().text());
  }
}

TEST(ParseURITest, QueryKeysAndFormDecoding) {
  struct Case {
    std::string query;
    Bundle want;
  };
  auto with = [](auto set) {
    Bundle b;
    b.Version = 1;
    set(b);
    return b;
  };
  const Case cases[] = {
      {"server=h%3A443&skey=a+b&ckey=a%2Bb&addr=10.0.0.2/32&name=My+VPN%21",
       with([](Bundle& b) {
         b.Server = "h:443";
         b.ServerPublicKey = "a b";  // an unencoded "+" arrives as a space
         b.ClientPrivateKey = "a+b";
         b.Address = "10.0.0.2/32";
         b.Name = "My VPN!";
       })},
      {"insecure=1", with([](Bundle& b) { b.TLSInsecure = true; })},
      {"insecure=true", with([](Bundle&) {})},
      {"insecure=yes", with([](Bundle&) {})},
      {"insecure=11", with([](Bundle&) {})},
      {"insecure=", with([](Bundle&) {})},
      {"dns=1.1.1.1,%208.8.8.8", with([](Bundle& b) { b.DNS = {"1.1.1.1", " 8.8.8.8"}; })},
      {"dns=1.1.1.1,+8.8.8.8", with([](Bundle& b) { b.DNS = {"1.1.1.1", " 8.8.8.8"}; })},
      {"dns=", with([](Bundle&) {})},
      {"dns=a,,b,", with([](Bundle& b) { b.DNS = {"a", "", "b", ""}; })},
      {"server=first&server=second", with([](Bundle& b) { b.Server = "first"; })},
      {"server=a;b&server=c", with([](Bundle& b) { b.Server = "c"; })},
      {"server=%zz&server=ok", with([](Bundle& b) { b.Server = "ok"; })},
      {"server=%4&name=x", with([](Bundle& b) { b.Name = "x"; })},
      {"&&server&=v&name", with([](Bundle&) {})},
      {"server=a=b", with([](Bundle& b) { b.Server = "a=b"; })},
  };
  for (const Case& c : cases) {
    auto b = ParseURI("tavro://import/path?" + c.query + "#frag");
    ASSERT_TRUE(b) << c.query << ": " << b.error().text();
    EXPECT_EQ(*b, c.want) << c.query << " -> " << BundleToJSON(*b);
  }
}

TEST(ParseURITest, RejectsMalformedLinksAndOtherSchemes) {
  struct Case {
    std::string text;
    std::string error;  // "" for success, else a prefix of the error
  };
  const Case cases[] = {
      {"tavro://x?server=a", ""},
      {"TAVRO://x?server=a", ""},
      {"tavro:?server=a", ""},
      {"tavro:///?server=a", ""},
      {"tavro://user:pw@[fe80::1%25eth0]:443/p?server=a", ""},
      {"tavro://[::ffff:10.0.0.1]/?server=a", ""},
      {"tavro://h:/?server=a", ""},
      {"tavro://h/?name=with space", ""},
      {"https://x/?server=a", "unexpected scheme \"https\""},
      {"relative/path?server=a", "unexpected scheme \"\""},
      {"tavro://bad host/?server=a", "uri: invalid character \" \" in host"},
      {"tavro://a<b/?server=a", "uri: invalid character \"<\" in host"},
      {"tavro://[::1/?server=a", "uri: missing \"]\" in host"},
      {"tavro://[zz::1]/?server=a", "uri: invalid IPv6 address in host"},
      {"tavro://[::1]x/?server=a", "uri: invalid text"},
      {"tavro://h:12a/?server=a", "uri: invalid port \"12a\""},
      {"tavro://h:1:2/?server=a", "uri: invalid port"},
      {"tavro://h%zz/", "uri: invalid escape"},
      {"tavro://h/%zz?server=a", "uri: invalid escape \"%zz\" in path"},
      {"tavro://h/?server=a#%4", "uri: invalid escape \"%4\" in fragment"},
      {"tav ro://x", "uri: invalid scheme"},
      {"1tavro://x", "uri: invalid scheme"},
      {"://x", "uri: missing scheme"},
      {"tavro://x/?server=a\x01", "uri: invalid control character"},
      {"tavro://x/?server=a\x7f", "uri: invalid control character"},
  };
  for (const Case& c : cases) {
    auto r = ParseURI(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << ErrorText(r);
    } else {
      EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << c.text << " -> " << ErrorText(r);
    }
  }
}

// PaddedStdTokenWithoutURLChars returns a standard padded base64 form of the
// full JSON, padded with blanks inside the document until its encoding ends
// in "=" and has no "+" or "/", so that only the second decoding can take it.
std::string PaddedTokenUsableByBothAlphabets(const std::string& doc) {
  for (size_t blanks = 0; blanks < 64; ++blanks) {
    const std::string padded = "{" + std::string(blanks, ' ') + doc.substr(1);
    const std::string token = base64::Encode(base64::kStd, padded);
    if (token.back() == '=' && token.find_first_of("+/") == std::string::npos) return token;
  }
  return "";
}

TEST(ParseAutoTest, PicksTheForm) {
  const Bundle full = FullBundle();
  const std::string url_token = base64::Encode(base64::kRawURL, kFullJSON);
  const std::string std_token = base64::Encode(base64::kStd, kFullJSON);
  ASSERT_NE(url_token.find_first_of("-_"), std::string::npos);
  ASSERT_NE(std_token.find_first_of("+/"), std::string::npos);
  const std::string url_padded = base64::Encode(base64::kURL, kFullJSON + " ");
  ASSERT_NE(url_padded.find('='), std::string::npos);
  Bundle simple;
  simple.Server = "s";
  simple.ServerPublicKey = "k";
  simple.ClientPrivateKey = "p";
  const std::string simple_doc = R"({"server":"s","server_public_key":"k","client_private_key":"p","dns":["a"]})";
  const std::string simple_padded = PaddedTokenUsableByBothAlphabets(simple_doc);
  ASSERT_FALSE(simple_padded.empty());
  Bundle simple_dns = simple;
  simple_dns.DNS = {"a"};
  Bundle simple_link = simple;
  simple_link.Version = 1;
  std::string wrapped = url_token;
  wrapped.insert(20, "\r\n").insert(50, "\n");

  struct Case {
    std::string name;
    std::string text;
    std::optional<Bundle> want;
    std::string error;  // prefix of the error when want is empty
  };
  const Case cases[] = {
      {"empty", "", std::nullopt, "empty credentials"},
      {"blank", " \t\r\n \xC2\xA0\xE3\x80\x80", std::nullopt, "empty credentials"},
      {"json", kFullJSON, full, ""},
      {"json after blanks", "  \n\t" + kFullJSON + "\n", full, ""},
      {"json after BOM", "\xEF\xBB\xBF" + kFullJSON, std::nullopt, "toml credentials: "},
      {"url-safe token", url_token, full, ""},
      {"standard token", std_token, full, ""},
      {"token with line breaks", wrapped, full, ""},
      {"url-safe token keeping padding", url_padded, std::nullopt, "toml credentials: "},
      {"padded token without url chars", simple_padded, simple_dns, ""},
      {"token of something else", base64::Encode(base64::kStd, "server = 1"), std::nullopt, "toml credentials: "},
      {"link", "tavro://i?server=s&skey=k&ckey=p", simple_link, ""},
      {"link with capital scheme", "TAVRO://i?server=s&skey=k&ckey=p", std::nullopt, "toml credentials: "},
      {"link without slashes", "tavro:?server=s&skey=k&ckey=p", std::nullopt, "toml credentials: "},
      {"toml", "server = \"s\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\n", simple, ""},
      {"raw key", "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=", std::nullopt, "toml credentials: "},
  };
  for (const Case& c : cases) {
    auto r = ParseAuto(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name << " -> " << BundleToJSON(*r);
    } else {
      EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << c.name << " -> " << ErrorText(r);
    }
  }
  EXPECT_TRUE(ParseURI("TAVRO://i?server=s"));  // the link reader alone takes any letter case
}

TEST(ValidateTest, ReportsTheFirstMissingFieldInOrder) {
  Bundle b = FullBundle();
  EXPECT_TRUE(Validate(b));
  b.Address.clear();
  EXPECT_EQ(Validate(b).error().text(), "address is required");
  b.ClientPrivateKey.clear();
  EXPECT_EQ(Validate(b).error().text(), "client private key is required");
  b.ServerPublicKey.clear();
  EXPECT_EQ(Validate(b).error().text(), "server_public_key is required");
  b.Server.clear();
  EXPECT_EQ(Validate(b).error().text(), "server is required");

  // Address is not required by the JSON reader, only by Validate.
  auto no_address = ParseJSON(R"({"server":"s","server_public_key":"k","client_private_key":"p","name":"n"})");
  ASSERT_TRUE(no_address);
  EXPECT_EQ(Validate(*no_address).error().text(), "address is required");
  auto link = ParseURI("tavro://x");
  ASSERT_TRUE(link);
  EXPECT_EQ(Validate(*link).error().text(), "server is required");
}

class LoadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testos::MakeTempDir("cred-load");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadFileTest, ReadsEveryFormAndReportsReadErrors) {
  for (const std::string& data : {kFullJSON, base64::Encode(base64::kRawURL, kFullJSON) + "\n"}) {
    auto b = LoadFile(Write("creds", data));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, FullBundle());
  }
  auto toml = LoadFile(Write("creds.toml", "server = \"s\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\n"));
  ASSERT_TRUE(toml);
  EXPECT_EQ(toml->ClientPrivateKey, "p");
  EXPECT_EQ(ErrorText(LoadFile(Write("blank", "\n \n"))), "empty credentials");

  EXPECT_EQ(ErrorText(LoadFile(dir_ / "missing")), "open " + (dir_ / "missing").string() + ": No such file or directory");
  EXPECT_EQ(ErrorText(LoadFile(dir_)), "read " + dir_.string() + ": Is a directory");
  EXPECT_EQ(ErrorText(LoadFile(Write("big", std::string(kMaxCredentialFileLen + 1, ' ')))),
            "read " + (dir_ / "big").string() + ": credentials file too large");
  auto at_limit = LoadFile(Write("limit", std::string(kMaxCredentialFileLen, ' ')));
  EXPECT_EQ(ErrorText(at_limit), "empty credentials");
}

// Notepad's "UTF-8 with BOM" puts EF BB BF before the text. A file loses
// one mark; a second one, or one after a blank, is the text's own.
TEST_F(LoadFileTest, OneByteOrderMarkIsDropped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string toml = "server = \"s\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\n";
  const std::pair<std::string, std::string> cases[] = {
      {bom + kFullJSON, "vpn.example.com:8443"},
      {bom + "tavro://i?server=s&skey=k&ckey=p\r\n", "s"},
      {bom + base64::Encode(base64::kRawURL, kFullJSON), "vpn.example.com:8443"},
      {bom + toml, "s"},
      {bom + bom + kFullJSON, ""},
      {" " + bom + kFullJSON, ""},
  };
  for (const auto& [data, server] : cases) {
    auto b = LoadFile(Write("bom", data));
    if (server.empty()) {
      EXPECT_TRUE(ErrorText(b).starts_with("toml credentials: ")) << ErrorText(b);
    } else {
      ASSERT_TRUE(b) << data << ": " << b.error().text();
      EXPECT_EQ(b->Server, server);
    }
  }
  EXPECT_EQ(ErrorText(LoadFile(Write("bom-only", bom))), "empty credentials");
}

TEST_F(LoadFileTest, NameIsTakenAsUTF8) {
  const std::string name = "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.json";  // "ключ.json"
  Write(name, kFullJSON);
  auto b = LoadFile(PathFromUTF8((dir_ / name).string()));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, FullBundle());
}

TEST(TrimSpaceTest, UnicodeSpacesGoOtherBytesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\nx\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},         // en quad .. hair space
      {"\xe2\x80\x41x", "\xe2\x80\x41x"},          // broken sequence: not a space
      {"x\xe2\x80\x0b", "x\xe2\x80"},               // the vertical tab alone goes
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},          // a byte order mark stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

// Mutated and truncated forms of every credential text must come back as a
// bundle or an error, never a crash or a sanitizer report.
TEST(ParseAutoTest, MalformedInputNeverCrashes) {
  // Deep nesting must not exhaust the stack of either reader.
  for (const std::string& deep : {std::string(100000, '[') + std::string(100000, ']'), std::string(100000, '{'),
                                  "a = " + std::string(5000, '[') + std::string(5000, ']')}) {
    EXPECT_FALSE(ParseAuto(deep));
  }
  const std::string seeds[] = {
      kFullJSON,
      base64::Encode(base64::kRawURL, kFullJSON),
      base64::Encode(base64::kStd, kFullJSON),
      "tavro://u@[::1]:443/p?server=s&skey=a%2Bb&ckey=c&addr=10.0.0.2/32&dns=a,b&insecure=1#f",
      "server = \"s\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\ndns = [\"a\"]\n[t]\nx = 1\n",
  };
  std::mt19937 rng(12345);
  const char specials[] = "{}[]\"\\=%+&;:/?#@,. \n\t\x00\xff\xc3\xa9";
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      std::string s = seed.substr(0, rng() % (seed.size() + 1));
      for (int m = rng() % 4; m >= 0 && !s.empty(); --m) {
        s[rng() % s.size()] = specials[rng() % (sizeof specials - 1)];
      }
      (void)ParseAuto(s);
      (void)ParseURI(s);
      (void)ParseTOML(s);
      (void)ParseJSON(s);
    }
  }
}

}  // namespace
}  // namespace tavro::clientcfg
