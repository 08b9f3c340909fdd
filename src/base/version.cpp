/*
 * Builds the user agent text once, on first use; later calls return it.
 */
#include <string>

#include "base/version.h"

namespace velnor {

std::string_view userAgent() {
  static const std::string ua = "Velnor-Clinic-Server/" + std::string(kVersion) + " (" + std::string(kPlatform) + ")";
  return ua;
}

}  // namespace velnor
