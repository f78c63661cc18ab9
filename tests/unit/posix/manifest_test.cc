// Manifest cases that only a POSIX system can hold: a symbolic link in the
// manifest's place.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../manifest_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::manifest {
namespace {

TEST_F(ManifestTest, ExistsFollowsLinks) {
  ASSERT_EQ(::symlink("nowhere", sys::JoinPath(dir_, kFileName).c_str()), 0);
  EXPECT_FALSE(Exists(dir_));
  ASSERT_TRUE(test::WriteFile(sys::JoinPath(dir_, "nowhere"), "{}"));
  EXPECT_TRUE(Exists(dir_));
}

}  // namespace
}  // namespace norvane::manifest
