/*
 * Turns bytes into base64 text and back, both ways appending to the caller's string. The encoder
 * indexes one alphabet string, and the decoder uses a reverse table built from that string at
 * compile time, so the two can't disagree. Decoding stops at the first invalid group and leaves
 * the bytes of earlier groups in the output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace velnor {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or -1 outside the alphabet. '=' is also -1, so padding in a
// group's first two places is refused.
constexpr std::array<std::int8_t, 256> kSextet = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Sized exactly, with a partial group rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  // `bytes` must not point into `out`, whose buffer may move here.
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *w++ = kBase64[v >> 18];
    *w++ = kBase64[(v >> 12) & 63];
    *w++ = kBase64[(v >> 6) & 63];
    *w++ = kBase64[v & 63];
  }
  // A lone "M" (77) gives sextets 19 and 16, so "TQ==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    *w++ = kBase64[v >> 18];
    *w++ = kBase64[(v >> 12) & 63];
    *w++ = '=';
    *w++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    *w++ = kBase64[v >> 18];
    *w++ = kBase64[(v >> 12) & 63];
    *w++ = kBase64[(v >> 6) & 63];
    *w++ = '=';
  }
}

bool decodeBase64(std::string_view text, std::string& out) {
  std::size_t i = 0;
  // The next character that is not a line break, or -1 at the end.
  auto next = [&]() -> int {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    return i < text.size() ? static_cast<unsigned char>(text[i++]) : -1;
  };
  out.reserve(out.size() + text.size() / 4 * 3);
  for (;;) {
    const int c0 = next();
    // Ending between groups is success, so empty text decodes to nothing.
    if (c0 < 0) return true;
    const int c1 = next(), c2 = next(), c3 = next();
    if (c3 < 0) return false;  // a quantum cut short: once at the end, next() stays there
    const int s0 = kSextet[c0], s1 = kSextet[c1];
    if (s0 < 0 || s1 < 0) return false;
    if (c2 == '=') {
      if (c3 != '=') return false;
      out.push_back(static_cast<char>((s0 << 2) | (s1 >> 4)));
      return next() < 0;  // nothing may follow the padding
    }
    const int s2 = kSextet[c2];
    if (s2 < 0) return false;
    // "TWE=" has sextets 19, 22 and 4, giving bytes 77 and 97, "Ma".
    if (c3 == '=') {
      out.push_back(static_cast<char>((s0 << 2) | (s1 >> 4)));
      out.push_back(static_cast<char>(((s1 & 15) << 4) | (s2 >> 2)));
      return next() < 0;
    }
    const int s3 = kSextet[c3];
    if (s3 < 0) return false;
    out.push_back(static_cast<char>((s0 << 2) | (s1 >> 4)));
    out.push_back(static_cast<char>(((s1 & 15) << 4) | (s2 >> 2)));
    out.push_back(static_cast<char>(((s2 & 3) << 6) | s3));
  }
}

}  // namespace velnor
