// The security identifier Windows gives a service's own account ("NT SERVICE\<name>"), computed
// from the name alone so the installer can name it in an access list before the service exists.
#pragma once

#include <string>
#include <string_view>

namespace velnor::platform {

// "S-1-5-80-" and the five little-endian 32-bit words of SHA-1 over the upper-cased name in
// UTF-16LE. `name` is UTF-8; its letters are upper-cased as the system does for service names.
std::string serviceSID(std::string_view name);

}  // namespace velnor::platform
