// The server's pool of tunnel addresses: one IPv4 prefix, the first host
// address for the server, the others for clients.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "crypto/keys.h"

namespace tavro::server {

// ParseIPv4 reads a dotted IPv4 address into host byte order.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);

class AddressPool {
 public:
  // Create takes a prefix such as "10.77.0.0/24" (length 8 to 30).
  static Result<AddressPool> Create(std::string_view cidr);

  uint32_t Gateway() const { return network_ + 1; }
  int PrefixLen() const { return prefix_len_; }
  // Text returns "a.b.c.d/len" for an address of the pool.
  std::string Text(uint32_t addr) const;

  // Acquire returns the client's address: the one it had before when that
  // is free, else the lowest free one. Fails when the pool is exhausted.
  // Thread-safe.
  Result<uint32_t> Acquire(const crypto::Key& client);
  // Release frees the address again.
  void Release(uint32_t addr);

  AddressPool(const AddressPool& other) : network_(other.network_), prefix_len_(other.prefix_len_) {}

 private:
  AddressPool(uint32_t network, int prefix_len) : network_(network), prefix_len_(prefix_len) {}

  uint32_t network_;
  int prefix_len_;
  Mutex mu_;
  std::set<uint32_t> used_ GUARDED_BY(mu_);
  std::map<crypto::Key, uint32_t> last_ GUARDED_BY(mu_);  // sticky address per client key
};

}  // namespace tavro::server
