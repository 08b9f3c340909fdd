// The page's HTML, from the embedded template web/page.html filled with the status record and the
// CSRF token. The engine escapes every inserted value for HTML text and quoted attributes.
#pragma once

#include <string>

#include "base/error.h"
#include "page/status.h"

namespace velnor::page {

// Parses the template once; the program calls it at start and stops when it fails.
Error loadTemplate();

// The page for `s`. A failure of the engine is returned; `out` keeps what was made before it.
Error renderPage(const pageStatus& s, const std::string& csrf, std::string& out);

}  // namespace velnor::page
