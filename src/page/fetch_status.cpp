#include "page/status.h"

namespace velnor::page {

Result<pageStatus> fetchStatus(int) { return Error("no HTTP client in this build"); }

}  // namespace velnor::page
