#include "tui/key.h"

#include <optional>
#include <string>

#include "base/utf8.h"

namespace norvane::tui {

namespace {

constexpr char kEsc = '\x1b';

// The name of a C0 control byte or DEL.
std::string ControlName(unsigned char b) {
  // These come before the general rule because some bytes have two readings: 0x09 is also ctrl+i
  // and 0x0d also ctrl+m, and the key's own name wins.
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    default: break;
  }
  // Only 0x01 to 0x1a get this far, given that callers check IsControl first: 0x03 gives 'a' + 2,
  // so "ctrl+c".
  return std::string("ctrl+") + static_cast<char>('a' + b - 1);
}

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7f; }

// The key a CSI sequence stands for, from its parameters and final byte;
// nullopt for sequences we do not know.
std::optional<std::string> CsiName(std::string_view params, char final) {
  std::string base;
  std::string_view mod;
  // The number before the first ";" names the key and the rest is the modifier: "3;5" gives
  // "delete" with "5", so "ctrl+delete".
  if (final == '~') {
    std::string_view code = params.substr(0, params.find(';'));
    if (params.find(';') != std::string_view::npos) mod = params.substr(params.find(';') + 1);
    if (code == "1" || code == "7") base = "home";
    else if (code == "2") base = "insert";
    else if (code == "3") base = "delete";
    else if (code == "4" || code == "8") base = "end";
    else if (code == "5") base = "pgup";
    else if (code == "6") base = "pgdown";
    else return std::nullopt;
  } else {
    switch (final) {
      case 'A': base = "up"; break;
      case 'B': base = "down"; break;
      case 'C': base = "right"; break;
      case 'D': base = "left"; break;
      case 'H': base = "home"; break;
      case 'F': base = "end"; break;
      case 'Z': return params.empty() ? std::optional<std::string>("shift+tab") : std::nullopt;
      default: return std::nullopt;
    }
    if (!params.empty()) {
      // With a letter as final byte the key number must be 1: "1;2" before 'A' leaves "2", so
      // "shift+up".
      if (params.substr(0, 2) != "1;") return std::nullopt;
      mod = params.substr(2);
    }
  }
  // The modifier is 1 plus 1 for shift, 2 for alt and 4 for ctrl, so 6 is ctrl+shift. Combinations
  // not listed make the whole sequence unknown.
  if (mod.empty() || mod == "1") return base;
  if (mod == "2") return "shift+" + base;
  if (mod == "3") return "alt+" + base;
  if (mod == "4") return "alt+shift+" + base;
  if (mod == "5") return "ctrl+" + base;
  if (mod == "6") return "ctrl+shift+" + base;
  if (mod == "7") return "ctrl+alt+" + base;
  return std::nullopt;
}

std::optional<std::string> Ss3Name(char c) {
  switch (c) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

}  // namespace

Decoded DecodeKeys(std::string_view bytes, bool flush) {
  Decoded out;
  size_t i = 0;
  auto emit = [&](std::string name, std::string text = {}) {
    out.keys.push_back(KeyMsg{std::move(name), std::move(text)});
  };
  while (i < bytes.size()) {
    std::string_view rest = bytes.substr(i);
    auto b = static_cast<unsigned char>(rest[0]);

    if (b == kEsc) {
      if (rest.size() == 1) {
        if (!flush) break;
        emit("esc");
        i += 1;
        continue;
      }
      char next = rest[1];
      if (next == '[') {
        // CSI: parameter bytes 0x30-0x3f, intermediate bytes 0x20-0x2f, one final byte 0x40-0x7e.
        size_t j = 2;
        while (j < rest.size() && rest[j] >= 0x30 && rest[j] <= 0x3f) ++j;
        size_t params_end = j;
        while (j < rest.size() && rest[j] >= 0x20 && rest[j] <= 0x2f) ++j;
        if (j >= rest.size()) {
          if (!flush) break;
          if (rest.size() == 2) emit("alt+[");
          i += rest.size();  // a cut-off sequence: dropped
          continue;
        }
        char final = rest[j];
        if (final >= 0x40 && final <= 0x7e) {
          if (auto name = CsiName(rest.substr(2, params_end - 2), final); name && params_end == j) emit(*name);
          i += j + 1;
        } else {
          i += j;  // malformed: drop what was read of it
        }
        continue;
      }
      if (next == 'O') {
        if (rest.size() == 2) {
          if (!flush) break;
          emit("alt+O");
          i += 2;
          continue;
        }
        if (auto name = Ss3Name(rest[2])) {
          emit(*name);
          i += 3;
        } else {
          emit("alt+O");
          i += 2;
        }
        continue;
      }
      if (next == kEsc) {
        emit("esc");
        i += 1;
        continue;
      }
      auto nb = static_cast<unsigned char>(next);
      if (IsControl(nb)) {
        emit("alt+" + ControlName(nb));
        i += 2;
        continue;
      }
      base::RuneRead r = base::ReadRune(rest, 1);
      if (r.state == base::RuneRead::kIncomplete) {
        if (!flush) break;
        emit("esc");
        i += rest.size();
        continue;
      }
      if (r.state == base::RuneRead::kInvalid || (r.code >= 0x80 && r.code <= 0x9f)) {
        emit("esc");
        i += 1;
        continue;
      }
      emit("alt+" + std::string(rest.substr(1, r.len)));
      i += 1 + r.len;
      continue;
    }

    if (IsControl(b)) {
      emit(ControlName(b));
      i += 1;
      continue;
    }
    if (b == ' ') {
      emit("space", " ");
      i += 1;
      continue;
    }
    base::RuneRead r = base::ReadRune(rest, 0);
    if (r.state == base::RuneRead::kIncomplete) {
      if (!flush) break;
      i += rest.size();
      continue;
    }
    if (r.state == base::RuneRead::kInvalid) {
      i += r.len;
      continue;
    }
    if (r.code >= 0x80 && r.code <= 0x9f) {  // C1 controls: never typed text
      i += r.len;
      continue;
    }
    std::string rune(rest.substr(0, r.len));
    emit(rune, rune);
    i += r.len;
  }
  out.used = i;
  return out;
}

}  // namespace norvane::tui
