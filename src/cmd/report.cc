#include "cmd/report.h"

#include <algorithm>

namespace norvane::cmd {

void Report::Set(std::string_view key, sys::json::Value value) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  if (it != members_.end()) {
    it->second = std::move(value);
    return;
  }
  members_.emplace_back(std::string(key), std::move(value));
}

void Report::SetText(std::string_view key, std::string_view text) { Set(key, JsonText(text)); }

void Report::SetNumber(std::string_view key, int64_t n) { Set(key, JsonNumber(n)); }

void Report::SetBool(std::string_view key, bool b) { Set(key, sys::json::Value{b}); }

void Report::SetList(std::string_view key, const std::vector<std::string>& texts) {
  sys::json::Array list;
  for (const std::string& t : texts) list.push_back(JsonText(t));
  Set(key, sys::json::Value{std::move(list)});
}

void Report::Fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

sys::Result<std::string> Report::Document(bool ok) const {
  std::vector<std::pair<std::string, sys::json::Value>> head;
  head.emplace_back("ok", sys::json::Value{ok});
  if (!ok) {
    const std::string error = failure_           ? *failure_
                              : !log.errors.empty() ? log.errors.front()
                                                    : std::string("failed");
    head.emplace_back("error", JsonText(error));
  }
  sys::json::Array warnings;
  for (const std::string& w : log.warnings) warnings.push_back(JsonText(w));
  head.emplace_back("warnings", sys::json::Value{std::move(warnings)});

  std::string out = "{";
  bool first = true;
  using Members = std::vector<std::pair<std::string, sys::json::Value>>;
  for (const Members* members : {static_cast<const Members*>(&head), &members_}) {
    for (const auto& [key, value] : *members) {
      out += first ? "" : ",";
      first = false;
      sys::json::AppendNewline(out, 1);
      sys::json::AppendString(out, key);
      out += ": ";
      if (auto st = sys::json::AppendIndented(out, value, 1); !st) return sys::Unexpected(st.error());
    }
  }
  sys::json::AppendNewline(out, 0);
  out += "}\n";
  return out;
}

sys::json::Value JsonText(std::string_view text) { return sys::json::Value{std::string(text)}; }

sys::json::Value JsonNumber(int64_t n) { return sys::json::Value{static_cast<double>(n)}; }

void AddJsonFlag(Command& cmd, std::string_view shape) {
  cmd.flags.push_back({"json", "Print one JSON document on standard output; all else goes to standard error",
                       &FlagValues::json});
  if (cmd.long_help.empty()) cmd.long_help = cmd.short_help;
  cmd.long_help += "\n\nWith --json, standard output holds one JSON document and nothing else:\n";
  cmd.long_help += shape;
}

}  // namespace norvane::cmd
