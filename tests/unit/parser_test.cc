#include "cli/parser.h"

#include <gtest/gtest.h>

#include "cli/help.h"

#include "cmd/cmd.h"

namespace norvane::cli {
namespace {

Invocation ParseWords(std::vector<std::string> words) { return Parse(cmd::RootCommand(), words); }

// An alias reports the path of the command it stands for: "new" and "create" both end at
// "scaffold". A bare "--" ends the flags and is itself dropped, so "--not-a-flag" after it is a
// plain argument.
TEST(Parse, SelectsCommandsByNameAndAlias) {
  struct Case {
    std::vector<std::string> argv;
    std::string path;
    std::vector<std::string> args;
  } cases[] = {
      {{"build"}, "norvane build", {}},
      {{"new", "x"}, "norvane scaffold", {"x"}},
      {{"space", "create", "my-space", "extra"}, "norvane space scaffold", {"my-space", "extra"}},
      {{"space", "new"}, "norvane space scaffold", {}},
      {{"validate", "--", "--not-a-flag"}, "norvane validate", {"--not-a-flag"}},
  };
  for (const Case& c : cases) {
    Invocation inv = ParseWords(c.argv);
    // The streamed message is evaluated only if the check fails, that is, when error holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(inv.error) << *inv.error;
    EXPECT_EQ(inv.command->Path(), c.path);
    EXPECT_EQ(inv.args, c.args);
  }
}

TEST(Parse, SpaceAndTopLevelFlagsShareValues) {
  EXPECT_TRUE(ParseWords({"space", "build", "--entry-only"}).flags.entry_only);
  EXPECT_TRUE(ParseWords({"build", "--entry-only=true"}).flags.entry_only);
  EXPECT_FALSE(ParseWords({"build", "--entry-only=false"}).flags.entry_only);
  EXPECT_TRUE(ParseWords({"space", "create", "x", "--with-tests"}).flags.with_tests);
  EXPECT_EQ(ParseWords({"login", "--portal", "http://127.0.0.1:9"}).flags.login_portal, "http://127.0.0.1:9");
  EXPECT_EQ(ParseWords({"login", "--portal=http://x"}).flags.login_portal, "http://x");
}

// Values kept in the shared command tree would leak from the first parse into the second.
TEST(Parse, EachParseStartsFromTheDefaults) {
  Invocation first = ParseWords({"publish", "--dry-run", "--yes", "--bump", "minor"});
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_TRUE(first.flags.publish_dry_run);
  Invocation second = ParseWords({"publish"});
  EXPECT_FALSE(second.flags.publish_dry_run);
  EXPECT_FALSE(second.flags.publish_yes);
  EXPECT_EQ(second.flags.publish_bump, "");
}

TEST(Parse, FlagsAreLocalToTheirCommands) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"--version"}, "unknown flag: --version"},
      {{"validate", "--entry-only"}, "unknown flag: --entry-only"},
      {{"space", "dev", "--with-tests"}, "unknown flag: --with-tests"},
      {{"clean", "--all=yes"}, "invalid argument \"yes\" for \"--all\" flag: expected true or false"},
      {{"login", "--portal"}, "flag needs an argument: --portal"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"norvane\""},
      {{"space", "biuld"}, "unknown command \"biuld\" for \"norvane space\"\n\nDid you mean this?\n\tbuild\n"},
  };
  for (const Case& c : cases) {
    Invocation inv = ParseWords(c.argv);
    ASSERT_TRUE(inv.error) << c.argv.front();
    // Only the start is compared, so an error may go on after the expected text.
    EXPECT_EQ(inv.error->substr(0, c.error.size()), c.error);
  }
}

// The word after -C is its value even if it names a command: in "-C build validate" the path is
// "build" and the command is validate. One "=" after the letter is dropped, so "-C=dir" and
// "-Cdir" both give "dir".
TEST(Parse, ShortFormOfATextFlag) {
  struct Case {
    std::vector<std::string> argv;
    std::string path, value;
  } cases[] = {
      {{"build", "-C", "dir"}, "norvane build", "dir"},
      {{"-C", "dir", "build"}, "norvane build", "dir"},
      {{"-C", "build", "validate"}, "norvane validate", "build"},
      {{"validate", "-Cdir"}, "norvane validate", "dir"},
      {{"validate", "-C=dir"}, "norvane validate", "dir"},
      {{"space", "build", "--path", "x y"}, "norvane space build", "x y"},
      {{"clean", "--path=../p", "--dry-run"}, "norvane clean", "../p"},
  };
  for (const Case& c : cases) {
    Invocation inv = ParseWords(c.argv);
    ASSERT_FALSE(inv.error) << *inv.error;
    EXPECT_EQ(inv.command->Path(), c.path) << c.argv.front();
    EXPECT_EQ(inv.flags.project_path, c.value) << c.argv.front();
    EXPECT_TRUE(inv.args.empty()) << c.argv.front();
  }
  EXPECT_TRUE(ParseWords({"validate", "-hC", "x"}).help);
  Invocation missing = ParseWords({"validate", "-C"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "flag needs an argument: 'C' in -C");
  // Although -C may come before the command, it is not accepted everywhere: version has no such
  // flag.
  Invocation elsewhere = ParseWords({"version", "-C", "x"});
  ASSERT_TRUE(elsewhere.error);
  EXPECT_EQ(*elsewhere.error, "unknown shorthand flag: 'C' in -C");
}

TEST(HelpText, ShowsTheShortFormAndTheValueName) {
  const std::string help = HelpText(*cmd::RootCommand().Find("build"));
  EXPECT_NE(help.find("\n  -C, --path DIR   "), std::string::npos) << help;
  EXPECT_NE(help.find("\n      --entry-only   "), std::string::npos) << help;
}

TEST(Parse, HelpFlagAnywhere) {
  Invocation inv = ParseWords({"space", "build", "-h"});
  EXPECT_TRUE(inv.help);
  EXPECT_EQ(inv.command->Path(), "norvane space build");
}

TEST(Suggestions, NearNamesAndPrefixes) {
  EXPECT_EQ(Suggestions(cmd::RootCommand(), "biuld"), std::vector<std::string>{"build"});
  EXPECT_EQ(Suggestions(cmd::RootCommand(), "scaf"), std::vector<std::string>{"scaffold"});
  EXPECT_TRUE(Suggestions(cmd::RootCommand(), "zzzzzzzz").empty());
}

}  // namespace
}  // namespace norvane::cli
