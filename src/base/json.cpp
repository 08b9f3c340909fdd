/*
 * Wraps Boost.JSON both ways: writing serializes first and escapes afterwards, while the typed
 * readers find their value through member() and check its type before assigning. They return an
 * empty Error for a missing or null member too, so callers put the default in out beforehand.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"

namespace velnor::json {

namespace {

// <, > and & can only stand inside strings in serialized JSON, so escaping them in the whole
// text is exact.
std::string htmlSafe(std::string s) {
  std::string out;
  // A lower bound only, since an escaped character grows from one byte to six: a<b goes from 3 to
  // 8.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string write(const boost::json::value& v) { return htmlSafe(boost::json::serialize(v)); }

std::string writeString(std::string_view s) { return htmlSafe(boost::json::serialize(boost::json::string(s))); }

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports bad text through ec instead of throwing.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error(ec.message());
  return v;
}

const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const boost::json::value* found = nullptr;
  // Runs to the end without a break so the last match wins: for key "id", members "ID" then "Id"
  // give "Id".
  for (const auto& kv : obj) {
    if (equalFoldASCII(kv.key(), key)) found = &kv.value();
  }
  return found;
}

Error readString(const boost::json::object& obj, std::string_view key, std::string& out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errorf("cannot read {} into a text", quote(key));
  out = std::string(v->get_string());
  return {};
}

Error readBool(const boost::json::object& obj, std::string_view key, bool& out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return errorf("cannot read {} into true or false", quote(key));
  out = v->get_bool();
  return {};
}

Error readInt(const boost::json::object& obj, std::string_view key, std::int64_t& out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return {};
  // Either integer kind is taken if it fits: an unsigned 7 passes, 9223372036854775808 is refused,
  // and so is 1.0, which is held as a double.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return errorf("cannot read {} into an integer", quote(key));
  }
  return {};
}

}  // namespace velnor::json
