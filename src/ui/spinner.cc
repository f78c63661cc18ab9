#include "ui/spinner.h"

#include <unistd.h>

#include "ui/style.h"

namespace norvane::ui {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

sys::Status RunWithSpinner(const std::string& title, const Action& action) {
  Info(title);
  sys::Status result = action();
  if (!result) {
    Error(title + " — failed: " + result.error().message());
    return result;
  }
  Success(title);
  return {};
}

}  // namespace norvane::ui
