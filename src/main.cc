#include <clocale>

#include "cmd/cmd.h"
#include "sys/signals.h"
#include "sys/terminal.h"
#include "templates/space_templates.h"

int main(int argc, char** argv) {
  norvane::sys::HoldStandardDescriptors();
  norvane::sys::IgnoreBrokenPipe();
  // File names in archives and paths are UTF-8 whatever the user's locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  norvane::cmd::TemplateFS = norvane::templates::SpaceTemplates();
  return norvane::cmd::Execute(argc, argv);
}
