#include "relay/proto.h"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "sqlite/sqlite.h"

namespace velnor::relay {
namespace {

enum class Key { None, T, Clinic, ID, Op, C, SQL, P, PS, Begin, Wipe };

// `key` equals the lower-case `name` without regard to ASCII case.
bool foldEq(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != name[i]) return false;
  }
  return true;
}

// Every field's key is lower case and no two fold alike, so the exact match and the match
// without regard to case always name the same field.
Key classify(std::string_view k) {
  switch (k.size()) {
    case 1:
      if (foldEq(k, "t")) return Key::T;
      if (foldEq(k, "c")) return Key::C;
      if (foldEq(k, "p")) return Key::P;
      break;
    case 2:
      if (foldEq(k, "id")) return Key::ID;
      if (foldEq(k, "op")) return Key::Op;
      if (foldEq(k, "ps")) return Key::PS;
      break;
    case 3:
      if (foldEq(k, "sql")) return Key::SQL;
      break;
    case 4:
      if (foldEq(k, "wipe")) return Key::Wipe;
      break;
    case 5:
      if (foldEq(k, "begin")) return Key::Begin;
      break;
    case 6:
      if (foldEq(k, "clinic")) return Key::Clinic;
      break;
  }
  return Key::None;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(const char* p, unsigned& u) {
  u = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    u = (u << 4) | static_cast<unsigned>(d);
  }
  return true;
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Empties the list; its room stays for the next one.
void clear(paramList& list) {
  list.values.clear();
  list.count = 0;
  list.undecodable = {};
}

// One pass over the message. Every member returns false on the first fault, which is kept in
// why_/at_; the message is then unreadable as a whole.
class Reader {
 public:
  explicit Reader(std::string_view s) : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}

  // Reads the message into `r`, which the caller has emptied.
  Error run(request& r) {
    if (!message(r)) return Error(fmt::format("unreadable message: {} at byte {}", why_, at_ - begin_));
    return {};
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  const char* why_ = "";
  const char* at_ = nullptr;
  std::string key_;            // a key that holds escapes, decoded

  bool fail(const char* why) {
    why_ = why;
    at_ = p_;
    return false;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool message(request& r) {
    ws();
    if (p_ == end_) return fail("no value");
    if (*p_ == 'n') return literal("null");  // a null message is an empty one
    if (*p_ != '{') return fail("not an object");
    ++p_;
    ws();
    if (peek() == '}') return true;
    for (;;) {
      ws();
      if (peek() != '"') return fail("expected a key");
      Key k;
      if (!key(k)) return false;
      ws();
      if (peek() != ':') return fail("expected ':'");
      ++p_;
      ws();
      if (!field(k, r)) return false;
      ws();
      const int c = peek();
      ++p_;
      if (c == ',') continue;
      if (c == '}') return true;  // what follows the first value is ignored
      --p_;
      return fail("expected ',' or '}'");
    }
  }

  // A top-level key, matched to its field without copying unless it holds escapes.
  bool key(Key& k) {
    const char* q = p_ + 1;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q < end_ && *q == '"') {
      k = classify(std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1)));
      p_ = q + 1;
      return true;
    }
    key_.clear();
    if (!string(key_)) return false;
    k = classify(key_);
    return true;
  }

  bool field(Key k, request& r) {
    switch (k) {
      case Key::None: return skipValue(1);
      case Key::T: return text(r.T);
      case Key::Clinic: return text(r.Clinic);
      case Key::Op: return text(r.Op);
      case Key::C: return text(r.C);
      case Key::SQL: return text(r.SQL);
      case Key::Begin: return boolean(r.Begin);
      case Key::Wipe: return boolean(r.Wipe);
      case Key::ID: {
        if (peek() == 'n') {
          r.ID.reset();
          return literal("null");
        }
        const char* start = p_;
        if (!skipValue(1)) return false;
        r.ID.emplace(start, p_);
        return true;
      }
      case Key::P:
        clear(r.P);
        if (peek() == 'n') return literal("null");
        if (peek() != '[') return fail("\"p\" is not a list");
        return params(2, r.P);
      case Key::PS: {
        r.PS.json.clear();
        r.PS.count = 0;
        if (peek() == 'n') return literal("null");
        if (peek() != '[') return fail("\"ps\" is not a list");
        const char* start = p_;
        if (!checkLists(r.PS.count)) return false;
        r.PS.json.assign(start, p_);
        return true;
      }
    }
    return fail("unknown field");
  }

  bool text(std::string& out) {
    out.clear();
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return fail("a text field holds another type");
    return string(out);
  }

  bool boolean(bool& out) {
    switch (peek()) {
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = false; return literal("null");
    }
    return fail("a yes/no field holds another type");
  }

  // "ps": a list whose elements are lists (or null, an empty list), checked and counted.
  bool checkLists(std::size_t& count) {
    return container(2, ']', [&] {
      std::size_t ignored = 0;
      ++count;
      if (peek() == '[') return countList(3, ignored);
      if (peek() == 'n') return literal("null");
      return fail("an element of \"ps\" is not a list");
    });
  }

  // The elements of the list, or the members of the object, that opens here at `depth`, each read
  // by `one` (which leaves p_ after it); p_ ends after the closer.
  template <class F>
  bool container(int depth, char closer, F&& one) {
    if (depth > maxDepth) return fail("nested too deeply");
    ++p_;
    ws();
    if (peek() == closer) {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!one()) return false;
      if (!next(closer)) return false;
      if (p_[-1] == closer) return true;
    }
  }

  // An object member's key and colon, the key decoded into `key` unless it is null.
  bool memberKey(std::string* key) {
    if (peek() != '"') return fail("expected a key");
    if (!(key ? string(*key) : skipString())) return false;
    ws();
    if (peek() != ':') return fail("expected ':'");
    ++p_;
    ws();
    return true;
  }

  // After an element: white space, then "," (more follow) or the closer (consumed either way).
  bool next(char closer) {
    ws();
    const int c = peek();
    if (c == ',' || c == closer) {
      ++p_;
      return true;
    }
    return fail(closer == ']' ? "expected ',' or ']'" : "expected ',' or '}'");
  }

  // A list at `depth`, checked and its elements counted; p_ at its "[".
  bool countList(int depth, std::size_t& count) {
    return container(depth, ']', [&] {
      ++count;
      return skipValue(depth);
    });
  }

 public:
  // A parameter list at `depth` (p_ at its "["), read into `out` as paramList says.
  bool params(int depth, paramList& out) {
    return container(depth, ']', [&] {
      if (out.count < maxParams) {
        if (!param(out.values.emplace_back(), depth)) return false;
      } else {
        if (out.count == maxParams) {
          // No statement can take this list, so only its first undecodable element matters.
          for (const auto& v : out.values) noteUndecodable(out, v);
          std::vector<JsonValue>().swap(out.values);
        }
        JsonValue v;
        if (!param(v, depth)) return false;
        noteUndecodable(out, v);
      }
      ++out.count;
      return true;
    });
  }

  // The lists of "ps" (p_ at its "["), each read in turn and handed to `each`.
  bool lists(const std::function<bool(const paramList&)>& each) {
    if (peek() != '[') return false;
    paramList list;
    return container(2, ']', [&] {
      list = {};
      if (peek() == 'n' ? !literal("null") : !params(3, list)) return false;
      return each(list);
    });
  }

  // One parameter value at `depth`, read only as far as decodeParam looks: a list's elements
  // are passed over, and of an object's members only the one that decides is kept (the last
  // "$b" while every key is "$b", else the first other key), so no value costs more memory than
  // its own strings.
  bool param(JsonValue& v, int depth) {
    switch (peek()) {
      case '"': v.kind = JsonValue::String; return string(v.text);
      case '[': v.kind = JsonValue::Array; return skipList(depth + 1);
      case '{': v.kind = JsonValue::Object; return members(v.members, depth + 1);
      case 't': v.kind = JsonValue::Bool; v.b = true; return literal("true");
      case 'f': v.kind = JsonValue::Bool; v.b = false; return literal("false");
      case 'n': v.kind = JsonValue::Null; return literal("null");
      case -1: return fail("unexpected end");
    }
    const char* start = p_;
    if (!number()) return false;
    v.kind = JsonValue::Number;
    v.text.assign(start, p_);
    return true;
  }

 private:
  static void noteUndecodable(paramList& list, const JsonValue& v) {
    if (list.undecodable) return;
    auto d = decodeParam(v);
    if (!d) list.undecodable = d.error();
  }

  bool members(std::vector<std::pair<std::string, JsonValue>>& out, int depth) {
    bool other = false;  // a key other than "$b" was seen: nothing after it matters
    return container(depth, '}', [&] {
      key_.clear();
      if (!memberKey(other ? nullptr : &key_)) return false;
      if (other) return skipValue(depth);
      other = key_ != "$b";
      out.clear();
      auto& m = out.emplace_back(key_, JsonValue());
      return other ? skipValue(depth) : param(m.second, depth);
    });
  }

  // One value checked and passed over.
  bool skipValue(int depth) {
    switch (peek()) {
      case '"': return skipString();
      case '[': return skipList(depth + 1);
      case '{': return skipObject(depth + 1);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case -1: return fail("unexpected end");
    }
    return number();
  }

  bool skipList(int depth) {
    return container(depth, ']', [&] { return skipValue(depth); });
  }

  bool skipObject(int depth) {
    return container(depth, '}', [&] { return memberKey(nullptr) && skipValue(depth); });
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++p_;
    } else {
      return fail("unexpected character");
    }
    if (peek() == '.') {
      ++p_;
      if (!isDigit(peek())) return fail("invalid number");
      while (isDigit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!isDigit(peek())) return fail("invalid number");
      while (isDigit(peek())) ++p_;
    }
    return true;
  }

  // A string decoded into `out` (appended); p_ at its opening quote.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ += plainRun(p_, static_cast<std::size_t>(end_ - p_));
      out.append(run, p_);
      if (p_ == end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(&out)) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in a string");
      char32_t cp;
      const int len = utf8Sequence(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_), cp);
      if (len > 0) {
        out.append(p_, static_cast<std::size_t>(len));
        p_ += len;
      } else {
        out += "\xEF\xBF\xBD";  // each byte of a bad sequence becomes one U+FFFD
        ++p_;
      }
    }
  }

  bool skipString() {
    ++p_;
    for (;;) {
      p_ += plainRun(p_, static_cast<std::size_t>(end_ - p_));
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) ++p_;  // not looked at when skipped
      if (p_ == end_) return fail("unterminated string");
      if (static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') continue;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return fail("control character in a string");
      if (!escape(nullptr)) return false;
    }
  }

  // A backslash escape, decoded into `out` unless it is null; p_ at the backslash.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        unsigned u;
        if (end_ - p_ < 4 || !hex4(p_, u)) return fail("invalid \\u escape");
        p_ += 4;
        if (!out) return true;
        if (u >= 0xD800 && u <= 0xDBFF) {
          unsigned lo;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            p_ += 6;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            u = 0xFFFD;  // a lone leading surrogate; what follows is read on its own
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          u = 0xFFFD;
        }
        appendUTF8(*out, u);
        return true;
      }
      default:
        --p_;
        return fail("invalid escape");
    }
    if (out) out->push_back(c);
    return true;
  }
};

