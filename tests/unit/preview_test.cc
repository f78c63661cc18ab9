// The preview's answers and its port setting, on real files in a temp folder.
#include "preview/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sys/fs.h"
#include "test_files.h"
#include "test_platform.h"

namespace norvane::preview {
namespace {

namespace fs = std::filesystem;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempDir("preview_test");
    // A fatal failure in SetUp makes gtest pass over the test body, so Put and Get run only with a
    // real folder behind them.
    ASSERT_FALSE(root_.empty());
    site_ = Site{.root = root_, .space_id = "demo-notes"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Missing parent folders are made first, so a test can name a deep path at once. A failed ASSERT
  // ends Put alone, not the test that called it.
  void Put(const std::string& rel, const std::string& text) {
    std::string path = sys::JoinPath(root_, rel);
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path)));
    ASSERT_TRUE(test::WriteFile(path, text));
  }

  net::HttpResponse Get(const std::string& path, const std::string& method = "GET") {
    return Serve(site_, net::HttpRequest{.method = method, .path = path, .query = {}, .headers = {}, .body = {}},
                 reloads_);
  }

  std::string root_;
  Site site_;
  std::shared_ptr<net::EventBroadcaster> reloads_ = std::make_shared<net::EventBroadcaster>();
};

TEST_F(PreviewTest, PageAddressesGiveTheHostPageForTheSpace) {
  for (const char* path : {"/", "/task-list", "/a/b"}) {
    SCOPED_TRACE(path);
    net::HttpResponse r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("data-space=\"demo-notes\""), std::string::npos);
    EXPECT_NE(r.body.find("<script src=\"/__norvane/lib/vue.js\"></script>"), std::string::npos);
    EXPECT_NE(r.body.find("<script src=\"/__norvane/space.js\"></script>"), std::string::npos);
    EXPECT_LT(r.body.find("/__norvane/lib/vueuse-core.js"), r.body.find("/__norvane/space.js"))
        << "the shared libraries run before the bundle";
  }
}

TEST_F(PreviewTest, BundleAndLibrariesComeFromTheProjectAsTheyAreNow) {
  EXPECT_EQ(Get("/__norvane/space.js").status, 404) << "no build yet";
  Put("dist/space-demo-notes.iife.js", "/* one */");
  Put("node_modules/vue/dist/vue.global.prod.js", "var Vue = {}");
  Put("node_modules/@vueuse/core/dist/index.iife.min.js", "var VueUse = {}");
  net::HttpResponse bundle = Get("/__norvane/space.js");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.body, "/* one */");
  EXPECT_EQ(bundle.content_type, "text/javascript; charset=utf-8");
  Put("dist/space-demo-notes.iife.js", "/* two */");
  EXPECT_EQ(Get("/__norvane/space.js").body, "/* two */");
  EXPECT_EQ(Get("/__norvane/lib/vue.js").body, "var Vue = {}");
  EXPECT_EQ(Get("/__norvane/lib/vueuse-core.js").body, "var VueUse = {}");
  EXPECT_EQ(Get("/__norvane/lib/pinia.js").status, 404) << "not installed";
}

TEST_F(PreviewTest, NothingOutsideTheFixedFilesIsServed) {
  // Both files really exist, so the 404 for them below means they were refused and not merely
  // absent.
  Put("space.manifest.json", "{}");
  Put("node_modules/vue/package.json", "{}");
  for (const char* path : {"/space.manifest.json", "/__norvane/lib/../../space.manifest.json",
                           "/__norvane/lib/vue/package.json", "/__norvane/other", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path).status, 404);
  }
  // The same path answers a GET with 200, so the method alone makes the difference.
  EXPECT_EQ(Get("/", "POST").status, 405);
}

TEST_F(PreviewTest, EventsAreTheReloadStream) {
  net::HttpResponse r = Get("/__norvane/events");
  EXPECT_EQ(r.events, reloads_);
}

TEST_F(PreviewTest, TheSpaceIdIsEscapedInThePage) {
  // Get passes site_ anew each time, so a change made after SetUp takes effect. The id a"<b>& must
  // come out as a&#34;&lt;b&gt;&amp;, each character escaped once: escaping & after the quote
  // would give &amp;#34; and fail.
  site_.space_id = "a\"<b>&";
  std::string body = Get("/").body;
  EXPECT_NE(body.find("data-space=\"a&#34;&lt;b&gt;&amp;\""), std::string::npos);
  EXPECT_EQ(body.find("a\"<b>"), std::string::npos);
}

