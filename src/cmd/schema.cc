// `norvane schema`: the JSON Schema of space.manifest.json on standard output.
#include <string>

#include "cmd/handlers.h"
#include "json/writer.h"
#include "manifest/manifest.h"

namespace norvane::cmd {

Outcome RunSchema(const Context& ctx, const Command&, const Args&) {
  auto schema = manifest::Schema();
  if (!schema) return ReportError(ctx, schema.error().message());
  std::string text;
  // The schema holds no numbers that could fail to encode.
  if (auto st = json::AppendIndented(text, *schema, 0); !st) return ReportError(ctx, st.error().message());
  ctx.out.Print(text + "\n");
  return Exit::kOk;
}

}  // namespace norvane::cmd
