// Wiping of secrets that must not outlive the call that made them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tavro::crypto {

// Wipe overwrites the bytes with zeros in a way the compiler keeps.
void Wipe(std::span<uint8_t> bytes);

// SecretWiper wipes the buffers it was given when it goes out of scope, so
// every return path of a function drops its secrets. The buffers must
// outlive the wiper; declare it right after them.
class SecretWiper {
 public:
  SecretWiper(std::initializer_list<std::span<uint8_t>> secrets) : secrets_(secrets) {}
  ~SecretWiper() {
    for (auto s : secrets_) Wipe(s);
  }
  SecretWiper(const SecretWiper&) = delete;
  SecretWiper& operator=(const SecretWiper&) = delete;

 private:
  std::vector<std::span<uint8_t>> secrets_;
};

}  // namespace tavro::crypto
