/*
 * Exercises GenerationSettingsTable and ValidateGenerationSettings. The table tests store a task's
 * own settings with Put and read them back with Take. They check that a second Take, or a Take for
 * an id never stored, answers with the defaults, and that SetDefaults replaces those without
 * touching entries already stored. The validation test runs one parameterized check over named
 * cases, each a default GenerationSettings with at most one field changed. It expects an empty
 * result exactly when the case is marked valid.
 */
#include "backends/generation_settings.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

TEST(GenerationSettingsTableTest, TaskSettingsAreTakenOnceThenDefaultsApply) {
  GenerationSettingsTable table;
  GenerationSettings own;
  own.max_new_tokens = 5;
  own.temperature = 0.7f;
  own.seed = 42;
  table.Put(7, own);

  const GenerationSettings first = table.Take(7);
  EXPECT_EQ(first.max_new_tokens, 5);
  EXPECT_EQ(first.seed, 42u);
  // Taken: the task's entry is gone and the defaults answer.
  EXPECT_EQ(table.Take(7).max_new_tokens, GenerationSettings{}.max_new_tokens);
  // Id 8 was never put, so this expects the default temperature to be 0.
  EXPECT_EQ(table.Take(8).temperature, 0.0f);
}

TEST(GenerationSettingsTableTest, NewDefaultsApplyToTasksWithoutTheirOwn) {
  GenerationSettingsTable table;
  GenerationSettings own;
  own.max_new_tokens = 3;
  table.Put(1, own);
  GenerationSettings defaults;
  defaults.max_new_tokens = 9;
  table.SetDefaults(defaults);
  // Put before SetDefaults, yet task 1 still gets its own value.
  EXPECT_EQ(table.Take(1).max_new_tokens, 3);
  EXPECT_EQ(table.Take(2).max_new_tokens, 9);
  EXPECT_EQ(table.Defaults().max_new_tokens, 9);
}

struct SettingsCase {
  const char* name;
  GenerationSettings settings;
  bool valid;
};

// The cases' captureless lambdas convert to this function pointer, and each change is applied to a
// fresh default.
GenerationSettings With(void (*change)(GenerationSettings&)) {
  GenerationSettings settings;
  change(settings);
  return settings;
}

class ValidateGenerationSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ValidateGenerationSettingsTest, AcceptsOnlyUsableValues) {
  const std::optional<std::string> problem = ValidateGenerationSettings(GetParam().settings);
  // An empty optional means accepted; on a mismatch the reason, if any, is printed.
  EXPECT_EQ(!problem.has_value(), GetParam().valid) << problem.value_or("");
}

// The case name becomes the test name; in GrammarWithNul the explicit length 14 keeps the NUL and
// the b after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateGenerationSettingsTest,
    ::testing::Values(
        SettingsCase{"Defaults", GenerationSettings{}, true},
        SettingsCase{"OneToken", With([](auto& s) { s.max_new_tokens = 1; }), true},
        SettingsCase{"ZeroTokens", With([](auto& s) { s.max_new_tokens = 0; }), false},
        SettingsCase{"NegativeTemperature", With([](auto& s) { s.temperature = -0.1f; }), false},
        SettingsCase{"NanTemperature",
                     With([](auto& s) { s.temperature = std::numeric_limits<float>::quiet_NaN(); }),
                     false},
        SettingsCase{"TopKOff", With([](auto& s) { s.top_k = 0; }), true},
        SettingsCase{"NegativeTopK", With([](auto& s) { s.top_k = -1; }), false},
        SettingsCase{"TopPOne", With([](auto& s) { s.top_p = 1.0f; }), true},
        SettingsCase{"TopPZero", With([](auto& s) { s.top_p = 0.0f; }), false},
        SettingsCase{"TopPAboveOne", With([](auto& s) { s.top_p = 1.5f; }), false},
        // Whether llama.cpp can parse a grammar is known only when the task starts.
        SettingsCase{"Grammar", With([](auto& s) { s.grammar = "root ::= [a-z]+"; }), true},
        SettingsCase{"GrammarWithNul",
                     With([](auto& s) { s.grammar = std::string("root ::= \"a\"\0b", 14); }),
                     false}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
