#include "ferrant/utils/recover.h"

#include <exception>
#include <string>

#include "commons/base/error.h"
#include "ferrant/log/logger.h"

namespace ferrant::utils {

namespace {

struct Fault {
  std::string text;
  std::string stack;
};

Fault CurrentFault() {
  try {
    throw;
  } catch (const commons::PanicError& e) {
    // A panic's text is its message, a line break and the stack where it was raised.
    const std::string& text = e.text();
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return {text, commons::CurrentStackTrace()};
    return {text.substr(0, nl), text.substr(nl + 1)};
  } catch (const std::exception& e) {
    return {e.what(), commons::CurrentStackTrace()};
  } catch (...) {
    return {"unknown fault", commons::CurrentStackTrace()};
  }
}

}  // namespace

void RecoverFromPanic() {
  if (!std::current_exception()) return;
  Fault fault = CurrentFault();
  log::Printf("%s: %s", fault.text, fault.stack);
  log::Errorf("Recovered from: %s", fault.text);
}

}  // namespace ferrant::utils
