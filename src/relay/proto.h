// The relay's messages: reading the web application's requests and assembling the answers.
//
// readRequest reads one message in a single pass. It keeps the id as its exact JSON text, keeps
// numbers inside "p" and "ps" as their decimal text, matches keys without regard to ASCII case
// (the last repeat counting), turns invalid UTF-8 and lone surrogate escapes inside strings into
// U+FFFD, treats null as empty for every field, and ignores whatever follows the first value.
// Anything a strict JSON parser would reject, a wrong JSON type for a known key, or nesting
// deeper than maxDepth makes the whole message unreadable.
//
// Answers are built byte for byte: "id" first (copied verbatim), "ok" second, no whitespace.
// errClass tells which class ("programming", "operational", "busy", "integrity") an error's
// answer carries. Every function here is pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/values.h"

namespace velnor::relay {

// One message of the web application.
struct request {
  std::string T;                  // "t": only "welcome" is looked at
  std::string Clinic;             // "clinic": the welcome's clinic name
  std::optional<std::string> ID;  // "id": raw JSON text; nullopt when absent or null
  std::string Op;                 // "op"
  std::string C;                  // "c": the logical connection's name
  std::string SQL;                // "sql"
  std::vector<JsonValue> P;       // "p": exec parameters
  std::vector<std::vector<JsonValue>> PS;  // "ps": many parameter lists
  bool Begin = false;             // "begin"
  bool Wipe = false;              // "wipe"
};

// Arrays and objects nested deeper than this make a message unreadable (the message object
// itself is level 1), so no message can exhaust the stack.
inline constexpr int maxDepth = 512;

// The message as a request, or an error saying why it is unreadable.
Result<request> readRequest(std::string_view message);

// {"id":ID,"ok":true}
std::string answerPlain(std::string_view id);
// {"id":ID,"ok":false,"err":<class>,"msg":<message>}
std::string answerErr(std::string_view id, std::string_view cls, std::string_view msg);
// {"id":ID,"ok":true,<the members of `object`>}; an empty object gives the plain answer.
std::string answerFields(std::string_view id, std::string_view object);

// (class, message) of an error answer: an sqlite::Err by its primary code, an errValue as
// "programming", errTooLarge as "operational", anything else "operational" with its text.
std::pair<std::string, std::string> errClass(const Error& err);

// The one error whose text is "answer too large".
Error errTooLarge();

}  // namespace velnor::relay
