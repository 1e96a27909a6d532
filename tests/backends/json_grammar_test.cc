/*
 * Checks the JSON grammar helpers against llama.cpp's GBNF output. Every fixture's SetUp first
 * checks that a build without grammar support makes both helpers throw NoJsonGrammarError, then
 * skips the test. With support, the object grammar must start with its root rule. A schema must
 * become one key-value rule per property, listed in the root rule in order. Refused schemas must
 * raise std::invalid_argument naming the reason.
 */
#include "backends/json_grammar.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

class JsonGrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasJsonGrammar()) {
      EXPECT_THROW(JsonObjectGrammar(), NoJsonGrammarError);
      EXPECT_THROW(JsonSchemaToGrammar("{}"), NoJsonGrammarError);
      GTEST_SKIP() << "built without llama_grammar";
    }
  }
};

TEST_F(JsonGrammarTest, TheObjectGrammarIsLlamaCppsJsonGbnf) {
  const std::string grammar = JsonObjectGrammar();
  // rfind from position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(grammar.rfind("root   ::= object\n", 0), 0u) << grammar;
  EXPECT_NE(grammar.find("\nobject ::="), std::string::npos);
  EXPECT_NE(grammar.find("\nstring ::="), std::string::npos);
}

TEST_F(JsonGrammarTest, ASchemaBecomesARuleForEachPartOfIt) {
  const std::string grammar = JsonSchemaToGrammar(
      R"({"type": "object", "properties": {"name": {"type": "string"},
          "age": {"type": "integer"}}, "required": ["name", "age"]})");
  // Each key as a JSON string literal with its value's rule; the object
  // holds both, in the order of "properties".
  EXPECT_NE(grammar.find(R"(name-kv ::= "\"name\"" space ":" space string)"), std::string::npos)
      << grammar;
  EXPECT_NE(grammar.find(R"(age-kv ::= "\"age\"" space ":" space integer)"), std::string::npos)
      << grammar;
  const std::size_t root = grammar.find("root ::= ");
  ASSERT_NE(root, std::string::npos) << grammar;
  // If the root rule is the last line, find returns npos and substr takes the rest.
  const std::string root_rule = grammar.substr(root, grammar.find('\n', root) - root);
  // A missing age-kv would give npos and pass this check, hence the next line; a missing name-kv
  // fails here.
  EXPECT_LT(root_rule.find("name-kv"), root_rule.find("age-kv")) << root_rule;
  EXPECT_NE(root_rule.find("age-kv"), std::string::npos) << root_rule;
}

struct RefusedSchema {
  const char* name;
  const char* schema;
  const char* message;  // part of what() that says why
};

// Inheriting JsonGrammarTest brings its SetUp, so these cases also skip without grammar support.
class RefusedSchemaTest : public JsonGrammarTest,
                          public ::testing::WithParamInterface<RefusedSchema> {};

TEST_P(RefusedSchemaTest, IsAnInvalidArgumentSayingWhy) {
  // Only std::invalid_argument is caught; a schema that converts fails, and any other exception
  // escapes and fails the test.
  try {
    const std::string grammar = JsonSchemaToGrammar(GetParam().schema);
    ADD_FAILURE() << "converted to:\n" << grammar;
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSchemaTest,
    ::testing::Values(
        RefusedSchema{"NotJson", R"({"type": "object")", "the schema is not JSON"},
        RefusedSchema{"Empty", "", "the schema is not JSON"},
        RefusedSchema{"UnresolvedRef", R"({"$ref": "#/definitions/missing"})",
                      "JSON schema conversion failed"},
        RefusedSchema{"InvalidPattern", R"({"type": "string", "pattern": "^(a$"})",
                      "JSON schema conversion failed"}),
    [](const ::testing::TestParamInfo<RefusedSchema>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
