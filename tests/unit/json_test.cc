#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::json {
namespace {

// The result includes the surrounding quotes, so the expected texts have them too.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Parses `text` and writes it back with AppendCompact.
std::string RoundTrip(std::string_view text) {
  auto v = Parse(text);
  // A parse error is returned as text, so a failed case shows the reason in the comparison instead
  // of reading an empty result.
  if (!v) return "error: " + v.error().message();
  std::string out;
  EXPECT_TRUE(AppendCompact(out, *v));
  return out;
}

// Numbers pass through a double, so 9007199254740993, which is 2^53 + 1, comes back as
// 9007199254740992. Plain digits are used from 0.000001 up to just below 1e21, and exponents
// outside that range. The exponent has a plus sign when positive and no padding zero: 1e-7, not
// 1e-07. The sign of -0 is kept.
TEST(JsonNumber, ShortestDigitsPlainOrExponentForm) {
  struct Case {
    std::string literal, want;
  } cases[] = {
      {"100", "100"},
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"0.1", "0.1"},
      {"-0", "-0"},
      {"0", "0"},
      {"123.456", "123.456"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      // The nearest double is 999999999999999868928; its shortest digits stay plain below 1e21.
      {"999999999999999900000", "999999999999999900000"},
      {"1e21", "1e+21"},
      {"-1.5e300", "-1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.000001", "0.000001"},
      {"-0.0000125", "-0.0000125"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1e-100", "1e-100"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},  // too small for a double: zero, as Go reads it
      {"9007199254740993", "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.literal), c.want) << c.literal;
}

// JSON has no spelling for NaN or the infinities, so the writer must report them.
TEST(JsonNumber, NonFiniteIsAnEncodingError) {
  std::string out;
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto st = AppendNumber(out, d);
    ASSERT_FALSE(st);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the value's spelling open.
    EXPECT_EQ(st.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
  // One string served all three attempts; still empty, it shows that a failed call appends
  // nothing.
  EXPECT_EQ(out, "");
}

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"é😀", "\"é😀\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

// Lines and columns count from 1: in the second line of "{\n  \"a\": x}" the x follows two spaces,
// the key, a colon and a space, which makes column 8. Text that merely stops early, such as "nul",
// is an unexpected end and has no position. A number too large for a double is reported by its
// path instead, as in a.b[1].c.
TEST(JsonParse, SyntaxErrorsNameTheProblemAndPlace) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1, column 4"},
      {"{\n  \"a\": x}", "invalid character 'x' looking for beginning of value at line 2, column 8"},
      {"{\"a\" 1}", "invalid character '1' after object key at line 1, column 6"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at line 1, column 8"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1, column 2"},
      {"{} {}", "invalid character '{' after top-level value at line 1, column 4"},
      {"01", "invalid character '1' after top-level value at line 1, column 2"},
      {"-a", "invalid character 'a' in numeric literal at line 1, column 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at line 1, column 3"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal at line 1, column 4"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') at line 1, column 4"},
      {"\"a\\x\"", "invalid character 'x' in string escape code at line 1, column 4"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at line 1, column 6"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at line 1, column 3"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal at line 1, column 2"},
      {"\"\xff\"", "invalid UTF-8 byte 0xff in string literal at line 1, column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 byte 0xed in string literal at line 1, column 2"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid UTF-8 byte 0xc0 in string literal at line 1, column 2"},      // overlong '/'
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at line 1, column 1"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
      {"{\"a\":[1e400]}", "json: cannot unmarshal number 1e400 into field a[0] of type float64"},
      {"{\"a\":{\"b\":[0,{\"c\":-1e999}]}}", "json: cannot unmarshal number -1e999 into field a.b[1].c of type float64"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.want) << c.text;
  }
}

TEST(JsonParse, NestingIsCappedWithoutCrashing) {
  // Exactly the permitted depth must still work, both for reading and for writing back.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v) << v.error().message();
  std::string out;
  EXPECT_TRUE(AppendCompact(out, *v));
  EXPECT_EQ(out, ok);

  // Far deeper than the limit, with no closing brackets. The error at column 1001 shows that
  // reading stops at the first bracket too many and never gets to the missing end.
  const std::string deep = std::string(100000, '[');
  auto bad = Parse(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exceeded the maximum nesting depth of 1000 at line 1, column 1001");
}

// A repeated key replaces the whole earlier value and does not merge: x and y are gone once
// {"z":3} arrives. A surrogate pair decodes to one character, while a lone half becomes U+FFFD and
// the text after it is kept.
TEST(JsonParse, GenericFormKeepsLastDuplicateAndDecodesEscapes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"b":1,"a":{"x":1,"y":2},"a":{"z":3}})", R"({"a":{"z":3},"b":1})"},
      {R"(["\ud83d\ude00","\ud800","\udc00x","\u00e9\/"])", "[\"😀\",\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"é/\"]"},
      {R"([true,false,null,{},[]])", R"([true,false,null,{},[]])"},
      {R"( {"K":"<&>"} )", R"({"K":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.text), c.want) << c.text;
}

// The result is an index into kNames, or -1 for no match. "ab" gives 4 although "Ab" at 3 folds
// equal and comes first, because an exact match is preferred over the order.
TEST(JsonMatchField, ExactFirstThenSimpleCaseFolding) {
  static constexpr std::string_view kNames[] = {"id", "scope", "keywords", "Ab", "ab"};
  struct Case {
    std::string key;
    int want;
  } cases[] = {
      {"id", 0},          {"ID", 0},  {"iD", 0},   {"ab", 4},
      {"AB", 3},  // no exact match: the first field that folds equal
      {"\xc5\xbf" "cope", 1},      // U+017F long s folds to s
      {"\xe2\x84\xaa" "eywords", 2},  // U+212A Kelvin sign folds to k
      {"\xc4\xb1" "d", -1},        // dotless i does not fold to i
      {"idd", -1},        {"", -1},   {"i", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchField(c.key, kNames), c.want) << c.key;
}

// The input has z first and b before a, so the expected order can only come from sorting. The text
// ends at the closing brace, with no newline after it.
TEST(JsonIndented, TwoSpacesSortedKeysEmptyContainersInline) {
  auto v = Parse(R"({"z":[1,{"b":[],"a":{}}],"a":"x","m":{"k":null}})");
  ASSERT_TRUE(v);
  std::string out;
  ASSERT_TRUE(AppendIndented(out, *v, 0));
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"m\": {\n"
            "    \"k\": null\n"
            "  },\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": {},\n"
            "      \"b\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace norvane::json
