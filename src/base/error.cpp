/*
 * Builds errors as shared chains of nodes, each holding its full text, and turns errno values and
 * exceptions into text.
 */
#include "base/error.h"

#include <system_error>

namespace velnor {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, nullptr})) {}

const std::string& Error::text() const {
  // Static, so the returned reference stays valid for a success too.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error wrapText(Error cause, std::string phrase) {
  if (!cause) return Error(std::move(phrase));
  auto node = std::make_shared<Error::Node>();
  // The cause's text is already complete, so one join covers the whole chain: "a" around "b: c"
  // gives "a: b: c".
  node->text = std::move(phrase) + ": " + cause.text();
  node->cause = cause.node_;
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

Error errnoError(int err, std::string_view what) {
  const std::error_code ec(err, std::generic_category());
  return Error::of(ec, fmt::format("{}: {}", what, ec.message()));
}

std::string exceptionText(const std::exception_ptr& ex) {
  try {
    // Rethrowing is the way to reach the exception's type; `ex` must not be null.
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

void reportLine(const ReportFn& report, std::string_view line) {
  if (report) return report(line);
  fmt::print(stderr, "{}\n", line);
}

}  // namespace velnor
