// Small pure text helpers shared by every layer: no state, no system calls.
#pragma once

#include <string>
#include <string_view>

namespace norvane::base {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// `s` ready to sit in HTML text or a quoted attribute: & < > " ' as
// &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHtml(std::string_view s);

// `s` with the ASCII capitals A–Z lowered; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// A system's message made to read as part of a sentence ("open x: no such
// file or directory"): its first letter lowered, unless the first word is
// an acronym ("EOF").
std::string AsSentencePart(std::string text);

}  // namespace norvane::base
