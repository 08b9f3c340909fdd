/*
 * Turns a failed dial or exchange into a short cause code, and a cause code into the sentence a
 * person reads. The two steps are joined only by the code's text, and each code the first can
 * return has an entry in the second's table. Neither keeps changing state, so calls need no lock
 * or order.
 */
#include "net/cause.h"

#include <utility>

#include "net/fault.h"

namespace velnor::net {

std::string_view faultCause(const Error& err) {
  // Looked at before the dial fault, so an error that carries both counts as a timeout.
  if (errorAs<exchangeTimedOut>(err)) return cause::timeout;
  const auto* fault = errorAs<dialFault>(err);
  if (!fault) return cause::unreachable;
  switch (*fault) {
    case dialFault::notFound: return cause::notFound;
    case dialFault::noNetwork: return cause::noNetwork;
    case dialFault::timeout: return cause::timeout;
    case dialFault::certificate: return cause::certificate;
    // A refused connection or a handshake that failed with no certificate fault shares the general
    // answer below.
    case dialFault::connect:
    case dialFault::tls: break;
  }
  return cause::unreachable;
}

std::string_view causeSentence(std::string_view code) {
  namespace c = cause;
  static constexpr std::pair<std::string_view, std::string_view> sentences[] = {
      {c::linkRefused, "Velnor refused this computer's link. Link this computer again."},
      {c::appTrouble, "Velnor had a problem. This server tries again by itself."},
      {c::certificate, "Velnor's certificate can't be trusted. Check this computer's date and time."},
      {c::notFound, "Velnor's address can't be found. Check this computer's internet connection."},
      {c::timeout, "Velnor didn't answer in time. Check this computer's internet connection."},
      {c::noNetwork, "This computer has no network connection. Check its network cable or Wi-Fi."},
      {c::unreachable, "Can't reach Velnor. Check this computer's internet connection."},
      {c::takeover, "Another computer is using this link. This server tries again in a minute."},
      {c::lost, "The connection to Velnor was lost. This server tries again by itself."},
      {c::noWelcome, "Velnor answered but hasn't let this server in yet. This server keeps trying."},
      {c::unsafeAddress, "The saved connection address isn't Velnor's own. Link this computer again."},
      {c::waiting, "Velnor hasn't answered yet. This server keeps trying."},
  };
  // Compares characters, not pointers: "timeout" from any source passes four entries and matches
  // the fifth.
  for (const auto& [name, sentence] : sentences) {
    if (name == code) return sentence;
  }
  return {};
}

}  // namespace velnor::net
