// Fuzzes the scoring-weights file reader with arbitrary file contents.
//
// Beyond memory safety: a key that the text never sets before a colon must
// keep its default.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "core/scoring_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const idlewick::ScoringWeights weights = idlewick::ReadScoringWeights(in);
  const idlewick::ScoringWeights defaults;
  const struct {
    std::string_view needle;
    double value, fallback;
  } kChecks[] = {{"w1:", weights.w1, defaults.w1},
                 {"w2:", weights.w2, defaults.w2},
                 {"w3:", weights.w3, defaults.w3}};
  for (const auto& check : kChecks) {
    if (text.find(check.needle) == std::string::npos && check.value != check.fallback) {
      __builtin_trap();
    }
  }
  return 0;
}
