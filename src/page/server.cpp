// The local page's server. Until the page is built, starting it is a no-op that succeeds, so the
// start-up order stays as it will be.
#include "core/app.h"

namespace velnor {

Error App::startPage() { return {}; }

void App::stopPage(std::chrono::nanoseconds) {}

}  // namespace velnor
