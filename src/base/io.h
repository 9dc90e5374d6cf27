// Byte-stream interfaces shared by the protocol, the session and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavro {

// Reader is a stream of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Read fills the front of buf with at least one byte and returns how many
  // (0 only when buf is empty). At the end of the stream it fails with kEOF;
  // any other failure is returned as it is.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Writer is a sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Write takes all of data or fails; on failure an unknown prefix of data
  // may have been taken.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Stream can be read and written, such as a connection.
class Stream : public Reader, public Writer {};

// ReadFull reads exactly buf.size() bytes. A stream that ends before the
// first byte gives kEOF, one that ends after some but not all of them gives
// kUnexpectedEOF; other errors pass up unchanged.
Status ReadFull(Reader& r, std::span<uint8_t> buf);

}  // namespace tavro
