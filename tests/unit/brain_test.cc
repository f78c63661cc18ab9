#include "brain/brain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "sys/base64.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::brain {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kKey = NORVANE_BRAIN_KEY;

// Plain Base64, tested against its own oracle in base64_test.cc.
std::string RefBase64(std::string_view in) {
  std::string out(sys::Base64Size(in.size()), '\0');
  sys::Base64Into(in, out.data());
  return out;
}

std::string Xor(std::string s, size_t key_index) {
  for (char& c : s) c = static_cast<char>(c ^ kKey[key_index++ % 28]);
  return s;
}

TEST(Encode, ScramblesWithTheRepeatingKeyThenBase64) {
  ASSERT_EQ(kKey.size(), 28u);
  std::string want{static_cast<char>('a' ^ kKey[0]), static_cast<char>('b' ^ kKey[1]), static_cast<char>('c' ^ kKey[2])};
  EXPECT_EQ(Encode("abc"), RefBase64(want));

  // A document of exactly 28 equal bytes uses every key character once.
  std::string doc28(28, 'Z');
  std::string want28;
  for (char k : kKey) want28 += static_cast<char>('Z' ^ k);
  EXPECT_EQ(Encode(doc28), RefBase64(want28));

  // Byte 28 starts over with the first key character.
  std::string doc29 = doc28 + 'Q';
  EXPECT_EQ(Encode(doc29), RefBase64(want28 + static_cast<char>('Q' ^ kKey[0])));

  EXPECT_EQ(Encode(""), "");
}

TEST(Encode, MatchesTheOracleAcrossChunkBoundaries) {
  for (size_t size : {1u, 2u, 3u, 4u, 86015u, 86016u, 86017u, 1000003u}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
    EXPECT_EQ(Encode(data), RefBase64(Xor(data, 0))) << size;
  }
}

TEST(Encode, StreamedInChunksGivesTheWholeText) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + 13) & 0xff);
  const std::string whole = Encode(data);
  for (size_t chunk : {kChunkMultiple, 12 * kChunkMultiple, 1024 * kChunkMultiple}) {
    std::string streamed, round;
    for (size_t at = 0; at < data.size(); at += chunk) {
      round.clear();  // the build reuses one buffer per document
      EncodeAppend(std::string_view(data).substr(at, chunk), round);
      streamed += round;
    }
    EXPECT_EQ(streamed, whole) << chunk;
  }
  std::string out = "kept:";
  EncodeAppend("abc", out);
  EXPECT_EQ(out, "kept:" + Encode("abc"));
}

class CopyBrainDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brain_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    src_ = root_ + "/brain";
    dst_ = root_ + "/dist/brain";
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& rel, std::string_view data) {
    std::string path = src_ + "/" + rel;
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path)));
    ASSERT_TRUE(test::WriteFile(path, data));
  }
  // Every regular file under dst_, relative path -> content.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    if (!fs::exists(dst_)) return out;
    for (auto& e : fs::recursive_directory_iterator(dst_)) {
      std::string rel = fs::relative(e.path(), dst_).string();
      out[rel] = e.is_directory() ? "<dir>" : *test::ReadFile(e.path().string());
    }
    return out;
  }
  std::string root_, src_, dst_;
};

TEST_F(CopyBrainDirTest, EncodesLowerCaseMarkdownAndCopiesTheRest) {
  const std::string png("\x89PNG\r\n\x1a\n\0\xff binary", 17);
  Put("agent.md", "# Agent\n");
  Put("skills/default.md", "---\nname: x\n---\n");
  Put("logo.png", png);
  Put("NOTES.MD", "upper case stays\n");
  Put("readme.md.txt", "not markdown\n");
  Put("empty.md", "");
  ASSERT_TRUE(sys::MkdirAll(src_ + "/empty/folder"));

  ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
  std::map<std::string, std::string> want = {
      {"agent.brain", RefBase64(Xor("# Agent\n", 0))},
      {"skills", "<dir>"},
      {"skills/default.brain", RefBase64(Xor("---\nname: x\n---\n", 0))},
      {"logo.png", png},
      {"NOTES.MD", "upper case stays\n"},
      {"readme.md.txt", "not markdown\n"},
      {"empty.brain", ""},
      {"empty", "<dir>"},
      {"empty/folder", "<dir>"},
  };
  EXPECT_EQ(Tree(), want);

  // Without encoding everything is copied as it is.
  fs::remove_all(root_ + "/dist");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, false));
  EXPECT_EQ(Tree().at("agent.md"), "# Agent\n");
  EXPECT_EQ(Tree().count("agent.brain"), 0u);
}

