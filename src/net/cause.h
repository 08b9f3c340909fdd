// Why Velnor can't be reached or used, as a short code, and the one sentence of what is wrong and
// what to do for each. The connection line (relay), the page and the status command, and the
// sign-in (link) all say a cause in these words, so a person reads the same thing wherever the
// same fault shows. The page's script carries the same sentences.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velnor::net {

namespace cause {
inline constexpr char linkRefused[] = "link_refused";  // the handshake was answered 401 or 403
inline constexpr char appTrouble[] = "app_trouble";    // answered 5xx: Velnor had a problem
inline constexpr char certificate[] = "certificate";   // Velnor's certificate can't be trusted
inline constexpr char notFound[] = "not_found";        // the address's name can't be found
inline constexpr char timeout[] = "timeout";           // no answer within the limit
inline constexpr char noNetwork[] = "no_network";      // this computer has no network to reach it by
inline constexpr char unreachable[] = "unreachable";   // any other failed dial or answer
inline constexpr char takeover[] = "takeover";         // 4409: another connection with the link took over
inline constexpr char lost[] = "lost";                 // the connection had opened and then ended
inline constexpr char noWelcome[] = "no_welcome";      // open, and the welcome hasn't come
inline constexpr char unsafeAddress[] = "unsafe_address";  // the saved address isn't Velnor's own: not dialled
inline constexpr char waiting[] = "waiting";           // trying, and no attempt has ended yet
}  // namespace cause

// The cause of a dial or an exchange that got no answer, by the dialFault its error carries
// (net/fault.h): not_found, no_network, timeout (also for an exchange that ran out of time),
// certificate; unreachable for anything else.
std::string_view faultCause(const Error& err);

// The sentence for a cause of the connection; empty for a cause this program doesn't know.
std::string_view causeSentence(std::string_view cause);

// What a sign-in says for Velnor's own trouble (an answer of 5xx): the person, not this server,
// is the one to try again.
inline constexpr std::string_view kSignInTrouble = "Velnor had a problem; try again in a few minutes.";

}  // namespace velnor::net
