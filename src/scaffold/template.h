// The placeholder language of the project templates: "{{.Field}}" inserts a
// field of ScaffoldData as is, "{{"text"}}" inserts a quoted constant, and
// everything else is copied byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvane::scaffold {

// The data a project template is rendered with.
struct ScaffoldData {
  std::string Name;                // the space name as entered: "my-space"
  std::string DisplayName;         // "My Space"
  std::string DisplayNameNoSpace;  // "MySpace"
  // The tool's own version, so that a new project asks for the package that
  // made it: "0.3.0".
  std::string CliVersion;
  // package.json's extra lines for end-to-end tests, each starting with the
  // comma that ends the line before it; empty without --with-tests.
  std::string TestScripts;
  std::string TestDevDependencies;
};

// A parsed template, ready to render any number of times.
class Template {
 public:
  // Parses `text`. Errors name the line and the cause: "line 3: unclosed
  // action", "line 1: unknown field .Nme", "line 2: unexpected ..." .
  static base::Result<Template> Parse(std::string_view text);

  // The text with every action replaced; cannot fail once parsed.
  std::string Execute(const ScaffoldData& data) const;

 private:
  // Either literal text or, when `field` is set, a field of the data.
  struct Piece {
    std::string text;
    std::string ScaffoldData::*field = nullptr;
  };
  std::vector<Piece> pieces_;
};

// The display name of a space name: split at every hyphen, first byte of each
// non-empty word upper-cased, words joined with one blank ("my-space" -> "My Space").
std::string ToDisplayName(std::string_view name);

// The template data for a space name, with this build's version as CliVersion.
ScaffoldData MakeScaffoldData(std::string_view name);

}  // namespace norvane::scaffold
