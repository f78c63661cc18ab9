#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace norvane::json {

// ---------------------------------------------------------------- writing

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (const base::Rune& r : base::Runes(s)) {
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    switch (r.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r.code < 0x20 || r.code == '<' || r.code == '>' || r.code == '&') {
          out += "\\u00";
          base::AppendHex(out, s.substr(r.offset, 1));
        } else {
          out.append(s.substr(r.offset, r.size));
        }
    }
  }
  out += '"';
}

base::Status AppendNumber(std::string& out, double d) {
  if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(d)) return base::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as `d`, as "-D.DDDe+XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(sci);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = out.size();
    if (sci.size() >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return {};
  }
  // Lay the digits out in plain decimal form ourselves: to_chars' fixed form
  // prints the exact binary value (999999999999999868928), not these digits.
  const size_t e_at = sci.find('e');
  std::string digits;
  size_t k = 0;
  if (sci[0] == '-') {
    out += '-';
    k = 1;
  }
  for (; k < e_at; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return {};
}

base::Status AppendCompact(std::string& out, const Value& v) {
  return std::visit(
      [&out](const auto& x) -> base::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return AppendNumber(out, x);
        } else if constexpr (std::is_same_v<T, ExactInteger>) {
          out += fmt::format("{}", x.n);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t k = 0; k < x.size(); ++k) {
            if (k > 0) out += ',';
            if (auto st = AppendCompact(out, x[k]); !st) return st;
          }
          out += ']';
        } else {
          static_assert(std::is_same_v<T, Object>);
          out += '{';
          bool first = true;
          for (const auto& [key, val] : x) {
            if (!first) out += ',';
            first = false;
            AppendString(out, key);
            out += ':';
            if (auto st = AppendCompact(out, val); !st) return st;
          }
          out += '}';
        }
        return {};
      },
      v.v);
}

void AppendNewline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

base::Status AppendIndented(std::string& out, const Value& v, int level) {
  if (const auto* arr = std::get_if<Array>(&v.v); arr != nullptr && !arr->empty()) {
    out += '[';
    for (size_t k = 0; k < arr->size(); ++k) {
      if (k > 0) out += ',';
      AppendNewline(out, level + 1);
      if (auto st = AppendIndented(out, (*arr)[k], level + 1); !st) return st;
    }
    AppendNewline(out, level);
    out += ']';
    return {};
  }
  if (const auto* obj = std::get_if<Object>(&v.v); obj != nullptr && !obj->empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, val] : *obj) {
      if (!first) out += ',';
      first = false;
      AppendNewline(out, level + 1);
      AppendString(out, key);
      out += ": ";
      if (auto st = AppendIndented(out, val, level + 1); !st) return st;
    }
    AppendNewline(out, level);
    out += '}';
    return {};
  }
  return AppendCompact(out, v);  // scalars, {} and []
}

}  // namespace norvane::json
