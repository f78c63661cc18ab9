#include "heavy/api.h"
#include "heavy/mhd_api.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

void Sha256(const void* data, size_t size, unsigned char out[32]) {
  SHA256(static_cast<const unsigned char*>(data), size, out);
}

void* Sha256Begin() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void Sha256Update(void* ctx, const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, size);
}

void Sha256Finish(void* ctx, unsigned char out[32]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &len);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

size_t Base64(const unsigned char* data, size_t size, char* out) {
  // EVP_EncodeBlock ends its output with a NUL and takes an int length. Encode
  // in chunks that are multiples of 3, and the last group through a small
  // buffer, so that nothing lands past the 4*ceil(size/3) bytes of `out`.
  if (size == 0) return 0;
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t tail = size % 3 == 0 ? 3 : size % 3;
  size_t head = size - tail;
  size_t written = 0;
  while (head > 0) {
    size_t n = head < kChunk ? head : kChunk;
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + written), data, static_cast<int>(n)));
    data += n;
    head -= n;
  }
  unsigned char last[5];
  EVP_EncodeBlock(last, data, static_cast<int>(tail));
  std::memcpy(out + written, last, 4);
  return written + 4;
}

constexpr NorvaneHeavyApi kApi{kHeavyAbi, Sha256, Sha256Begin, Sha256Update, Sha256Finish, Base64, &kNorvaneMhdApi};

}  // namespace

extern "C" __attribute__((visibility("default"))) const NorvaneHeavyApi* norvane_heavy_api() { return &kApi; }
