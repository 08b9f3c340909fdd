#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/wintext.h"

namespace velnor::platform {

std::string defaultDataDir() {
  wchar_t* folder = nullptr;
  std::string base = "C:\\ProgramData";  // where the system keeps it when it can't be asked
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) && folder) base = narrow(folder);
  CoTaskMemFree(folder);
  return base + "\\Velnor Server";
}

}  // namespace velnor::platform
