// The files of the web folder, carried inside the program: a build step turns web/* into a
// generated source, so the page needs no files beside the executable.
#pragma once

#include <optional>
#include <string_view>

namespace velnor::page {

// The bytes of an embedded file by its path ("web/page.js"); none when there is no such file.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace velnor::page
