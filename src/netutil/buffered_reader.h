// A read buffer in front of a stream, so that a reply and the bytes the peer
// sent right behind it can be read by different layers without loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace tavro::netutil {

// BufferedReader reads from src through a buffer of fixed capacity. A Read
// is served from the buffer when it holds bytes; when it is empty, a Read at
// least as large as the buffer goes to src directly, a smaller one refills
// the buffer with one read of src. Not safe for concurrent use; src must
// outlive the reader.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& src, size_t capacity);

  Result<size_t> Read(std::span<uint8_t> buf) override;

  // ReadLine returns everything up to and including the next '\n'. If src
  // fails first, the error is returned and the bytes read so far are lost.
  // A line longer than max_len fails with "line too long".
  Result<std::string> ReadLine(size_t max_len);

  // Buffered returns how many bytes wait in the buffer.
  size_t Buffered() const { return end_ - start_; }
  // Peek shows the buffered bytes without taking them.
  std::span<const uint8_t> Peek() const { return std::span(buf_.data() + start_, end_ - start_); }

  // Take returns the next n bytes where they lie in the buffer, for the
  // caller to use (and change) in place, and consumes them. It reads from
  // src as often as needed, first moving the unread bytes to the front when
  // the rest would not fit. A span returned earlier stays valid until a
  // Take or Read that has to read from src; one that is served from the
  // buffered bytes leaves it alone. n above the capacity fails.
  Result<std::span<uint8_t>> Take(size_t n);

 private:
  Status Fill();

  Reader& src_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tavro::netutil
