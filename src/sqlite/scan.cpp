#include "sqlite/scan.h"

#include <algorithm>

namespace velnor::sqlite {

namespace {

// The engine's tokenizer begins white space only at these five bytes, but once begun the run also
// takes in vertical tabs.
bool startsSpace(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; }
bool continuesSpace(unsigned char ch) { return startsSpace(ch) || ch == '\v'; }

bool isLetter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

}  // namespace

std::size_t statementStart(std::string_view sql) {
  // The engine reads the text only up to its first zero byte.
  const std::size_t n = std::min(sql.size(), sql.find('\0'));
  std::size_t i = 0;
  while (i < n) {
    const auto ch = static_cast<unsigned char>(sql[i]);
    if (startsSpace(ch)) {
      // A run of white space may go on with a vertical tab, though one can't begin it.
      for (++i; i < n && continuesSpace(static_cast<unsigned char>(sql[i]));) ++i;
    } else if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
      // A line comment ends before its line feed, or with the text.
      const auto nl = sql.find('\n', i + 2);
      i = nl < n ? nl : n;
    } else if (ch == '/' && i + 2 < n && sql[i + 1] == '*') {
      // A block comment ends after its "*/", or with the text when it is never closed.
      const auto end = sql.find("*/", i + 2);
      i = end < n ? end + 2 : n;
    } else if (ch == 0xEF && i + 2 < n && static_cast<unsigned char>(sql[i + 1]) == 0xBB &&
               static_cast<unsigned char>(sql[i + 2]) == 0xBF) {
      i += 3;  // a byte-order mark counts as white space wherever it stands
    } else if (ch == ';') {
      ++i;  // an empty statement before the first real one
    } else {
      return i;
    }
  }
  return n;
}

std::string_view firstWord(std::string_view sql) {
  const std::size_t start = statementStart(sql);
  std::size_t end = start;
  while (end < sql.size() && isLetter(sql[end])) ++end;
  return sql.substr(start, end - start);
}

}  // namespace velnor::sqlite
