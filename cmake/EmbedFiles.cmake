# Turns the files under templates/ into a generated source file that holds
# them as string literals: norvane::templates::SpaceTemplates().
# Run in script mode: cmake -DSRC_DIR=... -DOUT_CC=... -P EmbedFiles.cmake
file(GLOB_RECURSE files RELATIVE "${SRC_DIR}" "${SRC_DIR}/templates/*")
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  file(READ "${SRC_DIR}/${f}" content)
  string(FIND "${content}" ")norvane_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the embedding delimiter")
  endif()
  string(APPEND body "    {\"${f}\", R\"norvane_embed(${content})norvane_embed\"},\n")
endforeach()
file(WRITE "${OUT_CC}.tmp"
"// Generated from templates/ at build time; do not edit.
#include \"templates/space_templates.h\"

namespace norvane::templates {

namespace {
constexpr base::EmbeddedFile kFiles[] = {
${body}};
}  // namespace

base::EmbeddedFS SpaceTemplates() { return base::EmbeddedFS(kFiles); }

}  // namespace norvane::templates
")
file(COPY_FILE "${OUT_CC}.tmp" "${OUT_CC}" ONLY_IF_DIFFERENT)
