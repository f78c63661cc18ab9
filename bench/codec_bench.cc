// Throughput of the brain encoder and the bundle fingerprint over 256 MB held
// in memory, next to plain Base64 and a memcpy of the same bytes measured in
// the same run. Target: at least 300 MB/s for Encode and for SHA-256.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "brain/brain.h"
#include "sys/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string data(mb << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::string copy(data.size(), '\0');
  size_t sink = 0;

  double t_copy = BestSeconds(rounds, [&] { std::memcpy(copy.data(), data.data(), data.size()); sink += copy[7]; });
  double t_b64 = BestSeconds(rounds, [&] {
    auto r = norvane::sys::Base64(data);
    if (!r) { std::fprintf(stderr, "%s\n", r.error().message().c_str()); std::exit(1); }
    sink += r->size();
  });
  double t_encode = BestSeconds(rounds, [&] { sink += norvane::brain::Encode(data)->size(); });
  double t_sha = BestSeconds(rounds, [&] { sink += norvane::sys::Sha256Hex(data)->size(); });

  double size_mb = static_cast<double>(data.size()) / 1e6;
  std::printf("input: %.0f MB in memory, best of %d rounds\n", size_mb, rounds);
  std::printf("memcpy (baseline):   %8.0f MB/s\n", size_mb / t_copy);
  std::printf("Base64 alone:        %8.0f MB/s\n", size_mb / t_b64);
  std::printf("brain Encode:        %8.0f MB/s  (%.2fx the time of Base64 alone; target >= 300 MB/s: %s)\n",
              size_mb / t_encode, t_encode / t_b64, size_mb / t_encode >= 300 ? "met" : "MISSED");
  std::printf("SHA-256 hex:         %8.0f MB/s  (target >= 300 MB/s: %s)\n", size_mb / t_sha,
              size_mb / t_sha >= 300 ? "met" : "MISSED");
  return sink == 0 ? 2 : 0;
}
