// Login file cases that only a POSIX system can hold: permission bits under
// the umask, inode numbers, a writer killed by a signal.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../credentials_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::auth {
namespace {

// Sets the process umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

namespace fs = std::filesystem;

TEST_F(CredentialsTest, StoreCreatesTheFolder) {
  UmaskScope mask(0);
  ASSERT_FALSE(sys::Exists(home_ + "/.norvane"));
  ASSERT_TRUE(StoreCredentials({.Token = "t", .Portal = "p"}, home_));
  EXPECT_EQ(Mode(home_ + "/.norvane"), 0755u);
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(CredentialsTest, FileIsOwnerOnlyWhateverTheUmaskOrTheOldMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> old_mode;  // none: no file before
  } cases[] = {
      {"umask 000, new file", 0, std::nullopt},
      {"umask 022, new file", 022, std::nullopt},
      {"umask 077, new file", 077, std::nullopt},
      {"an old 0644 file", 022, 0644},
      {"an old 0666 file under umask 000", 0, 0666},
      {"an old 0400 file", 022, 0400},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ + "/.norvane");
    UmaskScope mask(c.umask);
    if (c.old_mode) {
      WriteRaw("{\"token\":\"old\"}");
      ASSERT_EQ(::chmod(path_.c_str(), *c.old_mode), 0);
    }
    ASSERT_TRUE(StoreCredentials({.Token = "new", .Portal = "p"}, home_)) << c.name;
    EXPECT_EQ(Mode(path_), 0600u) << c.name;
    auto back = LoadCredentials(home_);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Token, "new") << c.name;
  }
}

TEST_F(CredentialsTest, StoreReplacesTheFileAndLeavesNoTemporaryFile) {
  WriteRaw("{ not json");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(StoreCredentials({.Token = "t", .Portal = "p"}, home_));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // A new inode: the old file was replaced by rename, not truncated in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  auto names = sys::ReadDirNames(home_ + "/.norvane");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"credentials.json"});
}

// A process killed at any moment while it stores, again and again, leaves
// either the old login or the new one: never a torn or empty file.
TEST_F(CredentialsTest, KilledWhileStoringLeavesAFileThatParses) {
  const std::string small(8, 's');
  const std::string large(256 * 1024, 'L');  // many write calls per store
  ASSERT_TRUE(StoreCredentials({.Token = small, .Portal = "p"}, home_));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)StoreCredentials({.Token = i % 2 == 0 ? large : small, .Portal = "p"}, home_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round % 40));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto creds = LoadCredentials(home_);
    ASSERT_TRUE(creds) << "round " << round << ": " << creds.error().message();
    EXPECT_TRUE(creds->Token == small || creds->Token == large) << "round " << round;
    EXPECT_EQ(Mode(path_), 0600u);
  }
}

}  // namespace
}  // namespace norvane::auth
