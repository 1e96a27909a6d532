/*
 * Table-driven check that MakeValidUtf8 leaves valid UTF-8 unchanged, zero bytes included, and
 * puts one U+FFFD in place of each maximal ill-formed subpart. So a character cut short costs one
 * replacement, while each byte that can never start or continue a valid sequence costs one of its
 * own.
 */
#include "backends/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The three-byte UTF-8 encoding of U+FFFD, so expected outputs can be built with +.
const std::string kFffd = "\xEF\xBF\xBD";

class MakeValidUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

// One exact comparison per case, named by the lambda below.
TEST_P(MakeValidUtf8Test, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(MakeValidUtf8(GetParam().input), GetParam().expected);
}

// The replacement counts follow the Unicode standard's recommended practice,
// the same one Python's bytes.decode("utf-8", "replace") applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeValidUtf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", ""},
        Utf8Case{"Ascii", "Paris.", "Paris."},
        Utf8Case{"AllLengthsValid", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"LoneContinuation", "a\x80z", "a" + kFffd + "z"},
        Utf8Case{"TwoContinuations", "\x80\xBF", kFffd + kFffd},
        Utf8Case{"InvalidLeadBytes", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        Utf8Case{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        Utf8Case{"CutAtEnd", "ok\xE2\x82", "ok" + kFffd},
        Utf8Case{"CutBeforeAscii", "\xF0\x9F\x98z", kFffd + "z"},
        Utf8Case{"CutBeforeNewLead", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
        Utf8Case{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
