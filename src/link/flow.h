// The page's sign-in flow: the answer that each of its steps gives the page. The flow itself (its
// lock, its expiry and the four operations the page's POST endpoints call) is built around this.
#pragma once

#include <string>

namespace velnor::link {

// What a sign-in step answers. Empty members are left out of the JSON written for the page; an
// answer with nothing set (a cancel) is written as {}.
struct flowAnswer {
  std::string Step;      // "step": "code", "replace" or "done"
  std::string LinkedTo;  // "linked_to": with "replace", the computer that holds the link now
  std::string Clinic;    // "clinic": with "done", the clinic this computer is now linked to
  std::string Error;     // "error": a sentence for the person; the page stays on its step
};

}  // namespace velnor::link
