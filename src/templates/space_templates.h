// The project templates compiled into the executable.
#pragma once

#include "base/embed.h"

namespace norvane::templates {

// Every file under templates/, by its path ("templates/space/agent.md.tmpl").
base::EmbeddedFS SpaceTemplates();

}  // namespace norvane::templates
