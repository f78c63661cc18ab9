#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace norvane::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr bool kLittle = std::endian::native == std::endian::little;

// The two characters of every 12-bit value, laid out in memory order, so
// that three input bytes become four characters with two look-ups.
constexpr std::array<uint16_t, 4096> kPairs = [] {
  std::array<uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    auto hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
    auto lo = static_cast<unsigned char>(kAlphabet[v & 63]);
    t[v] = static_cast<uint16_t>(kLittle ? hi | lo << 8 : hi << 8 | lo);
  }
  return t;
}();

// Masks up to this length are laid out on the stack.
constexpr size_t kStackMask = 64;

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Eight characters for the first six of the eight bytes loaded in `v`.
inline void Put6(uint64_t v, char* out) {
  if constexpr (kLittle) v = __builtin_bswap64(v);
  uint64_t a = kPairs[v >> 52], b = kPairs[(v >> 40) & 0xfff];
  uint64_t c = kPairs[(v >> 28) & 0xfff], d = kPairs[(v >> 16) & 0xfff];
  uint64_t w = kLittle ? a | b << 16 | c << 32 | d << 48 : a << 48 | b << 32 | c << 16 | d;
  std::memcpy(out, &w, 8);
}

// Encodes `n` bytes of `in`, XORing byte i with pat[i % period] when
// kMasked. `period` is a multiple of 6 and `pat` holds period + 2 bytes.
template <bool kMasked>
size_t Encode(const unsigned char* in, size_t n, const unsigned char* pat, size_t period, char* out) {
  char* o = out;
  size_t i = 0;
  // Whole periods, six bytes a step through an eight-byte load, so the two
  // bytes after the period must be there to read.
  while (i + period + 2 <= n) {
    for (size_t k = 0; k < period; k += 6) {
      uint64_t v = Load64(in + i + k);
      if constexpr (kMasked) v ^= Load64(pat + k);
      Put6(v, o + k / 6 * 8);
    }
    i += period;
    o += period / 6 * 8;
  }
  // The rest starts at the mask's beginning again.
  size_t p = 0;
  for (; i + 8 <= n; i += 6, p += 6, o += 8) {
    uint64_t v = Load64(in + i);
    if constexpr (kMasked) v ^= Load64(pat + p);
    Put6(v, o);
  }
  auto byte = [&](size_t k) -> uint32_t {
    if constexpr (kMasked) return in[i + k] ^ pat[p + k];
    return in[i + k];
  };
  for (; i + 3 <= n; i += 3, p += 3, o += 4) {
    uint32_t v = byte(0) << 16 | byte(1) << 8 | byte(2);
    std::memcpy(o, &kPairs[v >> 12], 2);
    std::memcpy(o + 2, &kPairs[v & 0xfff], 2);
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = byte(0) << 16 | (rest == 2 ? byte(1) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

size_t Base64Into(std::string_view data, char* out) {
  return Encode<false>(Bytes(data), data.size(), nullptr, 48, out);
}

size_t MaskedBase64Into(std::string_view data, std::string_view mask, char* out) {
  if (mask.empty()) return Base64Into(data, out);
  // The mask repeated over a period that is a multiple of both its length
  // and the 6-byte step, plus the 2 bytes the last step's load reaches.
  size_t period = mask.size();
  while (period % 6 != 0) period += mask.size();
  std::array<unsigned char, 6 * kStackMask + 2> small;
  std::vector<unsigned char> large(mask.size() > kStackMask ? period + 2 : 0);
  unsigned char* pat = mask.size() > kStackMask ? large.data() : small.data();
  for (size_t k = 0; k < period + 2; ++k) pat[k] = static_cast<unsigned char>(mask[k % mask.size()]);
  return Encode<true>(Bytes(data), data.size(), pat, period, out);
}

}  // namespace norvane::base
