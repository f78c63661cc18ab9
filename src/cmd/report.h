// What a run hands to a script with --json: handlers set the facts of their
// run here as they go, the run's output notes its error and warning lines,
// and Execute prints it all as one JSON document on standard output once the
// handler is done, while the status lines go to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"
#include "json/value.h"
#include "ui/output.h"

namespace norvane::cmd {

// The facts of one run and the messages of its status lines.
class Report {
 public:
  // Sets the member `key`; members keep the order in which they were first
  // set, and setting one again replaces its value in place.
  void Set(std::string_view key, json::Value value);
  void SetText(std::string_view key, std::string_view text);
  void SetNumber(std::string_view key, int64_t n);
  void SetBool(std::string_view key, bool b);
  void SetList(std::string_view key, const std::vector<std::string>& texts);

  // Gives the run's error when no error line on the run's output says it
  // (a spinner's failure line, an error returned to the parser).
  void Fail(std::string message);

  // The error and warning lines that the run's output printed.
  ui::StatusLog log;

  // The document, two-space indented with a line end: "ok", then "error"
  // (only when not ok: the Fail message, else the first error line's, else
  // "failed"), "warnings" (the warning lines' messages), then the facts.
  // Error: a number JSON cannot hold.
  base::Result<std::string> Document(bool ok) const;

 private:
  std::vector<std::pair<std::string, json::Value>> members_;
  std::optional<std::string> failure_;
};

// Text for a JSON document.
json::Value JsonText(std::string_view text);

// A whole number for a JSON document (exact up to 2^53).
json::Value JsonNumber(int64_t n);

// The --json flag of the commands that make a document (a function: the
// records that hold it are built during static initialization).
Flag JsonFlag();

// A help page, `help`, followed by the shape of the command's --json
// document, `shape`.
std::string WithJsonDocument(std::string_view help, std::string_view shape);

// The shapes of the documents, as the help pages show them.
extern const std::string_view kVersionDocument;
extern const std::string_view kValidateDocument;
extern const std::string_view kBuildDocument;
extern const std::string_view kRunDocument;
extern const std::string_view kWhoamiDocument;
extern const std::string_view kPublishDocument;
extern const std::string_view kCheckDocument;

}  // namespace norvane::cmd
