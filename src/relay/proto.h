// The relay's messages: reading the web application's requests and assembling the answers.
//
// readRequest reads one message in a single pass. It keeps the id as its exact JSON text, keeps
// "p" as compact elements and "ps" as its checked JSON text (numbers as their decimal text, see
// paramList), matches keys without regard to ASCII case (the last repeat counting), turns invalid
// UTF-8 and lone surrogate escapes inside strings into U+FFFD, treats null as empty for every
// field, and ignores whatever follows the first value. No message makes it hold much more than
// the message's own bytes.
// Anything a strict JSON parser would reject, a wrong JSON type for a known key, or nesting
// deeper than maxDepth makes the whole message unreadable.
//
// Answers are built byte for byte: "id" first (copied verbatim), "ok" second, no whitespace.
// errClass tells which class ("programming", "operational", "busy", "integrity") an error's
// answer carries. Every function here is pure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/values.h"

namespace velnor::relay {

// The most parameters a statement can have: SQLite's own bound (SQLITE_MAX_VARIABLE_NUMBER).
inline constexpr std::size_t maxParams = 32766;

// "p", or one list of "ps": its elements as decodeParam reads them, kept compactly (a list's
// elements, and an object's members beyond the one that decides what it decodes to, are passed
// over). A list longer than any statement can take keeps no element at all, only its count and
// the first element that can't be decoded, so its length costs time but no memory.
struct paramList {
  std::vector<JsonValue> values;  // every element, unless count > maxParams
  std::size_t count = 0;          // the number of elements
  Error undecodable;              // with count > maxParams: the first element's decoding failure
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  bool kept() const { return values.size() == count; }
  const std::vector<JsonValue>& items() const { return values; }
};

// The lists of a "many", kept as their checked JSON text: there may be millions, and each is read
// as a paramList only when its turn comes. A null list is an empty one.
struct paramLists {
  std::string json;       // empty when absent or null
  std::size_t count = 0;  // the number of lists
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  // Each list in order; `each` returns false to stop, and forEach then returns false.
  bool forEach(const std::function<bool(const paramList&)>& each) const;
  std::vector<paramList> lists() const;  // all of them (tests and tools)
};

// One message of the web application.
struct request {
  std::string T;                  // "t": only "welcome" is looked at
  std::string Clinic;             // "clinic": the welcome's clinic name
  std::optional<std::string> ID;  // "id": raw JSON text; nullopt when absent or null
  std::string Op;                 // "op"
  std::string C;                  // "c": the logical connection's name
  std::string SQL;                // "sql"
  paramList P;                    // "p": exec parameters
  paramLists PS;                  // "ps": many parameter lists
  bool Begin = false;             // "begin"
  bool Wipe = false;              // "wipe"
};

// Arrays and objects nested deeper than this make a message unreadable (the message object
// itself is level 1), so no message can exhaust the stack.
inline constexpr int maxDepth = 512;

// The message as a request, or an error saying why it is unreadable.
Result<request> readRequest(std::string_view message);
// The same into `into`, whose strings and lists keep their room (so a request read again and again
// into one object allocates nothing once that room suffices); unreadable, `into` holds a part.
Error readRequest(std::string_view message, request& into);

// {"id":ID,"ok":true}
std::string answerPlain(std::string_view id);
// {"id":ID,"ok":false,"err":<class>,"msg":<message>}
std::string answerErr(std::string_view id, std::string_view cls, std::string_view msg);
// {"id":ID,"ok":true,<the members of `object`>}; an empty object gives the plain answer.
std::string answerFields(std::string_view id, std::string_view object);

// (class, message) of an error answer: an sqlite::Err by its primary code (an allocation that
// failed is "busy"), an errValue as "programming", errTooLarge as "operational",
// errAtMemoryLimit as "busy", anything else "operational" with its text.
std::pair<std::string, std::string> errClass(const Error& err);

// The one error whose text is "answer too large".
Error errTooLarge();
// An answer the web application's memory ledger had no room for (sqlite::kAtMemoryLimit).
Error errAtMemoryLimit();

}  // namespace velnor::relay
