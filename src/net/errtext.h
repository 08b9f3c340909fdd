// The words of a network error code for messages. A code of the system's own calls (on Windows a
// Winsock code such as 10048) reads as the system's description, the one way every system error
// of the program is put into words (platform/syserror.h); the codes of Asio, Beast and OpenSSL's
// own categories as those libraries say.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace velnor::net {

std::string errorText(const boost::system::error_code& ec);

}  // namespace velnor::net
