// zlib's compression functions as the on-demand library hands them out, so
// that the archive writer in sys/ compresses without the executable linking
// zlib.
#pragma once

#include <zlib.h>

extern "C" {

struct NorvaneZlibApi {
  // deflateInit2_: the function behind zlib's deflateInit2 macro.
  int (*deflate_init2)(z_streamp strm, int level, int method, int window_bits, int mem_level, int strategy,
                       const char* version, int stream_size);
  int (*deflate)(z_streamp strm, int flush);
  int (*deflate_end)(z_streamp strm);
};

// The table, defined in the on-demand library only (heavy/zlib.cc).
extern const NorvaneZlibApi kNorvaneZlibApi;
}
