// The C interface of libnorvane-heavy.so, the on-demand library that holds
// the heavy system libraries. Bump kHeavyAbi when a member changes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr int kHeavyAbi = 6;

struct NorvaneMhdApi;      // heavy/mhd_api.h
struct NorvaneCurlApi;     // heavy/curl_api.h
struct NorvaneZlibApi;     // heavy/zlib_api.h

struct NorvaneHeavyApi {
  int abi;
  // Incremental SHA-256: returns a context, feeds it, then finishes and frees it.
  void* (*sha256_begin)();
  void (*sha256_update)(void* ctx, const void* data, size_t size);
  void (*sha256_finish)(void* ctx, unsigned char out[32]);
  // libmicrohttpd, for the loopback HTTP server (net/http_server.h).
  const NorvaneMhdApi* mhd;
  // libcurl, for the HTTP client (net/http_client.h).
  const NorvaneCurlApi* curl;
  // zlib's deflate, for the archive writer (publish/tar_gz.h).
  const NorvaneZlibApi* zlib;
};

// The library's one exported symbol.
const NorvaneHeavyApi* norvane_heavy_api();
}