TEST_F(PreviewTest, PagesOfOtherSitesAreRefused) {
  Put("dist/space-demo-notes.iife.js", "/* one */");
  auto get = [&](const std::string& path, net::HttpFields headers) {
    headers.push_back({"Host", "localhost:5173"});
    return Serve(site_, net::HttpRequest{.method = "GET", .path = path, .query = {}, .headers = headers, .body = {}},
                 reloads_)
        .status;
  };
  for (const char* path : {"/", "/__norvane/space.js", "/__norvane/events", "/__norvane/lib/vue.js"}) {
    SCOPED_TRACE(path);
    for (net::HttpFields headers : std::vector<net::HttpFields>{{{"Sec-Fetch-Site", "cross-site"}},
                                                               {{"sec-fetch-site", "Cross-Site"}},
                                                               {{"Origin", "http://evil.example"}},
                                                               {{"Origin", "http://localhost:5174"}},
                                                               {{"Origin", "http://localhost"}},
                                                               {{"Origin", "https://localhost:5173"}},
                                                               {{"Origin", "null"}},
                                                               {{"Origin", "http://localhost:5173.evil.example"}}}) {
      SCOPED_TRACE(headers.front().second);
      EXPECT_EQ(get(path, headers), 403);
    }
  }
  for (net::HttpFields headers : std::vector<net::HttpFields>{{},
                                                             {{"Sec-Fetch-Site", "same-origin"}},
                                                             {{"Sec-Fetch-Site", "none"}},
                                                             {{"Origin", "http://localhost:5173"}},
                                                             {{"Origin", "http://127.0.0.1:5173"}},
                                                             {{"Origin", "http://[::1]:5173"}}}) {
    EXPECT_EQ(get("/__norvane/space.js", headers), 200);
  }
}

TEST_F(PreviewTest, LibrariesHoistedIntoAnAncestorsNodeModulesAreServed) {
  // The site now sits two folders below ws, while Put still counts from root_. That makes
  // ws/node_modules an ancestor's folder, and ws/packages/other a sibling's.
  site_.root = sys::JoinPath(root_, "ws/packages/app");
  Put("ws/packages/app/space.manifest.json", "{}");
  Put("ws/node_modules/vue/dist/vue.global.prod.js", "var Vue = 'hoisted'");
  Put("ws/node_modules/.pnpm/pinia@2/node_modules/pinia/dist/pinia.iife.prod.js", "var Pinia = 'store'");
  Put("ws/packages/other/node_modules/@vueuse/core/dist/index.iife.min.js", "sibling");
  Put("ws/secret/shared/dist/index.iife.min.js", "secret");
  std::string modules = sys::JoinPath(site_.root, "node_modules");
  // This makes node_modules and the scope folder in one go; the links below need both to exist.
  ASSERT_TRUE(sys::MkdirAll(sys::JoinPath(modules, "@vueuse")));
  if (test::UnderWine()) GTEST_SKIP() << "Wine makes no symbolic links to folders";
  // A relative target counts from the folder holding the link: three steps up from
  // ws/packages/app/node_modules is ws, which gives ws/node_modules/vue.
  fs::create_directory_symlink("../../../node_modules/vue", sys::JoinPath(modules, "vue"));
  fs::create_directory_symlink(sys::JoinPath(root_, "ws/node_modules/.pnpm/pinia@2/node_modules/pinia"),
                               sys::JoinPath(modules, "pinia"));
  fs::create_directory_symlink(sys::JoinPath(root_, "ws/packages/other/node_modules/@vueuse/core"),
                               sys::JoinPath(modules, "@vueuse/core"));
  fs::create_directory_symlink(sys::JoinPath(root_, "ws/secret/shared"), sys::JoinPath(modules, "@vueuse/shared"));
  EXPECT_EQ(Get("/__norvane/lib/vue.js").body, "var Vue = 'hoisted'");
  EXPECT_EQ(Get("/__norvane/lib/pinia.js").body, "var Pinia = 'store'");
  // The file behind this link exists, so the 404 comes from where the link leads.
  EXPECT_EQ(Get("/__norvane/lib/vueuse-core.js").status, 404) << "a sibling's node_modules is no ancestor's";
  EXPECT_EQ(Get("/__norvane/lib/vueuse-shared.js").status, 404) << "outside any node_modules";
  // The bundle is no library: a link from dist/ into node_modules stays refused.
  ASSERT_TRUE(sys::MkdirAll(sys::JoinPath(site_.root, "dist")));
  // The target is the very file served above as vue.js, so only the request for the bundle can
  // explain the refusal.
  fs::create_symlink(sys::JoinPath(root_, "ws/node_modules/vue/dist/vue.global.prod.js"),
                     sys::JoinPath(site_.root, "dist/space-demo-notes.iife.js"));
  EXPECT_EQ(Get("/__norvane/space.js").status, 404);
}

TEST(PortSetting, ReadsTheEnvironmentValue) {
  struct Case {
    const char* value;
    // The result has two layers: an error for a bad value, and inside a good one an empty optional
    // for "off". Port 0 is a port like the others and must not be taken for "off".
    std::optional<uint16_t> port;
  } cases[] = {
      {nullptr, kDefaultPort}, {"", kDefaultPort}, {"off", std::nullopt}, {"8080", 8080}, {"0", 0}, {"65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    auto got = PortSetting(c.value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.port);
  }
  // 65536 is one past the 16-bit range. The others show that the whole text must be digits, with
  // no sign, blank or exponent, and that "off" counts only in lower case.
  for (const char* bad : {"65536", "-1", "51a", " 80", "OFF", "1e3"}) {
    SCOPED_TRACE(bad);
    auto got = PortSetting(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              std::string("invalid NORVANE_PREVIEW_PORT \"") + bad + "\": want a port number or \"off\"");
  }
}

}  // namespace
}  // namespace norvane::preview
