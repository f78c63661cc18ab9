/*
 * Checks how the login record is encoded, stored, loaded and cleared, each fixture test in a home
 * folder of its own. Storing is compared byte for byte, while loading starts from raw JSON and
 * ends in fields or an exact error text. An absent user and an empty user are different results
 * throughout, hence the optional. A missing file or an empty token means not logged in, whereas
 * damaged content and system errors keep messages of their own. The final test decodes an answer
 * body from a string and uses no file.
 */
#include "auth/credentials.h"

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "credentials_test.h"
#include "settings/settings.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::auth {
namespace {

namespace fs = std::filesystem;

// Expected for a missing file, an empty or missing token and a top-level null alike. It is
// compared whole, so the dash and the quotes count.
const std::string kNotLoggedIn = "not logged in — run 'norvane login' first";

TEST_F(CredentialsTest, PathIsUnderHome) {
  auto path = CredentialsPath(home_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, path_);
}

TEST_F(CredentialsTest, FileFormat) {
  struct Case {
    const char* name;
    Credentials creds;
    std::string want;
  } cases[] = {
      {"with a user",
       {.Token = "tok", .Portal = "https://p.example/", .User = User{.ID = "u1", .Name = "Ada", .Email = "ada@x"}},
       "{\n"
       "  \"token\": \"tok\",\n"
       "  \"portal\": \"https://p.example/\",\n"
       "  \"user\": {\n"
       "    \"id\": \"u1\",\n"
       "    \"name\": \"Ada\",\n"
       "    \"email\": \"ada@x\"\n"
       "  }\n"
       "}\n"},
      {"without a user: two members and no user key",
       {.Token = "tok", .Portal = "http://127.0.0.1:9"},
       "{\n  \"token\": \"tok\",\n  \"portal\": \"http://127.0.0.1:9\"\n}\n"},
      {"an empty user is still written",
       {.Token = "t", .Portal = "p", .User = User{}},
       "{\n  \"token\": \"t\",\n  \"portal\": \"p\",\n  \"user\": {\n    \"id\": \"\",\n    \"name\": \"\",\n"
       "    \"email\": \"\"\n  }\n}\n"},
      {"markup characters and quotes escaped",
       {.Token = "a&b<c>d\"e\\f\n", .Portal = "p", .User = User{.Name = "Ada \u2028 Lovelace"}},
       "{\n  \"token\": \"a\\u0026b\\u003cc\\u003ed\\\"e\\\\f\\n\",\n  \"portal\": \"p\",\n  \"user\": {\n"
       "    \"id\": \"\",\n    \"name\": \"Ada \\u2028 Lovelace\",\n    \"email\": \"\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeCredentials(c.creds), c.want) << c.name;
    // Each row stores over the file of the row before. The second record is shorter than the
    // first, so leftovers of the old file would show in the comparison below.
    ASSERT_TRUE(StoreCredentials(c.creds, home_)) << c.name;
    EXPECT_EQ(Stored(), c.want) << c.name;
  }
}

TEST_F(CredentialsTest, StoredRecordReadsBackUnchanged) {
  // The double slash at the end of the portal must come back as it is; nothing tidies the address
  // on the way.
  const Credentials creds{.Token = "x&y<z>", .Portal = "https://p.example//", .User = User{"id", "Ada ✓", "e&mail"}};
  ASSERT_TRUE(StoreCredentials(creds, home_));
  // Shows that the file holds the escaped form, so the equal token below proves that loading
  // undoes the escapes.
  EXPECT_NE(Stored().find("x\\u0026y\\u003cz\\u003e"), std::string::npos);
  auto back = LoadCredentials(home_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Token, creds.Token);
  EXPECT_EQ(back->Portal, creds.Portal);
  // Stops the test here if there is no user, because the lines below dereference it.
  ASSERT_TRUE(back->User);
  EXPECT_EQ(back->User->ID, "id");
  EXPECT_EQ(back->User->Name, "Ada ✓");
  EXPECT_EQ(back->User->Email, "e&mail");
  EXPECT_TRUE(IsAuthenticated(home_));
}

TEST_F(CredentialsTest, StoreFailures) {
  // .norvane is a file: the folder cannot be made.
  ASSERT_TRUE(test::WriteFile(home_ + "/.norvane", "x"));
  auto st = StoreCredentials({.Token = "t", .Portal = "p"}, home_);
  ASSERT_FALSE(st);
  // The message names the folder that could not be made, not the credentials file inside it.
  EXPECT_EQ(st.error().message(), "mkdir " + home_ + "/.norvane: not a directory");
  EXPECT_EQ(*test::ReadFile(home_ + "/.norvane"), "x");  // untouched
}

TEST_F(CredentialsTest, LoadDecodingRules) {
  struct Case {
    const char* name;
    std::string file;
    // A member missing from the file is expected as an empty string, not as an error.
    std::string token, portal;
    // Without a value, the file has no user or a null one; User{} stands for an object whose
    // members are absent or null.
    std::optional<User> user;
  } cases[] = {
      {"keys ignore case", R"({"TOKEN":"t","Portal":"p","USER":{"ID":"i","Name":"n","eMail":"e"}})", "t", "p",
       User{"i", "n", "e"}},
      {"later duplicate wins, whatever its case", R"({"token":"a","Token":"b"})", "b", "", std::nullopt},
      {"unknown members ignored", R"({"token":"t","extra":[1,{"x":null}],"user":{"id":"i","role":"x"}})", "t", "",
       User{"i", "", ""}},
      {"missing portal and user", R"({"token":"t"})", "t", "", std::nullopt},
      {"null user", R"({"token":"t","user":null})", "t", "", std::nullopt},
      {"empty user object", R"({"token":"t","user":{}})", "t", "", User{}},
      {"null strings leave them empty", R"({"token":"t","portal":null,"user":{"name":null}})", "t", "", User{}},
      {"whitespace and no final line feed", " \n\t{ \"token\" : \"t\" } ", "t", "", std::nullopt},
      {"escapes decoded", R"({"token":"a\u0026b\u003c","portal":"\ud83d\ude00"})", "a&b<", "😀", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteRaw(c.file);
    auto creds = LoadCredentials(home_);
    // Every row has a token that is not empty, since without one the load would fail as not logged
    // in.
    ASSERT_TRUE(creds) << c.name << ": " << creds.error().message();
    EXPECT_EQ(creds->Token, c.token) << c.name;
    EXPECT_EQ(creds->Portal, c.portal) << c.name;
    // Compared before the members, so that the user is dereferenced only when both sides have one.
    ASSERT_EQ(creds->User.has_value(), c.user.has_value()) << c.name;
    if (c.user) {
      EXPECT_EQ(creds->User->ID, c.user->ID) << c.name;
      EXPECT_EQ(creds->User->Name, c.user->Name) << c.name;
      EXPECT_EQ(creds->User->Email, c.user->Email) << c.name;
    }
  }
}

// Content that parses but yields no token means not logged in, even when a user is present.
// Content that does not parse, or has a wrong type, is corrupted. Columns count from 1: in
// {"token":"t"} x the object takes 13 characters and a space follows, so the x is at column 15.
TEST_F(CredentialsTest, NotLoggedInAndCorruptedFiles) {
  const std::string corrupted = "corrupted credentials file: ";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, kNotLoggedIn},
      {"empty token", R"({"token":"","portal":"p","user":{"name":"Ada"}})", kNotLoggedIn},
      {"missing token", R"({"portal":"p"})", kNotLoggedIn},
      {"top-level null", "null", kNotLoggedIn},
      {"empty file", "", corrupted + "unexpected end of JSON input"},
      {"malformed", "{ \"token\": ", corrupted + "unexpected end of JSON input"},
      {"trailing garbage", "{\"token\":\"t\"} x",
       corrupted + "invalid character 'x' after top-level value at line 1, column 15"},
      {"token of the wrong type", R"({"token":42})",
       corrupted + "json: cannot unmarshal number into field token of type string"},
      {"user of the wrong type", R"({"token":"t","user":"Ada"})",
       corrupted + "json: cannot unmarshal string into field user of type object"},
      {"user member of the wrong type", R"({"token":"t","user":{"email":["a"]}})",
       corrupted + "json: cannot unmarshal array into field user.email of type string"},
      {"an array", R"(["token"])", corrupted + "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    // Removes the file of the previous row, so that the row without a file really has none.
    // WriteRaw makes the folder again.
    fs::remove_all(home_ + "/.norvane");
    if (c.file) WriteRaw(*c.file);
    // LoadError answers "<loaded>" on success, so a load that should have failed shows up as a
    // mismatch.
    EXPECT_EQ(LoadError(), c.want) << c.name;
    // The yes-or-no question gives false for a corrupted file too; only the load tells the two
    // states apart.
    EXPECT_FALSE(IsAuthenticated(home_)) << c.name;
  }
}

TEST_F(CredentialsTest, UnreadableFileGivesTheSystemError) {
  // Creates a folder where the file belongs. Something is there, so the answer must be the
  // system's error and not a missing login.
  ASSERT_TRUE(sys::MkdirAll(path_));
  EXPECT_EQ(LoadError(), "read " + path_ + ": is a directory");
  EXPECT_FALSE(IsAuthenticated(home_));
  fs::remove_all(path_);

#ifndef _WIN32
  // A FIFO must not block the reader.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  EXPECT_EQ(LoadError(), "read " + path_ + ": not a regular file");
  fs::remove_all(path_);
#endif

  // .norvane being a file is not "not logged in". Windows answers a path
  // through a file as a path not found, which reads as no login there.
  fs::remove_all(home_ + "/.norvane");
  ASSERT_TRUE(test::WriteFile(home_ + "/.norvane", "x"));
#ifndef _WIN32
  // The path fails at its parent, so the message speaks of opening, while the cases above report a
  // read.
  EXPECT_EQ(LoadError(), "open " + path_ + ": not a directory");
#endif
}

TEST_F(CredentialsTest, ClearCredentials) {
  // Never logged in, and twice in a row: both fine.
  EXPECT_TRUE(ClearCredentials(home_));
  ASSERT_TRUE(StoreCredentials({.Token = "t", .Portal = "p"}, home_));
  EXPECT_TRUE(ClearCredentials(home_));
  EXPECT_FALSE(sys::Exists(path_));
  EXPECT_TRUE(ClearCredentials(home_));
  EXPECT_TRUE(sys::IsDir(home_ + "/.norvane"));  // the folder stays

  // This folder is empty, so a remove call that also takes empty folders would delete it without
  // complaint. Clearing must report an error instead.
  ASSERT_TRUE(sys::MkdirAll(path_));
  auto st = ClearCredentials(home_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + path_ + ": is a directory");
}

// A token from the environment replaces the stored record as a whole, not member by member. The
// stored portal and user belong to the other token and must not appear beside it.
TEST_F(CredentialsTest, ActiveCredentialsPrefersTheEnvironment) {
  ASSERT_TRUE(StoreCredentials({.Token = "stored", .Portal = "https://stored", .User = User{.Name = "Ada"}}, home_));
  // Keeps the raw bytes, so the later comparison would notice even a rewrite that only changed the
  // layout.
  const std::string before = Stored();

  auto creds = ActiveCredentials("from-env", nullptr, home_);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Token, "from-env");
  EXPECT_EQ(creds->Portal, kDefaultPortal);
  EXPECT_FALSE(creds->User);

  creds = ActiveCredentials("from-env", "http://127.0.0.1:1/", home_);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Portal, "http://127.0.0.1:1/");
  EXPECT_EQ(Stored(), before);  // never written

