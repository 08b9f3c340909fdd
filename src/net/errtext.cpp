/*
 * Words system codes through the platform layer, falling back on the code's own message when that
 * gives none.
 */
#include "net/errtext.h"

#include "platform/syserror.h"

namespace velnor::net {

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    if (auto text = platform::systemErrorText(ec.value())) return *std::move(text);
  }
  return ec.message();
}

}  // namespace velnor::net
