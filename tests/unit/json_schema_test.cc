#include "json/schema.h"

#include <gtest/gtest.h>

namespace norvane::json {
namespace {

struct Leaf {
  std::string Name;
  bool operator==(const Leaf&) const = default;
};
auto FieldsOf(const Leaf*) { return std::tuple{F("name", &Leaf::Name)}; }
// The name given here is the key under $defs and the end of each reference, so Leaf is reached as
// #/$defs/Leaf.
RecordNote SchemaNotesOf(const Leaf*) { return {.name = "Leaf"}; }

// A record that holds itself, through a list.
struct Tree {
  std::string Label;
  std::vector<Tree> Children;
  std::optional<Leaf> Leaf_;
};
// The children lead back to Tree itself, so a schema that expanded records in place would never
// end; a reference breaks the loop.
auto FieldsOf(const Tree*) {
  return std::tuple{F("label", &Tree::Label), F("children", &Tree::Children, kOmit), F("leaf", &Tree::Leaf_, kOmit)};
}
RecordNote SchemaNotesOf(const Tree*) { return {.name = "Tree", .description = "A tree."}; }

constexpr std::string_view kColours[] = {"red", "green"};

struct Every {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  Value Anything;
  std::vector<std::string> Words;
  std::optional<std::vector<int64_t>> Numbers;
  std::map<std::string, std::string> Labels;
  std::map<std::string, Value> Params;
  Leaf One;
  Tree Root;
  std::string Colour;
  std::string Code;
};
auto FieldsOf(const Every*) {
  return std::tuple{F("text", &Every::Text),     F("flag", &Every::Flag),       F("count", &Every::Count),
                    F("anything", &Every::Anything), F("words", &Every::Words), F("numbers", &Every::Numbers),
                    F("labels", &Every::Labels), F("params", &Every::Params),   F("one", &Every::One),
                    F("root", &Every::Root),     F("colour", &Every::Colour),   F("code", &Every::Code)};
}
// Each key must match one in FieldsOf above. Members without a note, such as flag, still appear in
// the schema but are not required.
RecordNote SchemaNotesOf(const Every*) {
  // Static, so the array is still there after the function returns, should the note only refer to
  // it.
  static constexpr FieldNote kFields[] = {
      {.key = "text", .description = "Some text.", .required = true},
      {.key = "words", .required = true},
      {.key = "one", .required = true},
      {.key = "colour", .required = true, .choices = kColours},
      {.key = "code", .pattern = "^[A-Z]+$"},
  };
  return {.name = "Every", .description = "Every kind of member.", .fields = kFields};
}

// A parse failure is recorded but does not throw; the default Value then makes the caller's
// comparison run on.
Value Parsed(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value{};
}

std::string OneLine(const Value& v) {
  std::string out;
  EXPECT_TRUE(AppendCompact(out, v));
  return out;
}

TEST(JsonSchema, MembersMapToTheirTypesAndNotes) {
  auto doc = SchemaDocument<Every>({{"title", Text("t")}});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Object& top = std::get<Object>(doc->v);
  const Object& props = std::get<Object>(top.at("properties").v);
  struct Case {
    std::string_view key, want;
  } cases[] = {
      {"text", R"({"description":"Some text.","minLength":1,"type":"string"})"},
      {"flag", R"({"type":"boolean"})"},
      {"count", R"({"maximum":9223372036854775807,"minimum":-9223372036854775808,"type":"integer"})"},
      {"anything", "{}"},
      {"words", R"({"items":{"type":"string"},"minItems":1,"type":"array"})"},
      {"numbers", R"({"items":{"maximum":9223372036854775807,"minimum":-9223372036854775808,"type":"integer"},"type":"array"})"},
      {"labels", R"({"additionalProperties":{"type":"string"},"type":"object"})"},
      {"params", R"({"type":"object"})"},
      {"one", R"({"$ref":"#/$defs/Leaf"})"},
      {"root", R"({"$ref":"#/$defs/Tree"})"},
      // Choices and patterns already rule out the empty text.
      {"colour", R"({"enum":["red","green"],"type":"string"})"},
      {"code", R"({"pattern":"^[A-Z]+$","type":"string"})"},
  };
  ASSERT_EQ(props.size(), std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(OneLine(props.at(std::string(c.key))), c.want) << c.key;
  EXPECT_EQ(OneLine(top.at("required")), R"(["text","words","one","colour"])");
  EXPECT_EQ(OneLine(top.at("title")), R"("t")");
  EXPECT_EQ(OneLine(top.at("description")), R"("Every kind of member.")");
  EXPECT_EQ(OneLine(top.at("type")), R"("object")");
}

// Leaf is reached twice, from Every and from Tree, yet has one definition. Every itself is the
// document's top level and is not among the definitions.
TEST(JsonSchema, RecordsAreDefinedOnceAndMayReferToThemselves) {
  auto doc = SchemaDocument<Every>({});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Object& defs = std::get<Object>(std::get<Object>(doc->v).at("$defs").v);
  // The expected text goes through Parsed and OneLine as well, so its spacing and key order do not
  // matter.
  EXPECT_EQ(OneLine(Value{defs}), OneLine(Parsed(R"({
    "Leaf": {"type": "object", "properties": {"name": {"type": "string"}}},
    "Tree": {"type": "object", "description": "A tree.", "properties": {
      "label": {"type": "string"},
      "children": {"type": "array", "items": {"$ref": "#/$defs/Tree"}},
      "leaf": {"$ref": "#/$defs/Leaf"}}}
  })")));
}

struct Typo {
  std::string Name;
};
auto FieldsOf(const Typo*) { return std::tuple{F("name", &Typo::Name)}; }
RecordNote SchemaNotesOf(const Typo*) {
  // The key differs from the "name" in FieldsOf on purpose; it has to, or there is no error to
  // check.
  static constexpr FieldNote kFields[] = {{.key = "nmae", .required = true}};
  return {.name = "Typo", .fields = kFields};
}

// A second record under the name "Leaf".
struct OtherLeaf {
  int64_t Size = 0;
};
auto FieldsOf(const OtherLeaf*) { return std::tuple{F("size", &OtherLeaf::Size)}; }
RecordNote SchemaNotesOf(const OtherLeaf*) { return {.name = "Leaf"}; }

// Brings two different record types with the same schema name into one document, where
// #/$defs/Leaf could mean either.
struct TwoLeaves {
  Leaf A;
  OtherLeaf B;
};
auto FieldsOf(const TwoLeaves*) { return std::tuple{F("a", &TwoLeaves::A), F("b", &TwoLeaves::B)}; }
RecordNote SchemaNotesOf(const TwoLeaves*) { return {.name = "TwoLeaves"}; }

// Both faults come back as errors of SchemaDocument, with no document, and the message names the
// key or record name to correct.
TEST(JsonSchema, FaultsInTheNotesAreErrors) {
  auto typo = SchemaDocument<Typo>({});
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().message(), "schema note \"nmae\" names no member of Typo");

  auto twice = SchemaDocument<TwoLeaves>({});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "two records are named \"Leaf\" in the schema");
}

}  // namespace
}  // namespace norvane::json
