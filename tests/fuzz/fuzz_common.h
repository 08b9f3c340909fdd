// Helpers shared by the wire's fuzz targets: the expected effect of replacing bad UTF-8, a
// strict reference parse with Boost.JSON of the first value of an input, and a check that
// aborts with a message (libFuzzer then records the input as a crash).
#pragma once

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace velnor::fuzz {

[[noreturn]] inline void failed(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) failed(what, detail);
}

// `s` with every byte of an invalid UTF-8 sequence replaced by U+FFFD.
inline std::string replaceBad(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp;
    if (const int len = utf8Sequence(p + i, s.size() - i, cp)) {
      out.append(s.data() + i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 4 hex digits at p (n bytes available), or -1.
inline long hex4(const char* p, std::size_t n) {
  if (n < 4) return -1;
  long u = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexValue(p[i]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

// Our reader turns a lone surrogate escape into U+FFFD where Boost.JSON rejects it. Rewriting
// each lone one to \uFFFD (same length, inside a string, so the structure is untouched) lets
// Boost.JSON judge the rest and decode the same text ours does. Strings are tracked exactly as
// a JSON lexer does; past a real fault nothing the rewrite does can mend it.
inline std::string neutraliseSurrogates(std::string_view in) {
  std::string out(in);
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= out.size()) break;
    if (out[i + 1] != 'u') {
      ++i;
      continue;
    }
    const long u = hex4(out.data() + i + 2, out.size() - (i + 2));
    if (u < 0) {
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const std::size_t j = i + 6;
      const long lo = (j + 1 < out.size() && out[j] == '\\' && out[j + 1] == 'u')
                          ? hex4(out.data() + j + 2, out.size() - (j + 2))
                          : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
      out.replace(i + 2, 4, "FFFD");
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.replace(i + 2, 4, "FFFD");
    }
    i += 5;
  }
  return out;
}

inline boost::json::parse_options referenceOptions() {
  boost::json::parse_options opt;
  opt.max_depth = 1u << 20;      // deeper than any input; ours has the tighter bound
  opt.allow_invalid_utf8 = true;  // ours replaces bad bytes instead of refusing them
  return opt;
}

// Boost.JSON's strict parse of the first value of `text` (what follows it ignored).
inline bool referenceParse(std::string_view text, boost::json::value& out, boost::json::error_code& ec) {
  boost::json::parser p(boost::json::storage_ptr(), referenceOptions());
  p.write_some(text.data(), text.size(), ec);
  if (ec) return false;
  out = p.release();
  return true;
}

}  // namespace velnor::fuzz
