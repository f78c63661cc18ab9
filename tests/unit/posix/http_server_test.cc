// Loopback server cases that only a POSIX system can hold: the kernel's
// table of listening sockets, and the on-demand library that only the POSIX
// build has.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../http_server_test.h"
#include "net/http_server.h"
#include "sys/process.h"

namespace norvane::net {
namespace {

TEST(HttpServer, ListensOnLoopbackOnly) {
  auto server = StartOrDie(Fixture{});
  ASSERT_TRUE(server);
  EXPECT_EQ(Listeners("/proc/net/tcp", server->port()), std::vector<std::string>{"0100007F"});
  std::vector<std::string> v6;
  if (HasLoopbackV6()) v6.push_back("00000000000000000000000001000000");
  EXPECT_EQ(Listeners("/proc/net/tcp6", server->port()), v6);
}

TEST(HttpServer, WithoutTheOnDemandLibraryStartFailsWithItsName) {
  if (std::getenv("NORVANE_TEST_LONE") != nullptr) {
    // The copy of this test binary run below, without the library next to it.
    auto server = HttpServer::Start({}, Fixture{});
    ASSERT_FALSE(server);
    std::printf("error: %s\n", server.error().message().c_str());
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "norvane-lone-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::filesystem::copy_file("/proc/self/exe", dir + "/unit_tests");
  ::chmod((dir + "/unit_tests").c_str(), 0755);
  sys::Finished f = sys::Process(dir + "/unit_tests")
                   .Arg("--gtest_filter=HttpServer.WithoutTheOnDemandLibraryStartFailsWithItsName")
                   .Env("NORVANE_TEST_LONE=1")
                   .Stdout(sys::Stream::kCapture)
                   .Stderr(sys::Stream::kCapture)
                   .Run();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(f.ok()) << f.out << f.err;
  EXPECT_NE(f.out.find("error: could not load libnorvane-heavy.so: "), std::string::npos) << f.out;
}

}  // namespace
}  // namespace norvane::net
