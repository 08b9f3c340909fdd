/*
 * Computes a service's security identifier from its name alone, asking nothing of the system. The
 * name is decoded from UTF-8 one character at a time, upper-cased, and appended to a buffer as
 * UTF-16LE bytes. The SHA-1 digest of that buffer is then printed as five decimal numbers after a
 * fixed prefix. Names that differ only in the case of letters the mapping covers give the same
 * identifier.
 */
#include "platform/servicesid.h"

#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace velnor::platform {

namespace {

// The simple upper-case mapping of the scripts a service name may plausibly use (Latin, Greek,
// Cyrillic); other characters stay as they are, as they have no case.
char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  // 0xF7 is the division sign, which sits among the letters but has no case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  // Pairs with the capital on the even code: 0x101 becomes 0x100. The gaps between the ranges
  // leave out characters that don't follow this pattern.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return (c & 1) ? c - 1 : c;
  }
  // Here the capital is the odd code: 0x13A becomes 0x139.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

void putUnit(std::vector<unsigned char>& out, std::uint16_t u) {
  out.push_back(static_cast<unsigned char>(u & 0xFF));
  out.push_back(static_cast<unsigned char>(u >> 8));
}

}  // namespace

std::string serviceSID(std::string_view name) {
  std::vector<unsigned char> utf16;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = p[i];
    int len = 1;
    if (c >= 0x80) {
      len = utf8Sequence(p + i, name.size() - i, c);
      if (len == 0) {  // not UTF-8: the replacement character, as the system's conversion does
        c = 0xFFFD;
        len = 1;
      }
    }
    i += static_cast<std::size_t>(len);
    c = upper(c);
    // Above 0xFFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      putUnit(utf16, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      putUnit(utf16, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      putUnit(utf16, static_cast<std::uint16_t>(c));
    }
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(utf16.data(), utf16.size(), digest);
  std::string sid = "S-1-5-80";
  for (int w = 0; w < 5; ++w) {
    const unsigned char* b = digest + 4 * w;
    // Lowest byte first, whatever the machine's byte order: bytes 01 02 00 00 give 513.
    const std::uint32_t v = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                            (std::uint32_t(b[3]) << 24);
    sid.push_back('-');
    sid += std::to_string(v);
  }
  return sid;
}

}  // namespace velnor::platform
