#include <gtest/gtest.h>

#include "clientcfg/bundle.h"
#include "server/credential.h"
#include "server/pool.h"

namespace tavro::server {
namespace {

TEST(AddressPoolTest, HandsOutStickyAddressesAndRunsOut) {
  auto pool = AddressPool::Create("10.9.8.0/30");
  ASSERT_TRUE(pool);
  EXPECT_EQ(FormatIPv4(pool->Gateway()), "10.9.8.1");
  crypto::Key a{}, b{};
  a[0] = 1;
  b[0] = 2;
  auto ia = pool->Acquire(a);
  ASSERT_TRUE(ia);
  EXPECT_EQ(pool->Text(*ia), "10.9.8.2/30");
  EXPECT_FALSE(pool->Acquire(b));  // a /30 has one client address
  pool->Release(*ia);
  auto ib = pool->Acquire(b);
  ASSERT_TRUE(ib);
  pool->Release(*ib);
  EXPECT_EQ(*pool->Acquire(a), *ia);
  for (const char* bad : {"10.0.0.0", "10.0.0.0/31", "10.0.0.0/x", "300.0.0.0/24", "10.0.0.0/"}) {
    EXPECT_FALSE(AddressPool::Create(bad)) << bad;
  }
}

TEST(CredentialTest, LinkAndTomlReadBackAsTheSameBundle) {
  clientcfg::Bundle b;
  b.Version = 1;
  b.Server = "[2001:db8::1]:8443";
  b.ServerPublicKey = "ab+c/d==";
  b.ClientPrivateKey = "x+y/z==";
  b.Address = "10.77.0.2/24";
  b.DNS = {"1.1.1.1", "8.8.8.8"};
  b.Name = "my \"home\" & co";
  b.TLSInsecure = true;
  auto from_link = clientcfg::ParseURI(CredentialLink(b));
  ASSERT_TRUE(from_link) << from_link.error().text();
  EXPECT_EQ(*from_link, b);

  b.ClientPublicKey = "pub";
  b.Version = 0;
  auto from_toml = clientcfg::ParseTOML(CredentialTOML(b));
  ASSERT_TRUE(from_toml) << from_toml.error().text();
  EXPECT_EQ(*from_toml, b);
}

}  // namespace
}  // namespace tavro::server
