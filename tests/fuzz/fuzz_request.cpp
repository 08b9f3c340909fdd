// The request reader against Boost.JSON as the strict reference, on the first value only (ours
// ignores what follows it, so Boost.JSON is asked to stop there too):
// - what ours accepts, Boost.JSON accepts;
// - what Boost.JSON accepts as a message with the right type for every known key, ours accepts
//   unless it is nested deeper than our bound;
// - when both accept and no field's key repeats, every field holds what Boost.JSON read (strings
//   with bad bytes replaced, the id as its exact text, numbers as their text).
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "relay/proto.h"

namespace velnor::fuzz {
namespace {

namespace json = boost::json;
using relay::JsonValue;

// The top-level keys of the message in order, each with the kind of its value, as Boost.JSON
// saw them before folding repeats away.
struct KeyLister {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  struct Member {
    std::string key;
    json::kind kind = json::kind::null;
  };
  std::vector<Member> members;
  std::string key;
  int depth = 0;
  bool topIsObject = false;

  void value(json::kind k) {
    if (depth == 1 && !members.empty() && members.back().kind == json::kind::null) members.back().kind = k;
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    value(json::kind::array);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(json::error_code&) {
    if (depth == 0) topIsObject = true;
    value(json::kind::object);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) {
    value(json::kind::string);
    return true;
  }
  bool on_string(json::string_view, std::size_t, json::error_code&) {
    value(json::kind::string);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      members.push_back({std::move(key), json::kind::null});
      key.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) {
    value(json::kind::int64);
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    value(json::kind::uint64);
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    value(json::kind::double_);
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    value(json::kind::bool_);
    return true;
  }
  bool on_null(json::error_code&) { return true; }  // stays null
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

enum class Field { None, Text, ID, P, PS, Bool };

Field fieldOf(std::string_view key, std::string* name) {
  std::string lower;
  for (char c : replaceBad(key)) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  *name = lower;
  if (lower == "t" || lower == "clinic" || lower == "op" || lower == "c" || lower == "sql") return Field::Text;
  if (lower == "id") return Field::ID;
  if (lower == "p") return Field::P;
  if (lower == "ps") return Field::PS;
  if (lower == "begin" || lower == "wipe") return Field::Bool;
  return Field::None;
}

bool typeFits(Field f, json::kind k) {
  if (k == json::kind::null) return true;
  switch (f) {
    case Field::Text: return k == json::kind::string;
    case Field::P: return k == json::kind::array;
    case Field::PS: return k == json::kind::array;  // elements checked on the value
    case Field::Bool: return k == json::kind::bool_;
    default: return true;
  }
}

json::value reference(std::string_view text) {
  json::value v;
  json::error_code ec;
  if (!referenceParse(neutraliseSurrogates(text), v, ec)) failed("a kept text does not parse", text);
  return v;
}

// Boost.JSON's reading of a double is not always correctly rounded (and can depend on what
// follows the number), and it reads 0e400 as NaN: two readings of one text are alike when they
// are within a few units in the last place, or both beyond the range of finite doubles.
bool closeDouble(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (std::isinf(x) || std::isinf(y) || std::fabs(x) > 1e307 || std::fabs(y) > 1e307) {
    return std::signbit(x) == std::signbit(y) && std::fabs(x) > 1e307 && std::fabs(y) > 1e307;
  }
  if (std::fabs(x) < 1e-300 && std::fabs(y) < 1e-300) return true;
  return std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
}

bool equalRef(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_:
      return closeDouble(a.get_double(), b.get_double());
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equalRef(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const auto* other = y.if_contains(m.key());
        if (!other || !equalRef(m.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool same(const JsonValue& ours, const json::value& ref) {
  switch (ours.kind) {
    case JsonValue::Null: return ref.is_null();
    case JsonValue::Bool: return ref.is_bool() && ref.get_bool() == ours.b;
    case JsonValue::String: return ref.is_string() && replaceBad(ref.get_string()) == ours.text;
    case JsonValue::Number: return ref.is_number() && equalRef(reference(ours.text), ref);
    case JsonValue::Array: {
      if (!ref.is_array() || ref.get_array().size() != ours.items.size()) return false;
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        if (!same(ours.items[i], ref.get_array()[i])) return false;
      }
      return true;
    }
    case JsonValue::Object: {
      if (!ref.is_object()) return false;
      std::map<std::string, const json::value*> keyed;
      for (const auto& m : ref.get_object()) {
        if (!keyed.emplace(replaceBad(std::string_view(m.key().data(), m.key().size())), &m.value()).second) {
          return true;  // two keys alike once bad bytes are replaced: nothing to compare by
        }
      }
      std::map<std::string, const JsonValue*> mine;
      for (const auto& [k, v] : ours.members) {
        if (!mine.emplace(k, &v).second) return true;  // repeats folded away by the reference
      }
      if (mine.size() != keyed.size()) return false;
      for (const auto& [k, v] : mine) {
        auto it = keyed.find(k);
        if (it == keyed.end() || !same(*v, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// A parameter as the reader keeps it: scalars whole, a list only as a list, an object only by the
// member that decides what it decodes to (the last "$b" while every key is "$b", else another key).
bool sameParam(const JsonValue& ours, const json::value& ref) {
  switch (ours.kind) {
    case JsonValue::Array: return ref.is_array() && ours.items.empty();
    case JsonValue::Object: {
      if (!ref.is_object()) return false;
      const auto& obj = ref.get_object();
      bool allB = true;
      for (const auto& m : obj) {
        if (replaceBad(std::string_view(m.key().data(), m.key().size())) != "$b") allB = false;
      }
      if (ours.members.empty()) return obj.empty();
      if (ours.members.size() != 1) return false;
      const auto& [key, value] = ours.members[0];
      if (key != "$b") return !allB;
      const auto* b = obj.if_contains("$b");
      return allB && b && sameParam(value, *b);
    }
    default: return same(ours, ref);
  }
}

bool sameList(const std::vector<JsonValue>& ours, const json::value& ref) {
  if (!ref.is_array() || ref.get_array().size() != ours.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (!sameParam(ours[i], ref.get_array()[i])) return false;
  }
  return true;
}

void compareFields(const relay::request& r, const json::object& obj, std::string_view input) {
  std::map<std::string, const json::value*> byField;
  for (const auto& m : obj) {
    std::string name;
    if (fieldOf(std::string_view(m.key().data(), m.key().size()), &name) != Field::None) byField[name] = &m.value();
  }
  auto text = [&](const char* name, const std::string& got) {
    auto it = byField.find(name);
    const std::string want = (it == byField.end() || it->second->is_null())
                                 ? std::string()
                                 : replaceBad(it->second->get_string());
    check(got == want, name, input);
  };
  text("t", r.T);
  text("clinic", r.Clinic);
  text("op", r.Op);
  text("c", r.C);
  text("sql", r.SQL);
  auto flag = [&](const char* name, bool got) {
    auto it = byField.find(name);
    check(got == (it != byField.end() && it->second->is_bool() && it->second->get_bool()), name, input);
  };
  flag("begin", r.Begin);
  flag("wipe", r.Wipe);

  auto id = byField.find("id");
  if (id == byField.end() || id->second->is_null()) {
    check(!r.ID.has_value(), "id present", input);
  } else {
    check(r.ID.has_value(), "id missing", input);
    const std::string& raw = *r.ID;
    check(!raw.empty() && raw.front() > ' ' && raw.back() > ' ', "id text not trimmed", raw);
    check(equalRef(reference(raw), *id->second), "id text reads back differently", input);
  }

  auto p = byField.find("p");
  if (p == byField.end() || p->second->is_null()) {
    check(r.P.empty(), "p not empty", input);
  } else {
    check(r.P.size() == p->second->get_array().size(), "p length", input);
    check(sameList(r.P.items(), *p->second), "p differs", input);
  }
  auto ps = byField.find("ps");
  if (ps == byField.end() || ps->second->is_null()) {
    check(r.PS.empty(), "ps not empty", input);
  } else {
    const auto& lists = ps->second->get_array();
    const auto ours = r.PS.lists();
    check(lists.size() == r.PS.size() && ours.size() == lists.size(), "ps length", input);
    for (std::size_t i = 0; i < lists.size() && i < ours.size(); ++i) {
      const bool fits = lists[i].is_null() ? ours[i].empty() : sameList(ours[i].items(), lists[i]);
      check(fits, "ps list differs", input);
    }
  }
}

}  // namespace
}  // namespace velnor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto ours = velnor::relay::readRequest(input);

  const std::string neutral = neutraliseSurrogates(input);
  json::value ref;
  json::error_code ec;
  const bool refOK = referenceParse(neutral, ref, ec);
  if (ours.ok() && !refOK) {
    // Exponents beyond what Boost.JSON counts are numbers all the same, not malformed structure.
    if (ec != json::error::exponent_overflow) failed("accepted what a strict parser rejects", input);
    return 0;
  }
  if (!refOK) return 0;

  json::basic_parser<KeyLister> lister(referenceOptions());
  lister.write_some(false, neutral.data(), neutral.size(), ec);
  check(!ec, "reference parsers disagree", input);
  const auto& members = lister.handler().members;

  // Whether the message's types fit: the top is an object (or null), and every occurrence of a
  // known key holds the right type.
  bool typesFit = ref.is_null() || ref.is_object();
  bool repeats = false;
  std::map<std::string, int> seen;
  for (const auto& m : members) {
    std::string name;
    const Field f = fieldOf(m.key, &name);
    if (f == Field::None) continue;
    if (!typeFits(f, m.kind)) typesFit = false;
    if (++seen[name] > 1) repeats = true;
  }
  if (!typesFit) {
    check(!ours.ok(), "accepted a wrong type", input);
    return 0;
  }
  if (repeats) return 0;  // the reference kept only one occurrence of each: nothing more to judge by
  // Elements of "ps" must be lists or null.
  if (ref.is_object()) {
    for (const auto& m : ref.get_object()) {
      std::string name;
      if (fieldOf(std::string_view(m.key().data(), m.key().size()), &name) != Field::PS || !m.value().is_array()) continue;
      for (const auto& e : m.value().get_array()) {
        if (!e.is_array() && !e.is_null()) typesFit = false;
      }
    }
  }
  if (!typesFit) {
    check(!ours.ok(), "accepted a wrong type in ps", input);
    return 0;
  }
  if (!ours.ok()) {
    if (ours.error().text().find("nested too deeply") == std::string::npos) {
      failed("rejected a well-formed message with the right types", ours.error().text() + "\n" + std::string(input));
    }
    return 0;
  }
  if (ref.is_object()) compareFields(*ours, ref.get_object(), input);
  return 0;
}
