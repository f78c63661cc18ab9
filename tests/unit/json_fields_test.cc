#include "json/fields.h"

#include <gtest/gtest.h>

namespace norvane::json {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Inner&) const = default;
};
// The pointer only selects the overload by record type; it has no name and is not read. With kOmit
// a zero count is left out, while an empty name is still written, so Inner{} becomes {"name":""}.
auto FieldsOf(const Inner*) { return std::tuple{F("name", &Inner::Name), F("count", &Inner::Count, kOmit)}; }

struct Outer {
  std::string Title;
  bool On = false;
  Inner One;
  std::optional<Inner> Maybe;
  std::vector<Inner> Many;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Sizes;
  bool operator==(const Outer&) const = default;
};
// Compact writes the members in the order of this table, so reordering it changes the expected
// text below.
auto FieldsOf(const Outer*) {
  return std::tuple{F("title", &Outer::Title),      F("on", &Outer::On, kOmit),     F("one", &Outer::One),
                    F("maybe", &Outer::Maybe, kOmit), F("many", &Outer::Many, kOmit), F("tags", &Outer::Tags),
                    F("sizes", &Outer::Sizes, kOmit)};
}

// Members the text does not mention keep their defaults, so an expected record lists only what
// differs: {"count": 2} inside "many" gives {"", 2}.
TEST(JsonFields, DecodeRecordFillsTheTable) {
  struct Case {
    std::string_view what, in;
    Outer want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"top-level null", "null", {}},
      {"strings, bools, ints", R"({"title": "t", "on": true, "one": {"name": "n", "count": 3}})",
       {.Title = "t", .On = true, .One = {"n", 3}}},
      {"unknown members are ignored", R"({"title": "t", "extra": [1, {"x": null}], "one": {"zzz": 1}})",
       {.Title = "t"}},
      {"every spelling of a key fills the field, in document order", R"({"TITLE": "upper", "title": "exact", "Title": "later"})",
       {.Title = "later"}},
      {"a later duplicate wins", R"({"title": "a", "title": "b"})", {.Title = "b"}},
      {"nested optional and arrays", R"({"maybe": {"name": "m"}, "many": [{"name": "a"}, {"count": 2}], "tags": ["x"]})",
       {.Maybe = Inner{"m", 0}, .Many = {{"a", 0}, {"", 2}}, .Tags = {"x"}}},
      {"null leaves scalars and records, empties lists and optionals",
       R"({"title": "t", "title": null, "one": {"name": "n"}, "one": null, "tags": ["a"], "tags": null,
           "maybe": {}, "maybe": null})",
       {.Title = "t", .One = {"n", 0}}},
      {"a map", R"({"sizes": {"b": 2, "a": 1}})", {.Sizes = {{"a", 1}, {"b", 2}}}},
      {"a later array replaces the earlier", R"({"tags": ["a", "b", "c"], "tags": ["z"]})", {.Tags = {"z"}}},
  };
  for (const Case& c : cases) {
    auto got = DecodeRecord<Outer>(c.in);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The type argument changes only how the top-level value is named; a nested record is still called
// "object". Paths join keys with dots and count list elements from zero, so a bad name in the
// second element is many[1].name.
TEST(JsonFields, DecodeRecordNamesTheFirstTypeError) {
  struct Case {
    std::string_view in, type, error;
  } cases[] = {
      {"", "object", "unexpected end of JSON input"},
      {"[1]", "object", "json: cannot unmarshal array into value of type object"},
      {"[1]", "Outer", "json: cannot unmarshal array into value of type Outer"},
      {R"({"title": 1})", "object", "json: cannot unmarshal number into field title of type string"},
      {R"({"on": "yes"})", "object", "json: cannot unmarshal string into field on of type bool"},
      {R"({"one": {"count": 1.5}})", "object", "json: cannot unmarshal number 1.5 into field one.count of type int64"},
      {R"({"one": "x"})", "object", "json: cannot unmarshal string into field one of type object"},
      {R"({"many": {}})", "object", "json: cannot unmarshal object into field many of type array"},
      {R"({"many": [{}, {"name": false}]})", "object",
       "json: cannot unmarshal bool into field many[1].name of type string"},
      {R"({"title": 1, "on": "later"})", "object", "json: cannot unmarshal number into field title of type string"},
  };
  for (const Case& c : cases) {
    auto got = DecodeRecord<Outer>(c.in, c.type);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

// Omitting looks at the member itself, not at what it holds: an optional with an empty Inner, a
// list with one empty Inner and a map entry of 0 are all written.
TEST(JsonFields, CompactWritesTheTableInOrderAndLeavesOutEmptyOmittable) {
  struct Case {
    Outer in;
    std::string_view want;
  } cases[] = {
      {{}, R"({"title":"","one":{"name":""},"tags":[]})"},
      {{.Title = "<t>", .On = true, .One = {"n", 2}, .Maybe = Inner{}, .Many = {{}}, .Tags = {"a"}, .Sizes = {{"z", 0}}},
       R"({"title":"\u003ct\u003e","on":true,"one":{"name":"n","count":2},"maybe":{"name":""},"many":[{"name":""}],)"
       R"("tags":["a"],"sizes":{"z":0}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compact(c.in), c.want);
    // What is written reads back as the same record.
    auto back = DecodeRecord<Outer>(Compact(c.in));
    // Stops the test here, since *back may be read only when decoding succeeded.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace norvane::json
