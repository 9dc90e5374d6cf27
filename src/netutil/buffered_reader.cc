/*
 * BufferedReader keeps unread bytes in the buf_ window [start_, end_). Read, Take and ReadLine
 * serve bytes from that window, and each call to Fill adds one read of src after end_. Take may
 * first move the window to the front of buf_ so that n bytes fit.
 */
#include "netutil/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace tavro::netutil {

BufferedReader::BufferedReader(Reader& src, size_t capacity) : src_(src), buf_(capacity) {}

Status BufferedReader::Fill() {
  // An empty window restarts at offset 0, so the refill can use the whole capacity.
  if (start_ == end_) start_ = end_ = 0;
  auto n = src_.Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n) return Fail(n.error());
  end_ += *n;
  return {};
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    // Copying through the buffer would gain nothing here, so the read goes straight to src.
    if (buf.size() >= buf_.size()) return src_.Read(buf);
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::span<uint8_t>> BufferedReader::Take(size_t n) {
  if (n > buf_.size()) return FailMsg("buffered reader: take above capacity");
  while (end_ - start_ < n) {
    // Example: with capacity 12 and start_ 10, Take(10) cannot fit behind start_, so the unread
    // bytes move to the front first.
    if (buf_.size() - start_ < n) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (auto st = Fill(); !st) {
      // As ReadFull: a stream that ends inside the n bytes ends unexpectedly.
      if (st.error().Kind() == &kEOF && end_ > start_) return Fail(kUnexpectedEOF);
      return Fail(st.error());
    }
  }
  std::span<uint8_t> out(buf_.data() + start_, n);
  start_ += n;
  return out;
}

Result<std::string> BufferedReader::ReadLine(size_t max_len) {
  std::string line;
  for (;;) {
    const uint8_t* begin = buf_.data() + start_;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(begin, '\n', end_ - start_));
    size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : end_ - start_;
    // The length counts the '\n' itself.
    if (line.size() + take > max_len) return FailMsg("line too long");
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (nl) return line;
    if (auto st = Fill(); !st) return Fail(st.error());
  }
}

}  // namespace tavro::netutil
