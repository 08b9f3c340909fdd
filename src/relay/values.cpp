/*
 * Turns request parameters into SQLite values and writes SQLite values back as JSON text. Decoding
 * goes through decodeParam, which branches on the JSON kind and hands numbers and objects to
 * helpers; decodeParams stops at the first element that fails. Encoding goes through appendValue,
 * which appends to the caller's buffer. Strings are scanned by plainRun, which skips bytes that
 * need no attention, while kStringClass tells how to treat the byte it stopped at. appendString
 * and stringSize walk the text by the same rules, so a change to one belongs in the other.
 */
#include "relay/values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "base/base64.h"
#include "base/utf8.h"

namespace velnor::relay {
namespace {

Error valueError(std::string msg) {
  // The copy is made first because the message is needed twice, and argument evaluation order is
  // unspecified: copying and moving msg within one call could read it after the move.
  std::string text = msg;
  return Error::of(errValue{std::move(msg)}, std::move(text));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a JSON number text that lies outside a double's range is too large (rather than too
// small) in magnitude: the power of ten of its first significant digit plus its exponent is
// positive. from_chars reports both cases alike, but they round to infinity and to zero.
bool beyondLargest(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long long intDigits = 0, leadingZeros = 0;
  bool significant = false;
  for (; i < t.size() && isDigit(t[i]); ++i) {
    // Leading zeros of the integer part carry no magnitude; the first nonzero digit starts the
    // count, and zeros after it count.
    if (!significant && t[i] == '0') continue;
    significant = true;
    ++intDigits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigit(t[i]); ++i) {
      if (!significant && t[i] == '0') ++leadingZeros;
      else significant = true;
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && isDigit(t[i]); ++i) {
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (t[i] - '0');  // saturates; digits past it don't matter
    }
    if (neg) exp = -exp;
  }
  if (!significant) return false;
  // For 1e400 the first digit stands at power 0, and 0 + 400 is positive: too large. For
  // 0.001e-400 two zeros follow the point, giving -3, and -3 - 400 is negative: too small.
  const long long magnitude = intDigits > 0 ? intDigits - 1 : -(leadingZeros + 1);
  return magnitude + exp > 0;
}

Result<sqlite::Value> decodeNumber(std::string_view t) {
  const char* first = t.data();
  const char* last = first + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // A whole number past 64 bits is refused rather than turned into a double, which would
    // silently lose digits.
    if (ec == std::errc::result_out_of_range) return valueError("integer out of range (64 bits)");
    if (ec != std::errc() || ptr != last || t.empty()) return valueError("not a number");
    return sqlite::Value(v);
  }
  // from_chars also reads "inf" and "nan"; a JSON number starts with a digit or "-" and a digit.
  const std::size_t lead = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (t.size() <= lead || !isDigit(t[lead])) return valueError("not a number");
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  // from_chars leaves d unchanged when out of range, so the result is chosen here. The test of ptr
  // lets only a text that is a number to its end through; trailing characters fall to the error
  // below.
  if (ec == std::errc::result_out_of_range && ptr == last) {
    const bool neg = lead == 1;
    if (beyondLargest(t)) d = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    else d = neg ? -0.0 : 0.0;
    return sqlite::Value(d);
  }
  if (ec != std::errc() || ptr != last) return valueError("not a number");
  return sqlite::Value(d);
}

Result<sqlite::Value> decodeObject(const JsonValue& v) {
  // Repeated "$b" keys read as one member, the last counting, as everywhere else in a request.
  const JsonValue* b = nullptr;
  for (const auto& [key, value] : v.members) {
    if (key != "$b") {
      // Any other key refuses the whole object, even when a "$b" was seen before it.
      b = nullptr;
      break;
    }
    b = &value;
  }
  if (b == nullptr || b->kind != JsonValue::String) {
    return valueError("unsupported value: an object other than {\"$b\": ...}");
  }
  sqlite::Blob blob;
  if (!decodeBase64(b->text, blob.data)) return valueError("blob is not valid base64");
  return sqlite::Value(std::move(blob));
}

// 0: copied as it is; 1: escaped; 2: the lead of a UTF-8 sequence to check.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  // The nonzero classes cover exactly the bytes at which plainRun stops; appendString and
  // stringSize rely on that, so the two must change together.
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}();

}  // namespace

std::size_t plainRun(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    // The XOR turns a matching byte into zero, and (x - ones) & ~x then raises the high bit of a
    // zero byte.
    const std::uint64_t quote = v ^ (ones * '"'), slash = v ^ (ones * '\\');
    // A high bit marks a byte >= 0x80, below 0x20, or equal to the quote or the backslash
    // (borrows may also mark bytes after a marked one, never before it).
    const std::uint64_t marks =
        (v | ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & high;
    // The lowest mark is a true one and, in little-endian order, belongs to the earliest byte: a
    // quote in the third byte sets bit 23, and 23 / 8 gives offset 2.
    if (marks) return i + static_cast<std::size_t>(__builtin_ctzll(marks) / 8);
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
  }
  return i;
}

