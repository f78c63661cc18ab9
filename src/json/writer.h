// Writing JSON (json/value.h says how it behaves): object keys sorted, the
// shortest round-trip numbers, Go's escaping.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace norvane::json {

// Appends `s` as a JSON string literal with Go's escaping: <, >, & as
// \u003c \u003e \u0026, U+2028/U+2029, control characters, invalid UTF-8 as
// \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends a number in Go's form: shortest round-trip digits, plain decimal
// for magnitudes in [1e-6, 1e21), else exponent form (1e+21, 1e-7).
// NaN and infinities are an error ("json: unsupported value: NaN").
base::Status AppendNumber(std::string& out, double d);

// Appends `v` on one line without whitespace, object keys sorted.
base::Status AppendCompact(std::string& out, const Value& v);

// Appends `v` with two-space indentation, the value starting at nesting
// `level` (the caller has written the indentation of its first line).
base::Status AppendIndented(std::string& out, const Value& v, int level);

// Two-space indentation for `level`, preceded by a line feed.
void AppendNewline(std::string& out, int level);

}  // namespace norvane::json
