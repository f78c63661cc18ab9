#include "sys/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/fs.h"

namespace norvane::sys {
namespace {

TEST(Crypto, Sha256HexKnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Sha256Hex(c.in), c.want) << c.in.size();
}

// A file is hashed in pieces to the same digest, and read only under the
// link policy: a FIFO in its place is refused at once instead of blocking.
TEST(Crypto, Sha256FileStreamsARegularFileAndRefusesAFifo) {
  std::string dir = (std::filesystem::temp_directory_path() / "crypto_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string big = dir + "/big.js", fifo = dir + "/fifo.js";
  ASSERT_TRUE(WriteFile(big, std::string(3'000'000, 'a')));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  auto digest = Sha256File(dir, big);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->hex, *Sha256Hex(std::string(3'000'000, 'a')));
  EXPECT_EQ(digest->size, 3'000'000u);

  auto refused = Sha256File(dir, fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + fifo + ": is a FIFO, not a regular file");
  auto outside = Sha256File(dir + "/..", "/etc/hostname");
  EXPECT_FALSE(outside);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::sys
