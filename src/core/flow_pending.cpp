// Until the sign-in flow is built, the page's sign-in actions answer that it isn't there yet.
#include "core/app.h"

namespace velnor {

namespace {
link::flowAnswer notYet() {
  link::flowAnswer a;
  a.Error = "Signing in from this page isn't available in this build yet.";
  return a;
}
}  // namespace

link::flowAnswer App::flowLogin(const std::string&, const std::string&) { return notYet(); }
link::flowAnswer App::flowCode(const std::string&) { return notYet(); }
link::flowAnswer App::flowReplace() { return notYet(); }
void App::flowCancel() {}

}  // namespace velnor
