// Why the relay's connection to the web application isn't up, as a short code beside the problem's
// text: the connector sets it, and the page and the status command turn it into a sentence of what
// to do (page::problemSentence). In net, so that the page needs nothing of the relay for them.
#pragma once

namespace velnor::net::cause {

inline constexpr char linkRefused[] = "link_refused";  // the handshake was answered 401 or 403
inline constexpr char appTrouble[] = "app_trouble";    // answered 5xx: Velnor had a problem
inline constexpr char certificate[] = "certificate";   // Velnor's certificate can't be trusted
inline constexpr char notFound[] = "not_found";        // the address's name can't be found
inline constexpr char timeout[] = "timeout";           // no answer within the dial's limit
inline constexpr char noNetwork[] = "no_network";      // this computer has no network to reach it by
inline constexpr char unreachable[] = "unreachable";   // any other failed dial or answer
inline constexpr char takeover[] = "takeover";         // 4409: another connection with the link took over
inline constexpr char lost[] = "lost";                 // the connection had opened and then ended
inline constexpr char noWelcome[] = "no_welcome";      // open, and the welcome hasn't come
inline constexpr char unsafeAddress[] = "unsafe_address";  // the saved address isn't Velnor's own: not dialled
inline constexpr char waiting[] = "waiting";           // trying, and no attempt has ended yet

}  // namespace velnor::net::cause
