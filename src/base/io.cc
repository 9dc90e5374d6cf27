/*
 * Fills the whole buffer through repeated Read calls; an end after partial data becomes
 * kUnexpectedEOF.
 */
#include "base/io.h"

namespace tavro {

Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Kind() == &kEOF && got > 0) return Fail(kUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

}  // namespace tavro
