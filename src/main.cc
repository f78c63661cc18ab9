#include "cmd/cmd.h"
#include "sys/signals.h"
#include "sys/terminal.h"
#include "templates/space_templates.h"

int main(int argc, char** argv) {
  norvane::sys::HoldStandardDescriptors();
  norvane::sys::IgnoreBrokenPipe();
  norvane::cmd::TemplateFS = norvane::templates::SpaceTemplates();
  return norvane::cmd::Execute(argc, argv);
}
