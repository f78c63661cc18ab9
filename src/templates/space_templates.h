// The project templates compiled into the executable.
#pragma once

#include "sys/embed.h"

namespace norvane::templates {

// Every file under templates/, by its path ("templates/space/agent.md.tmpl").
sys::EmbeddedFS SpaceTemplates();

}  // namespace norvane::templates
