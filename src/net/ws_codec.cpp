/*
 * Turns frame heads into fields and back, and does the byte work around them. A reader calls
 * readHead again with more bytes until it stops answering `more`, then takes the payload from
 * offset `size` and unmasks it with the head's key. Nothing is kept between calls, so a payload
 * handled in pieces needs its running offset passed to mask().
 */
#include "net/ws_codec.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace velnor::net::ws {

// `length` and `size` are set only on `ok`; after `more` or `bad` the other fields may already
// have been overwritten.
HeadRead readHead(const unsigned char* p, std::size_t n, Head& head) {
  if (n < 2) return HeadRead::more;
  const unsigned char b0 = p[0], b1 = p[1];
  head.fin = (b0 & 0x80) != 0;
  head.opcode = b0 & 0x0F;
  head.masked = (b1 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return HeadRead::bad;  // no extension was agreed
  switch (head.opcode) {
    case continuation:
    case text:
    case binary:
    case close:
    case ping:
    case pong:
      break;
    default:
      return HeadRead::bad;
  }
  std::size_t at = 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    if (n < 4) return HeadRead::more;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    // Bytes 01 2C give 300; 00 7D give 125, which had to fit the seven-bit field, so that is
    // refused.
    if (len < 126) return HeadRead::bad;
    at = 4;
  } else if (len == 127) {
    if (n < 10) return HeadRead::more;
    len = 0;
    for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
    if (len <= 0xFFFF || (len >> 63) != 0) return HeadRead::bad;
    at = 10;
  }
  // Tested before the key is waited for, so an oversized ping is refused without needing more
  // bytes.
  if (head.control() && (!head.fin || len > kMaxControlPayload)) return HeadRead::bad;
  if (head.masked) {
    if (n < at + 4) return HeadRead::more;
    std::memcpy(head.key, p + at, 4);
    at += 4;
  }
  head.length = len;
  head.size = at;
  return HeadRead::ok;
}

// A masked text frame of 300 bytes starts 81 FE 01 2C, then the key: 8 bytes in all.
std::size_t writeHead(unsigned char* out, unsigned char opcode, std::uint64_t length, const unsigned char* key) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  const unsigned char maskBit = key ? 0x80 : 0x00;
  std::size_t at;
  if (length < 126) {
    out[1] = static_cast<unsigned char>(maskBit | length);
    at = 2;
  } else if (length <= 0xFFFF) {
    out[1] = static_cast<unsigned char>(maskBit | 126);
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length & 0xFF);
    at = 4;
  } else {
    out[1] = static_cast<unsigned char>(maskBit | 127);
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<unsigned char>(length >> (56 - 8 * k));
    at = 10;
  }
  if (key) {
    std::memcpy(out + at, key, 4);
    at += 4;
  }
  return at;
}

void mask(char* data, std::size_t n, const unsigned char* key, std::uint64_t from) {
  // Eight bytes at a time under the key repeated, turned to start where `from` falls in it.
  unsigned char wide[8];
  // With `from` 5 the bytes are key[1], key[2], key[3], key[0], then the same again.
  for (int k = 0; k < 8; ++k) wide[k] = key[(from + k) & 3];
  std::uint64_t m;
  std::memcpy(&m, wide, 8);
  std::size_t k = 0;
  // The key's period of 4 divides 8, so one `m` serves every block; memcpy allows unaligned data.
  for (; k + 8 <= n; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + k, 8);
    v ^= m;
    std::memcpy(data + k, &v, 8);
  }
  for (; k < n; ++k) data[k] = static_cast<char>(data[k] ^ wide[k & 7]);
}

std::string closePayload(int code, std::string_view reason) {
  // Status 1000 becomes 03 E8. The reason isn't cut, so it must be at most 123 bytes to fit a
  // control frame.
  std::string p = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  return p.append(reason);
}

std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 failed");
  // The extra byte is for the terminator EVP_EncodeBlock writes; `len` leaves it out, so a 20-byte
  // digest gives 28 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(len));
}

}  // namespace velnor::net::ws
