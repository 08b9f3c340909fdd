// SQL values in the relay's JSON, both ways. Parameters arrive as JsonValue (what the request
// reader produced, numbers still as their decimal text) and decode to sqlite::Value: a number
// without ".", "e" or "E" is an exact 64-bit integer, any other number a double, true/false are
// 1/0, {"$b": "<base64>"} is bytes. Column values are appended to an answer buffer: integers as
// digits, reals always with "." or "e" (1e999/-1e999 for infinities, null for NaN), bytes as a
// "$b" object, text by appendString, the one JSON string writer of every hand-built answer.
// Decoding failures are errValue errors; writing never fails. Every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sqlite/sqlite.h"

namespace velnor::relay {

// A JSON value as the request reader produced it: numbers kept as their decimal text.
struct JsonValue {
  // Declared here and defined elsewhere, so that a pair holding a JsonValue can be completed
  // while JsonValue itself still is not (clang with libstdc++ needs this).
  JsonValue();

  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  std::string text;                                         // number text, or string
  std::vector<JsonValue> items;                             // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in order
};

// The error of a parameter that can't be decoded; carried in an Error (errorAs<errValue>).
struct errValue {
  std::string msg;
  const std::string& Error() const { return msg; }
};

Result<sqlite::Value> decodeParam(const JsonValue& v);
// Same length as `list`, or the first element's error.
Result<std::vector<sqlite::Value>> decodeParams(const std::vector<JsonValue>& list);

void appendValue(std::string& out, const sqlite::Value& v);
void appendInt(std::string& out, std::int64_t v);
std::string formatFloat(double x);
void appendFloat(std::string& out, double x);
// {"$b":"<standard base64 with padding>"}
void appendBlob(std::string& out, std::string_view bytes);
// A JSON string: quote, backslash and control bytes escaped, valid UTF-8 copied, every byte of
// an invalid sequence replaced by U+FFFD. Valid JSON for any input.
void appendString(std::string& out, std::string_view text);

// What appendString and appendBlob would append, in bytes, without writing it: the answer's size
// limit is tested before a value is encoded.
std::size_t stringSize(std::string_view text);
constexpr std::size_t blobSize(std::size_t bytes) { return 9 + (bytes + 2) / 3 * 4; }

// The length of the leading run of bytes that a JSON string holds as they are: printable ASCII
// other than the quote and the backslash. Shared by the string writer and the request reader.
std::size_t plainRun(const char* p, std::size_t n);


}  // namespace velnor::relay
