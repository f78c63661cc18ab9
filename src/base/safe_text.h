// Text from outside the tool (a portal's or a registry's answers, git's
// output, file names) made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace norvane::base {

// Whether TerminalSafe keeps the line ends of multi-line text.
enum class LineEnds { kReplace, kKeep };

// `text` with every character that could steer a terminal replaced by U+FFFD:
// the C0 controls but the tab (ESC, BEL, CR, …), DEL, the C1 controls, the
// bidirectional overrides and isolates, and every byte that is not part of
// valid UTF-8 (a lone 0x9b is CSI to some terminals). With LineEnds::kKeep a
// line feed, and a CR LF pair as one line feed, stays.
std::string TerminalSafe(std::string_view text, LineEnds ends = LineEnds::kReplace);

// A file name or id as it may be shown: the same characters escaped the way a
// JSON string writes them ("\n", "\t", "\u001b", "\u202e"), and bytes that
// are not UTF-8 as "\xff", so that the name stays recognisable. Equal to
// `name` exactly when the name holds none of them.
std::string EscapedName(std::string_view name);

}  // namespace norvane::base
