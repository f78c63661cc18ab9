#include "heavy/zlib_api.h"

const NorvaneZlibApi kNorvaneZlibApi{
    deflateInit2_,
    deflate,
    deflateEnd,
};