  creds = ActiveCredentials("", nullptr, home_);  // empty counts as unset
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Token, "stored");

  fs::remove_all(home_ + "/.norvane");
  // With neither an environment token nor a stored file, the caller gets the same message as from
  // a plain load.
  EXPECT_EQ(ActiveCredentials(nullptr, nullptr, home_).error().message(), kNotLoggedIn);
}

// The result has two levels: the outer one fails when the body does not decode, the inner one is
// empty when the body names no user. Keys ignore case here too, and other members such as "ok" and
// "token" are skipped.
TEST(VerifyAnswer, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<User> user;
    std::string error;  // "" when it decodes
  } cases[] = {
      {"empty object", "{}", std::nullopt, ""},
      {"null user", R"({"user":null,"ok":true})", std::nullopt, ""},
      {"user", R"({"User":{"id":"1","NAME":"Ada","email":"a@x"},"token":"x"})", User{"1", "Ada", "a@x"}, ""},
      {"top-level null", "null", std::nullopt, ""},
      {"not JSON", "<html>", std::nullopt, "invalid character '<' looking for beginning of value at line 1, column 1"},
      {"user of the wrong type", R"({"user":[]})", std::nullopt,
       "json: cannot unmarshal array into field user of type object"},
  };
  for (const Case& c : cases) {
    auto got = DecodeVerifyAnswer(c.body);
    // A row that expects an error ends here, since a failed result holds no user to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // The arrow reaches the optional inside the result, which the line above has shown to hold a
    // value.
    ASSERT_EQ(got->has_value(), c.user.has_value()) << c.name;
    if (c.user) {
      EXPECT_EQ((*got)->Name, c.user->Name) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvane::auth
