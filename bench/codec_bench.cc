// Throughput of the brain encoder next to coreutils `base64 -w0` on the same
// bytes, measured in the same run, and of the bundle fingerprint (SHA-256).
//
//   build/codec_bench [MiB=256] [rounds=3]
//
// The encoder runs as the build runs it: the document streamed in chunks of
// a multiple of 84 bytes into one reused buffer. `base64 -w0` runs as a whole
// process reading a file (in the page cache after the first round) and
// writing to /dev/null. Target: brain encode >= 1.0x the rate of coreutils.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "brain/brain.h"
#include "sys/crypto.h"

extern char** environ;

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

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `base64 -w0 <path>` with its output going to /dev/null.
void RunCoreutilsBase64(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"base64", "-w0", path.c_str(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "base64", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) Die(std::string("cannot run base64: ") + std::strerror(err));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("base64 failed");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string data(mib << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }

  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string path = dir + "/codec_bench.XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) Die("cannot create a temporary file");
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) Die("cannot write the temporary file");
    at += static_cast<size_t>(n);
  }
  ::close(fd);

  size_t sink = 0;
  double t_coreutils = BestSeconds(rounds, [&] { RunCoreutilsBase64(path); });

  constexpr size_t kChunk = 1024 * norvane::brain::kChunkMultiple;
  std::string round;
  double t_encode = BestSeconds(rounds, [&] {
    for (size_t at = 0; at < data.size(); at += kChunk) {
      round.clear();
      norvane::brain::EncodeAppend(std::string_view(data).substr(at, kChunk), round);
      sink += round.size();
    }
  });
  double t_sha = BestSeconds(rounds, [&] {
    auto digest = norvane::sys::Sha256File(dir, path);
    if (!digest) Die(digest.error().message());
    sink += digest->hex.size();
  });
  ::unlink(path.c_str());

  double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("input: %.0f MB, best of %d rounds\n", mb, rounds);
  std::printf("coreutils base64 -w0 (baseline): %8.0f MB/s  (whole process, file to /dev/null)\n", mb / t_coreutils);
  std::printf("brain encode:                    %8.0f MB/s  (%zu-byte chunks, reused buffer)\n", mb / t_encode, kChunk);
  std::printf("ratio brain/coreutils:           %8.2fx  (target >= 1.0x: %s)\n", t_coreutils / t_encode,
              t_coreutils / t_encode >= 1.0 ? "met" : "MISSED");
  std::printf("SHA-256 of the file:             %8.0f MB/s\n", mb / t_sha);
  return sink == 0 ? 2 : 0;
}