struct tooLarge {};
struct atMemoryLimit {};

}  // namespace

Result<request> readRequest(std::string_view message) {
  request r;
  if (Error err = readRequest(message, r)) return err;
  return r;
}

Error readRequest(std::string_view message, request& into) {
  into.T.clear();
  into.Clinic.clear();
  into.ID.reset();
  into.Op.clear();
  into.C.clear();
  into.SQL.clear();
  clear(into.P);
  into.PS.json.clear();
  into.PS.count = 0;
  into.Begin = false;
  into.Wipe = false;
  return Reader(message).run(into);
}

bool paramLists::forEach(const std::function<bool(const paramList&)>& each) const {
  if (json.empty()) return true;
  return Reader(json).lists(each);
}

std::vector<paramList> paramLists::lists() const {
  std::vector<paramList> out;
  out.reserve(count);
  forEach([&](const paramList& l) {
    out.push_back(l);
    return true;
  });
  return out;
}

std::string answerPlain(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 20);
  out += "{\"id\":";
  out += id;
  out += ",\"ok\":true}";
  return out;
}

std::string answerErr(std::string_view id, std::string_view cls, std::string_view msg) {
  std::string out;
  out.reserve(id.size() + cls.size() + msg.size() + 40);
  out += "{\"id\":";
  out += id;
  out += ",\"ok\":false,\"err\":";
  appendString(out, cls);
  out += ",\"msg\":";
  appendString(out, msg);
  out += "}";
  return out;
}

