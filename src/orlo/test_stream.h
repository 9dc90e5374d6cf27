// ScriptedStream: an in-memory Stream for the protocol tests. Reads come
// from `input` (at most max_read bytes per call, so exact-count reads are
// exercised across calls), writes are recorded whole, and on_write lets a
// test play the peer by answering each write. Test-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/io.h"

namespace tavro::testing {

class ScriptedStream : public Stream {
 public:
  std::deque<uint8_t> input;                          // bytes still to be read
  size_t max_read = SIZE_MAX;                         // largest single read
  std::optional<Error> read_error;                    // given once input is exhausted, instead of EOF
  std::optional<Error> write_error;                   // every write fails with this
  std::vector<std::vector<uint8_t>> writes;           // each Write call's bytes
  std::function<void(std::span<const uint8_t>)> on_write;

  void Feed(std::span<const uint8_t> bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (input.empty()) return Fail(read_error ? *read_error : Error::From(kEOF));
    const size_t n = std::min({buf.size(), input.size(), max_read});
    std::copy_n(input.begin(), n, buf.begin());
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Status Write(std::span<const uint8_t> data) override {
    if (write_error) return Fail(*write_error);
    writes.emplace_back(data.begin(), data.end());
    if (on_write) on_write(data);
    return {};
  }
};

}  // namespace tavro::testing
