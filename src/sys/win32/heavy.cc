// Windows has no on-demand library: the table is built into the executable.
// SHA-256 comes from the system (BCrypt), the loopback server's
// libmicrohttpd and zlib are linked in, and the HTTP client uses WinHTTP, so
// the table has no libcurl.
#include "sys/heavy.h"

// windows.h before the headers that build on it.
#include <windows.h>

#include <bcrypt.h>

#include <mutex>
#include <vector>

#include "heavy/mhd_api.h"
#include "heavy/zlib_api.h"
#include "sys/fs.h"
#include "sys/win32/win.h"

namespace norvane::sys {

namespace {

// The SHA-256 provider, opened once; nullptr when the system has none.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

void* Sha256Begin() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no buffer given, BCrypt keeps the hash object itself.
  if (Sha256Provider() == nullptr ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(Sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    return nullptr;
  }
  return hash;
}

void Sha256Update(void* ctx, const void* data, size_t size) {
  if (ctx == nullptr) return;
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  // BCryptHashData takes at most 4 GiB at a time.
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
    ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx), bytes, n, 0);
    bytes += n;
    size -= n;
  }
}

void Sha256Finish(void* ctx, unsigned char out[32]) {
  if (ctx == nullptr) {
    for (int i = 0; i < 32; ++i) out[i] = 0;
    return;
  }
  ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx), out, 32, 0);
  ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx));
}

constexpr NorvaneHeavyApi kApi{kHeavyAbi, Sha256Begin, Sha256Update, Sha256Finish, &kNorvaneMhdApi,
                               nullptr, &kNorvaneZlibApi};

}  // namespace

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Cut short: try again with room to spare.
    buf.resize(buf.size() * 2);
  }
  const std::string path = win::ToolPath(buf);
  const std::string real = RealPath(path);
  return real.empty() ? path : real;
}

Result<const NorvaneHeavyApi*> Heavy() {
  if (Sha256Provider() == nullptr) return Fail("could not open the system's SHA-256 provider");
  return &kApi;
}

}  // namespace norvane::sys
