#include "base/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace norvane::base {

RuneRead ReadRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {RuneRead::kOk, 1, b0};
  size_t len;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, code = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, code = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, code = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {RuneRead::kInvalid, 1};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {RuneRead::kIncomplete, 0};
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return {RuneRead::kInvalid, k};
    code = (code << 6) | (b & 0x3f);
  }
  return {RuneRead::kOk, len, code};
}

size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  RuneRead r = ReadRune(s, i);
  if (r.state != RuneRead::kOk) return 0;
  rune = r.code;
  return r.len;
}

void Runes::Iterator::At(size_t offset) {
  rune_ = Rune{.offset = offset};
  if (offset >= text_.size()) return;
  char32_t code = 0;
  const size_t size = DecodeRune(text_, offset, code);
  rune_ = size == 0 ? Rune{.offset = offset, .size = 1, .code = 0xFFFD, .valid = false}
                    : Rune{.offset = offset, .size = size, .code = code, .valid = true};
}

bool ValidUtf8(std::string_view s) {
  for (const Rune& r : Runes(s)) {
    if (!r.valid) return false;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }
}  // namespace

size_t NextRune(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  size_t i = at + 1;
  while (i < s.size() && IsContinuation(s[i])) ++i;
  return i;
}

size_t PrevRune(std::string_view s, size_t at) {
  if (at == 0) return 0;
  size_t i = at - 1;
  while (i > 0 && IsContinuation(s[i])) --i;
  return i;
}

int RuneWidth(char32_t r) {
  // utf8proc gives controls 0 as well; callers deal with those before.
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  // Unicode gives U+00DF (sharp s) no one-to-one upper case; utf8proc's
  // tables answer the capital sharp s U+1E9E, which C libraries do not.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string NfcForm(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);  // ASCII is its own normal form
  }
  const std::string text(s);
  if (text.find('\0') != std::string::npos) return text;  // utf8proc_NFC reads up to a NUL
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (nfc == nullptr) return text;
  std::string out(reinterpret_cast<const char*>(nfc));
  std::free(nfc);
  return out;
}

}  // namespace norvane::sys
