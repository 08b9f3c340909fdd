#include "net/tls.h"

namespace velnor::net {

// OpenSSL's default paths are the system's trusted roots here (Debian's ca-certificates).
Error addSystemRoots(boost::asio::ssl::context&) { return {}; }

}  // namespace velnor::net