JsonValue::JsonValue() = default;

Result<sqlite::Value> decodeParam(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Null:
      return sqlite::Value(sqlite::Null{});
    case JsonValue::Bool:
      return sqlite::Value(std::int64_t{v.b ? 1 : 0});
    case JsonValue::Number:
      return decodeNumber(v.text);
    case JsonValue::String:
      return sqlite::Value(v.text);
    case JsonValue::Object:
      return decodeObject(v);
    case JsonValue::Array:
      break;
  }
  return valueError("unsupported value: a list");
}

Result<std::vector<sqlite::Value>> decodeParams(const std::vector<JsonValue>& list) {
  std::vector<sqlite::Value> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto v = decodeParam(item);
    if (!v) return v.error();
    out.push_back(std::move(v).value());
  }
  return out;
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendFloat(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "null";
    return;
  }
  // NaN is already gone, so only infinity passes this test. decodeNumber reads 1e999 back as
  // infinity.
  if (x > std::numeric_limits<double>::max()) {
    out += "1e999";
    return;
  }
  if (-x > std::numeric_limits<double>::max()) {
    out += "-1e999";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);

  // Exponents from -4 to 5 are written positionally: 100000 gives 100000.0, while 1000000 gives
  // 1e+06 and 0.00001 gives 1e-05.
  if (e < -4 || e >= 6) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    const int a = e < 0 ? -e : e;
    if (a < 10) out.push_back('0');
    appendInt(out, a);
    return;
  }
  if (e < 0) {
    // For 0.00025 the digits are 25 and e is -4, so three zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
    return;
  }
  const int whole = e + 1;
  // For 1500 the digits are 15 and whole is 4: two zeros are added, then ".0", without which
  // decodeNumber would read the text back as an integer.
  if (n <= whole) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(whole - n), '0');
    out += ".0";
    return;
  }
  out.append(digits, static_cast<std::size_t>(whole));
  out.push_back('.');
  out.append(digits + whole, static_cast<std::size_t>(n - whole));
}

std::string formatFloat(double x) {
  std::string s;
  appendFloat(s, x);
  return s;
}


void appendBlob(std::string& out, std::string_view bytes) {
  // These 7 bytes and the 2 closing ones are the 9 that blobSize adds to the base64 length.
  out += "{\"$b\":\"";
  appendBase64(out, bytes);
  out += "\"}";
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    i += plainRun(text.data() + i, n - i);
    if (i == n) break;
    const unsigned char b = p[i];
    const std::uint8_t k = kStringClass[b];
    if (k == 2) {
      char32_t cp;
      if (const int len = utf8Sequence(p + i, n - i, cp)) {
        // A valid sequence stays in the pending run and is copied with its neighbours later.
        i += static_cast<std::size_t>(len);
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    if (k == 2) {
      // Only one byte is given up, and the scan resumes at the next, so a broken sequence yields
      // one U+FFFD for each byte that starts no valid sequence.
      out += "\xEF\xBF\xBD";
    } else {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, 6);
        }
      }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::size_t stringSize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Starts with the two enclosing quotes; a, a quote and a newline then add 1 + 2 + 2, making 7.
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = plainRun(text.data() + i, n - i);
    size += run;
    i += run;
    if (i == n) break;
    const unsigned char b = p[i];
    switch (kStringClass[b]) {
      case 2: {
        char32_t cp;
        const int len = utf8Sequence(p + i, n - i, cp);
        // U+FFFD takes three bytes in UTF-8, though it stands for a single input byte.
        size += len ? static_cast<std::size_t>(len) : 3;
        i += len ? static_cast<std::size_t>(len) : 1;
        continue;
      }
      default:
        size += (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t') ? 2 : 6;
        ++i;
    }
  }
  return size;
}

void appendValue(std::string& out, const sqlite::Value& v) {
  // The case numbers follow the order of the alternatives in sqlite::Value; if that order changes,
  // std::get throws on the mismatched type.
  switch (v.index()) {
    case 0: out += "null"; break;
    case 1: appendInt(out, std::get<std::int64_t>(v)); break;
    case 2: appendFloat(out, std::get<double>(v)); break;
    case 3: appendString(out, std::get<std::string>(v)); break;
    case 4: appendBlob(out, std::get<sqlite::Blob>(v).data); break;
  }
}

}  // namespace velnor::relay
