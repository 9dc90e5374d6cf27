/*
 * Encodes and decodes base64 in the four Encoding variants. Encode turns whole three-byte groups
 * into four characters, then writes the one- or two-byte tail, padded with "=" when the encoding
 * asks for it. Decode walks the text one quantum at a time through DecodeQuantum, which maps
 * characters through a 256-entry table built once per alphabet, skips CR and LF, and checks where
 * padding may stand. Decode stops at the first error and returns that error, not the bytes decoded
 * so far.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace tavro::base64 {

namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 0xFF can never equal a 6-bit value, so it marks every byte outside the alphabet.
constexpr uint8_t kInvalid = 0xFF;

const char* Chars(Alphabet a) { return a == Alphabet::kStandard ? kStdChars : kURLChars; }

std::array<uint8_t, 256> MakeDecodeMap(const char* chars) {
  std::array<uint8_t, 256> map{};
  map.fill(kInvalid);
  // "=", CR and LF stay kInvalid here, so DecodeQuantum only reaches its padding and line-break
  // handling after the table lookup fails.
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<uint8_t>(chars[i])] = i;
  return map;
}

const std::array<uint8_t, 256>& DecodeMap(Alphabet a) {
  // Each map is a function-local static, so it is built once, on first use.
  static const auto std_map = MakeDecodeMap(kStdChars);
  static const auto url_map = MakeDecodeMap(kURLChars);
  return a == Alphabet::kStandard ? std_map : url_map;
}

Error Corrupt(size_t offset) { return Error::Msg(fmt::format("illegal base64 data at input byte {}", offset)); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

size_t SkipLineBreaks(std::string_view src, size_t si) {
  while (si < src.size() && IsLineBreak(src[si])) ++si;
  return si;
}

// Quantum decodes up to four characters starting at *si into out. It
// returns false with *err set on corrupt input; *si moves past what it read.
bool DecodeQuantum(Encoding enc, std::string_view src, size_t* si, std::vector<uint8_t>* out, Error* err) {
  const auto& map = DecodeMap(enc.alphabet);
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4; ++j) {
    // Input that ends inside a quantum: at j == 0 nothing was read; one character cannot make a
    // byte; a padded encoding needs all four. Otherwise, as with unpadded "AAA", dlen = 3 gives
    // two bytes.
    if (*si == src.size()) {
      if (j == 0) return true;
      // *si - j points back at the quantum's first character, so kStd "AAA" reports byte 0.
      if (j == 1 || enc.padded) {
        *err = Corrupt(*si - j);
        return false;
      }
      dlen = j;
      break;
    }
    const char in = src[*si];
    ++*si;
    const uint8_t v = map[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsLineBreak(in)) {
      // A line break does not fill a slot. At j == 0 the unsigned wrap of --j is undone by the
      // loop's ++j.
      --j;
      continue;
    }
    if (!enc.padded || in != '=') {
      *err = Corrupt(*si - 1);
      return false;
    }
    // Padding: only after two or three characters, and then to the end.
    if (j < 2) {
      *err = Corrupt(*si - 1);
      return false;
    }
    // After two characters, a second "=" must follow, and line breaks may stand between them.
    // "AA=A" fails at 2, and "AA=" fails at the end, byte 3.
    if (j == 2) {
      *si = SkipLineBreaks(src, *si);
      if (*si == src.size()) {
        *err = Corrupt(src.size());
        return false;
      }
      if (src[*si] != '=') {
        *err = Corrupt(*si - 1);
        return false;
      }
      ++*si;
    }
    *si = SkipLineBreaks(src, *si);
    // j characters read carry j - 1 whole bytes.
    dlen = j;
    // Anything left after the padding and line breaks is an error at its own offset, as with
    // "AA==A" at byte 4.
    if (*si < src.size()) {
      // The bytes decoded so far are kept, as the trailing garbage is
      // reported after them.
      *err = Corrupt(*si);
    }
    break;
  }
  // Slots that were not read stay zero. The low bits of the last character land only in the byte
  // that dlen - 1 cuts off, which is why they are ignored.
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const uint8_t bytes[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                            static_cast<uint8_t>(val)};
  // Four characters give 3 bytes, three give 2 and two give 1.
  out->insert(out->end(), bytes, bytes + (dlen - 1));
  // Trailing garbage sets err after the bytes were appended, and the false return then stops
  // Decode.
  return err->empty();
}

}  // namespace

std::string Encode(Encoding enc, std::span<const uint8_t> data) {
  const char* chars = Chars(enc.alphabet);
  std::string out;
  // This is the padded length, rounded up to whole quanta: 2 bytes reserve 4.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One tail byte gives two characters plus "==", two bytes give three characters plus "=". For
  // example, "fo" becomes "Zm8=".
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += chars[v >> 18];
  out += chars[(v >> 12) & 63];
  if (rest == 2) out += chars[(v >> 6) & 63];
  if (enc.padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::vector<uint8_t>> Decode(Encoding enc, std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  Error err;
  while (si < text.size()) {
    // Each call reads at least one character, so the loop always advances.
    if (!DecodeQuantum(enc, text, &si, &out, &err)) return Fail(err);
  }
  return out;
}

}  // namespace tavro::base64
