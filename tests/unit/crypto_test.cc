#include "sys/crypto.h"

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "sys/fs.h"
#include "test_files.h"

namespace norvane::sys {
namespace {

// A file is hashed in pieces to the same digest, and read only under the
// link policy: a FIFO in its place is refused at once instead of blocking.
TEST(Crypto, Sha256FileStreamsARegularFileAndRefusesAFifo) {
  const std::string dir = test::MakeTempDir("crypto_test");
  ASSERT_FALSE(dir.empty());
  const std::string big = dir + "/big.js", fifo = dir + "/fifo.js";
  ASSERT_TRUE(test::WriteFile(big, std::string(3'000'000, 'a')));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
#endif

  auto digest = Sha256File(dir, big);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->hex, "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4");
  EXPECT_EQ(digest->size, 3'000'000u);

#ifndef _WIN32
  auto refused = Sha256File(dir, fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + fifo + ": is a FIFO, not a regular file");
  auto outside = Sha256File(dir + "/..", "/etc/hostname");
  EXPECT_FALSE(outside);
#endif
  std::filesystem::remove_all(test::FsPath(dir));
}

}  // namespace
}  // namespace norvane::sys
