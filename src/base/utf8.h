// UTF-8: decoding, encoding and stepping over single code points, and the
// terminal width of a code point.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace norvane::base {

// The outcome of reading one UTF-8 character.
struct RuneRead {
  enum State { kOk, kIncomplete, kInvalid } state;
  // Bytes used (kOk), bytes to skip (kInvalid: the valid start of the
  // broken sequence, at least 1), or 0 (kIncomplete).
  size_t len;
  char32_t code = 0;
};

// Reads the character starting at s[i] (i < s.size()). kIncomplete: the
// bytes up to the end of `s` start a valid sequence that goes on past it.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
RuneRead ReadRune(std::string_view s, size_t i);

// Length of the valid UTF-8 sequence starting at s[i] and its code point in
// `rune`, or 0 when the bytes there are not valid UTF-8 (a sequence cut off
// by the end of `s` included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);

// One step of a walk over text taken as UTF-8 (Runes): the code point at
// `offset`, `size` bytes long, or, when `valid` is false, the single byte at
// `offset` that starts no valid sequence (size 1, code U+FFFD).
struct Rune {
  size_t offset = 0;
  size_t size = 0;
  char32_t code = 0;
  bool valid = false;
};

// The code points of `text` in order, as a range for `for (Rune r : Runes(s))`.
// A byte that is not valid UTF-8 is one step of its own, so that the walk
// covers every byte exactly once and the caller decides what a broken byte
// becomes.
class Runes {
 public:
  class Iterator {
   public:
    using value_type = Rune;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(std::string_view text, size_t offset) : text_(text) { At(offset); }
    const Rune& operator*() const { return rune_; }
    const Rune* operator->() const { return &rune_; }
    Iterator& operator++() {
      At(rune_.offset + rune_.size);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return rune_.offset == other.rune_.offset; }

   private:
    void At(size_t offset);
    std::string_view text_;
    Rune rune_;
  };

  explicit Runes(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_, 0); }
  Iterator end() const { return Iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// Whether all of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of the code point `r` to `out`.
void AppendRune(std::string& out, char32_t r);

// The byte offset of the character after the one that starts at `at`
// (s.size() at the end), and of the character before `at` (0 at the start).
size_t NextRune(std::string_view s, size_t at);
size_t PrevRune(std::string_view s, size_t at);

// The columns a terminal gives the code point `r`: 2 for East Asian wide
// characters and emoji, 0 for combining marks and other zero-width ones, else 1.
int RuneWidth(char32_t r);

// The upper-case form of the code point `r` (the simple, one-to-one case
// mapping of the Unicode tables), or `r` itself when it has none; the same
// on every platform, whatever the process's locale.
char32_t ToUpperRune(char32_t r);

// `s` in Unicode normalization form C (canonical composition), the form in
// which two spellings of one name compare equal; `s` unchanged when it is not
// valid UTF-8.
std::string NfcForm(std::string_view s);

}  // namespace norvane::sys
