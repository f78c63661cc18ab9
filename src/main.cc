#include <fcntl.h>

#include <cerrno>
#include <clocale>

#include "cmd/cmd.h"
#include "sys/signals.h"
#include "templates/space_templates.h"

namespace {

// A closed standard descriptor would go to the next file the tool opens, and
// status lines would land in it. /dev/null opened read-only takes its place:
// writes to it still fail, as they did on the closed descriptor.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  norvane::sys::IgnoreBrokenPipe();
  // File names in archives and paths are UTF-8 whatever the user's locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  norvane::cmd::TemplateFS = norvane::templates::SpaceTemplates();
  return norvane::cmd::Execute(argc, argv);
}