std::string answerFields(std::string_view id, std::string_view object) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!object.empty() && space(object.front())) object.remove_prefix(1);
  while (!object.empty() && space(object.back())) object.remove_suffix(1);
  if (!object.empty() && object.front() == '{') object.remove_prefix(1);
  std::string out;
  out.reserve(id.size() + object.size() + 20);
  out += "{\"id\":";
  out += id;
  out += ",\"ok\":true";
  if (object.size() < 2) {
    out += "}";
  } else {
    out += ",";
    out += object;
  }
  return out;
}

std::pair<std::string, std::string> errClass(const Error& err) {
  if (const auto* e = errorAs<sqlite::Err>(err)) {
    const char* cls = "operational";
    if (e->generic()) {
      cls = e->Prepare ? "programming" : "operational";
    } else if (e->busy() || e->memory()) {
      cls = "busy";
    } else if (e->constraint() || e->mismatch()) {
      cls = "integrity";
    } else if (e->misuse() || e->refused() || e->range()) {
      cls = "programming";
    }
    return {cls, e->Msg};
  }
  if (const auto* v = errorAs<errValue>(err)) return {"programming", v->msg};
  if (errorAs<tooLarge>(err)) return {"operational", "answer too large"};
  if (errorAs<atMemoryLimit>(err)) return {"busy", sqlite::kAtMemoryLimit};
  return {"operational", err.text()};
}

Error errTooLarge() { return Error::of(tooLarge{}, "answer too large"); }

Error errAtMemoryLimit() { return Error::of(atMemoryLimit{}, sqlite::kAtMemoryLimit); }

}  // namespace velnor::relay
