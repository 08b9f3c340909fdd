// Errors are values. An Error is empty (success) or holds a message, an optional typed value
// (sqlite::Err, relay::errValue, ...) and the cause it wraps. wrap() puts a short lower-case
// phrase in front of a cause ("can't open /x: <cause>") and keeps the cause reachable, so
// errorAs<T>() finds a typed error anywhere in the chain. Result<T> is a value or an Error.
// No exception crosses a module boundary; the one exception kept is sqlite::OutOfMemory.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace velnor {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);

  // An error carrying a typed value (found again with errorAs<T>) and its message.
  template <class T>
  static Error of(T value, std::string message) {
    Error e(std::move(message));
    auto node = std::const_pointer_cast<Node>(e.node_);
    node->value = std::make_shared<T>(std::move(value));
    node->type = &typeid(T);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }  // true when this is a failure
  bool ok() const { return node_ == nullptr; }

  // The whole text, causes included. Empty for success.
  const std::string& text() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;

  template <class T>
  friend const T* errorAs(const Error& err);
  friend Error wrapText(Error cause, std::string phrase);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The first typed value of kind T in the chain, or nullptr.
template <class T>
const T* errorAs(const Error& err) {
  for (auto n = err.node_; n; n = n->cause) {
    if (n->type && *n->type == typeid(T)) return static_cast<const T*>(n->value.get());
  }
  return nullptr;
}

// "phrase: cause" keeping the cause reachable. A success cause gives a plain error of the phrase.
Error wrapText(Error cause, std::string phrase);

template <class... Args>
Error wrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrapText(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// An error from an errno value, "what: <the system's message>", carrying its std::error_code.
Error errnoError(int err, std::string_view what);

// What a caught exception says: its what(), or "an unknown exception" for one that isn't a
// std::exception. For the places that catch at a thread's or a coroutine's end.
std::string exceptionText(const std::exception_ptr& ex);

// Where a line about a failure that no caller waits for goes: a throw that escaped a pool's task
// or a network handler. The program passes its log; reportLine() writes to standard error when
// `report` is empty.
using ReportFn = std::function<void(std::string_view line)>;
void reportLine(const ReportFn& report, std::string_view line);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                        // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) { assert(std::get<1>(v_)); }  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; an empty Error when this holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velnor