TEST_F(CopyBrainDirTest, EmptySourceStillCreatesTheDestination) {
  ASSERT_TRUE(sys::MkdirAll(src_));
  ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
  EXPECT_TRUE(sys::IsDir(dst_));
}

TEST_F(CopyBrainDirTest, OddEntriesFailWithTheirPath) {
  Put("a.md", "first");
  ASSERT_TRUE(sys::MkdirAll(src_ + "/z/folder"));
  // A link to a folder inside the tree adds nothing: that folder is copied
  // at its real place, and the link is never descended into.
  fs::create_directory_symlink(src_ + "/z/folder", src_ + "/linked");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
  EXPECT_TRUE(sys::IsDir(dst_ + "/z/folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/linked")));
  fs::remove(src_ + "/linked");

  // A link to a folder outside is refused like any link out of the tree.
  ASSERT_TRUE(sys::MkdirAll(root_ + "/elsewhere"));
  fs::create_directory_symlink(root_ + "/elsewhere", src_ + "/m-out");
  auto out = CopyBrainDir(src_, dst_, true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("failed to read " + src_ + "/m-out: open " + src_ +
                                                "/m-out: resolves to "))
      << out.error().message();
  EXPECT_TRUE(sys::Exists(dst_ + "/a.brain"));  // entries before it were copied
  fs::remove(src_ + "/m-out");

  // A FIFO is refused instead of blocking the build forever.
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0644), 0);
  auto fifo = CopyBrainDir(src_, dst_, true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "failed to read " + src_ + "/pipe: open " + src_ + "/pipe: is a FIFO, not a regular file");
  fs::remove(src_ + "/pipe");

  // A link to a file in the tree is read through.
  Put("target.txt", "through the link");
  fs::create_symlink(src_ + "/target.txt", src_ + "/via.md");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
  EXPECT_EQ(*test::ReadFile(dst_ + "/via.brain"), RefBase64(Xor("through the link", 0)));
}

TEST_F(CopyBrainDirTest, LinksOutOfTheTreeAreRefusedOnBothSides) {
  Put("agent.md", "# Agent\n");
  ASSERT_TRUE(test::WriteFile(root_ + "/secret", "outside the brain folder"));
  struct Case {
    std::string name, target;
  } leaks[] = {{"leak.md", "/etc/passwd"}, {"up.md", "../secret"}, {"zero.md", "/dev/zero"}};
  for (const Case& c : leaks) {
    fs::create_symlink(c.target, src_ + "/" + c.name);
    auto r = CopyBrainDir(src_, dst_, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find("failed to read " + src_ + "/" + c.name + ": open " + src_ + "/" + c.name +
                                       ": resolves to "),
              std::string::npos)
        << r.error().message();
    EXPECT_FALSE(sys::Exists(dst_ + "/" + c.name.substr(0, c.name.size() - 3) + ".brain")) << c.name;
    fs::remove(src_ + "/" + c.name);
  }

  // A link standing in dist/brain is replaced, its target left alone.
  fs::remove_all(dst_);
  ASSERT_TRUE(sys::MkdirAll(dst_));
  ASSERT_TRUE(test::WriteFile(root_ + "/victim", "keep"));
  fs::create_symlink(root_ + "/victim", dst_ + "/agent.brain");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
  EXPECT_EQ(*test::ReadFile(root_ + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dst_ + "/agent.brain"));
  EXPECT_EQ(*test::ReadFile(dst_ + "/agent.brain"), RefBase64(Xor("# Agent\n", 0)));
}

TEST_F(CopyBrainDirTest, LargeDocumentsStreamInWholeKeyTurns) {
  // Sizes around the streaming chunk, so that the seams between chunks are
  // checked against encoding the whole document at once.
  for (size_t size : {size_t{84} * 12288 - 1, size_t{84} * 12288, size_t{84} * 12288 * 2 + 5}) {
    std::string doc(size, '\0');
    for (size_t i = 0; i < size; ++i) doc[i] = static_cast<char>((i * 7 + 3) & 0xff);
    Put("big.md", doc);
    ASSERT_TRUE(CopyBrainDir(src_, dst_, true));
    EXPECT_EQ(*test::ReadFile(dst_ + "/big.brain"), RefBase64(Xor(doc, 0))) << size;
  }
}

TEST_F(CopyBrainDirTest, DestinationErrorsStopTheCopy) {
  Put("a.md", "x");
  ASSERT_TRUE(test::WriteFile(root_ + "/dist", "a file where the folder goes"));
  auto r = CopyBrainDir(src_, dst_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + dst_ + ": not a directory");
}

}  // namespace
}  // namespace norvane::brain
