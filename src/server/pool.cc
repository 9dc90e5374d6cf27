/*
 * Parses an IPv4 prefix into a network and length, and hands out host addresses from it. Addresses
 * are kept in host byte order as integers, so the arithmetic is plain addition. Acquire and
 * Release share used_ and last_ under mu_.
 */
#include "server/pool.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/mutex.h"

namespace tavro::server {

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // ntohl puts the address in host order, so Gateway() + 1 is the next address.
  return ntohl(a.s_addr);
}

std::string FormatIPv4(uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

Result<AddressPool> AddressPool::Create(std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto bad = [&] { return FailMsg(fmt::format("address pool {}: want a.b.c.d/len with len 8..30", Quote(cidr))); };
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseIPv4(cidr.substr(0, slash));
  int len = 0;
  for (char c : cidr.substr(slash + 1)) {
    // Stopping once len passes 32 keeps the running number from overflowing on long digit strings.
    if (c < '0' || c > '9' || len > 32) return bad();
    len = len * 10 + (c - '0');
  }
  if (!addr || len < 8 || len > 30 || slash + 1 == cidr.size()) return bad();
  uint32_t mask = ~uint32_t{0} << (32 - len);
  return AddressPool(*addr & mask, len);
}

std::string AddressPool::Text(uint32_t addr) const { return fmt::format("{}/{}", FormatIPv4(addr), prefix_len_); }

Result<uint32_t> AddressPool::Acquire(const crypto::Key& client) {
  MutexLock lock(mu_);
  // An address remembered for this key is given back only while no one else holds it.
  if (auto it = last_.find(client); it != last_.end() && !used_.contains(it->second)) {
    used_.insert(it->second);
    return it->second;
  }
  uint32_t broadcast = network_ | ~(~uint32_t{0} << (32 - prefix_len_));
  for (uint32_t a = Gateway() + 1; a < broadcast; a++) {
    if (used_.contains(a)) continue;
    used_.insert(a);
    last_[client] = a;
    return a;
  }
  return FailMsg("address pool exhausted");
}

void AddressPool::Release(uint32_t addr) {
  MutexLock lock(mu_);
  // last_ keeps its entry, so the client can get this address back later.
  used_.erase(addr);
}

}  // namespace tavro::server
