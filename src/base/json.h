// The general JSON writer and reader conventions, over Boost.JSON: compact output with <, > and &
// written as \u003c, \u003e, \u0026; member names read exactly or, failing that, without regard to
// letter case, the last repeat winning. (The relay's answers are assembled by hand elsewhere.)
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::json {

// Compact text of `v` with the escapes above.
std::string write(const boost::json::value& v);
// A JSON string literal of `s` with the escapes above.
std::string writeString(std::string_view s);

// Parses exactly one JSON value (trailing white space allowed).
Result<boost::json::value> parse(std::string_view text);

// The member of `obj` for `key`: exact, else the last one equal without regard to ASCII case;
// nullptr when there is none.
const boost::json::value* member(const boost::json::object& obj, std::string_view key);

// Reads a text member into `out`: missing or null leaves it; another type is an error naming the key.
Error readString(const boost::json::object& obj, std::string_view key, std::string& out);
Error readBool(const boost::json::object& obj, std::string_view key, bool& out);
Error readInt(const boost::json::object& obj, std::string_view key, std::int64_t& out);

}  // namespace velnor::json
