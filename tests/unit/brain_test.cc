#include "brain/brain.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "brain_test.h"
#include "build_settings.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::brain {
namespace {

namespace fs = std::filesystem;

TEST(Encode, ScramblesWithTheRepeatingKeyThenBase64) {
  // The 28- and 29-byte documents below are sized for this key length.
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
  // Index 28 % 28 is 0. The Base64 covers all 29 scrambled bytes in one run, not the last byte
  // separately.
  EXPECT_EQ(Encode(doc29), RefBase64(want28 + static_cast<char>('Q' ^ kKey[0])));

  EXPECT_EQ(Encode(""), "");
}

TEST(Encode, MatchesTheOracleAcrossChunkBoundaries) {
  // 86016 is 84 * 1024, a multiple of both the 3-byte Base64 group and the 28-byte key; its
  // neighbours end just before and just after that seam.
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
  // EncodeAppend is not told its position in the document, so pieces join up only if each one
  // before the last ends on a whole Base64 group and a whole key turn. The last piece may be
  // shorter and carry the padding.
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

TEST_F(CopyBrainDirTest, EncodesLowerCaseMarkdownAndCopiesTheRest) {
  const std::string png("\x89PNG\r\n\x1a\n\0\xff binary", 17);
  Put("agent.md", "# Agent\n");
  Put("skills/default.md", "---\nname: x\n---\n");
  Put("logo.png", png);
  Put("NOTES.MD", "upper case stays\n");
  Put("readme.md.txt", "not markdown\n");
  Put("empty.md", "");
  ASSERT_TRUE(sys::MkdirAll(src_ + "/empty/folder"));

  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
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
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kPlain));
  EXPECT_EQ(Tree().at("agent.md"), "# Agent\n");
  EXPECT_EQ(Tree().count("agent.brain"), 0u);
}

TEST_F(CopyBrainDirTest, EmptySourceStillCreatesTheDestination) {
  ASSERT_TRUE(sys::MkdirAll(src_));
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  EXPECT_TRUE(sys::IsDir(dst_));
}

TEST_F(CopyBrainDirTest, LargeDocumentsStreamInWholeKeyTurns) {
  // Sizes around the streaming chunk, so that the seams between chunks are
  // checked against encoding the whole document at once.
  for (size_t size : {size_t{84} * 12288 - 1, size_t{84} * 12288, size_t{84} * 12288 * 2 + 5}) {
    std::string doc(size, '\0');
    for (size_t i = 0; i < size; ++i) doc[i] = static_cast<char>((i * 7 + 3) & 0xff);
    Put("big.md", doc);
    ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
    EXPECT_EQ(*test::ReadFile(dst_ + "/big.brain"), RefBase64(Xor(doc, 0))) << size;
  }
}

// A build over an unchanged brain writes nothing again: a destination that
// holds the bytes already is left as it is (its time shows it), every other
// one is replaced, a link in its place included, which is never written
// through.
TEST_F(CopyBrainDirTest, DestinationsThatHoldTheBytesAlreadyAreLeftAlone) {
  namespace fs = std::filesystem;
  Put("same.md", "# Same\n");
  Put("changed.md", "# New text\n");
  Put("plain.txt", "copied as it is\n");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* name : {"same.brain", "changed.brain", "plain.txt"}) {
    fs::last_write_time(test::FsPath(dst_ + "/" + name), old_time);
  }
  // As the file system keeps it: some set file times in whole seconds.
  const auto same_time = fs::last_write_time(test::FsPath(dst_ + "/same.brain"));
  Put("changed.md", "# Newer text\n");
#ifndef _WIN32
  // Where a link to a file with the very bytes stands, the link goes.
  const std::string outside = root_ + "/outside.txt";
  ASSERT_TRUE(test::WriteFile(outside, "copied as it is\n"));
  fs::remove(dst_ + "/plain.txt");
  fs::create_symlink(outside, dst_ + "/plain.txt");
#endif
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  EXPECT_EQ(fs::last_write_time(test::FsPath(dst_ + "/same.brain")), same_time) << "left alone";
  EXPECT_NE(fs::last_write_time(test::FsPath(dst_ + "/changed.brain")), old_time) << "replaced";
  EXPECT_EQ(Tree().at("changed.brain"), RefBase64(Xor("# Newer text\n", 0)));
  EXPECT_EQ(Tree().at("same.brain"), RefBase64(Xor("# Same\n", 0)));
#ifndef _WIN32
  EXPECT_FALSE(fs::is_symlink(dst_ + "/plain.txt")) << "the link was replaced by a file";
  EXPECT_EQ(Tree().at("plain.txt"), "copied as it is\n");
#endif
}

TEST_F(CopyBrainDirTest, DestinationErrorsStopTheCopy) {
  Put("a.md", "x");
  ASSERT_TRUE(test::WriteFile(root_ + "/dist", "a file where the folder goes"));
  auto r = CopyBrainDir(src_, dst_, Documents::kEncoded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + dst_ + ": not a directory");
}

}  // namespace
}  // namespace norvane::brain
