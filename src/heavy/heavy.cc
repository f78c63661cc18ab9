#include "heavy/api.h"
#include "heavy/curl_api.h"
#include "heavy/mhd_api.h"
#include "heavy/zlib_api.h"

#include <openssl/evp.h>

namespace {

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

constexpr NorvaneHeavyApi kApi{kHeavyAbi, Sha256Begin, Sha256Update, Sha256Finish, &kNorvaneMhdApi,
                               &kNorvaneCurlApi, &kNorvaneZlibApi};

}  // namespace

extern "C" __attribute__((visibility("default"))) const NorvaneHeavyApi* norvane_heavy_api() { return &kApi; }
