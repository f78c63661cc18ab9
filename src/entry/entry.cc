#include "entry/entry.h"

#include <map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "entry/js_source.h"
#include "sys/fs.h"

namespace norvane::entry {

namespace {

// The clean name of a page with a component: its last path element (either
// slash separates), without the extension, without surrounding [ and ].
std::string NameFromComponent(std::string_view component) {
  size_t sep = component.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? component : component.substr(sep + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  return std::string(name);
}

// `name`, or when an earlier page took it, `name` with the first free
// suffix 2, 3, ...: import bindings must differ. `next` remembers the suffix
// to try next for each name.
std::string FreeName(std::string name, std::map<std::string, int>& next) {
  auto [it, fresh] = next.try_emplace(name, 2);
  if (fresh) return name;
  for (int& n = it->second;; ++n) {
    std::string suffixed = name + std::to_string(n);
    if (next.try_emplace(suffixed, 2).second) {
      ++n;
      return suffixed;
    }
  }
}

}  // namespace

std::string capitalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool upper = true;  // the first character, then each one after a hyphen
  for (const base::Rune& r : base::Runes(s)) {
    if (!r.valid) {  // not UTF-8: keep the byte as it is
      out += s[r.offset];
      upper = false;
      continue;
    }
    const char32_t c = r.code;
    if (c == '-') {
      upper = true;
      continue;
    }
    base::AppendRune(out, upper ? base::ToUpperRune(c) : c);
    upper = false;
  }
  return out;
}

std::vector<PageInfo> ResolvePages(const manifest::SpaceManifest& m, std::string_view prefix) {
  std::vector<PageInfo> pages;
  std::map<std::string, int> taken;
  for (const manifest::Page& page : m.PageList()) {
    std::string component = !page.Component.empty() ? page.Component
                            : page.Path.empty()     ? std::string("pages/index.vue")
                                                    : fmt::format("pages/{}.vue", page.Path);
    std::string var_name;
    if (page.Path.empty()) {
      var_name = "IndexPage";
    } else {
      std::string clean;
      if (!page.Component.empty()) {
        clean = NameFromComponent(page.Component);
      } else {
        for (char c : page.Path) {
          if (c != ':') clean += c;
        }
      }
      var_name = capitalize(clean) + "Page";
    }
    // A route or file name may hold anything ("a/b", "2fa", quotes); the
    // binding must still be one identifier, unique in the module.
    var_name = FreeName(JsIdentifier(var_name), taken);
    pages.push_back({var_name, std::string(prefix) + component, page.Path, component});
  }
  return pages;
}

std::string Generate(const std::string& root, const manifest::SpaceManifest& m) {
  std::string_view prefix = sys::IsDir(sys::JoinPath(root, "src/pages")) ? "./" : "../";
  std::vector<PageInfo> pages = ResolvePages(m, prefix);
  std::string text =
      "// Auto-generated entry — do not edit manually\n"
      "// Generated from space.manifest.json\n";
  for (const PageInfo& p : pages) text += fmt::format("import {} from {}\n", p.VarName, JsString(p.Import));
  text += "\nconst spaceExport = {\n";
  text += "  pages: {\n";
  for (const PageInfo& p : pages) text += fmt::format("    {}: {},\n", JsString(p.Path), p.VarName);
  text += "  },\n";
  text += "}\n\n";
  text += "export default spaceExport\n";
  return text;
}

base::Status WriteEntry(const std::string& root, const manifest::SpaceManifest& m) {
  std::string text = Generate(root, m);
  std::string src = sys::JoinPath(root, "src");
  if (auto made = sys::MkdirAll(src, 0755); !made) {
    return base::Unexpected(base::Error::Wrap("failed to create src directory", made.error()));
  }
  return sys::WriteFileAtomic(sys::JoinPath(src, "entry.ts"), text, 0644);
}

}  // namespace norvane::entry
