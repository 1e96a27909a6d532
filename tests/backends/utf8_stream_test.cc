/*
 * Checks that Utf8Stream, fed text in arbitrary byte chunks, hands out pieces that are each valid
 * UTF-8. The first suite cuts every sample at each position and also feeds it byte by byte,
 * requiring each piece to pass MakeValidUtf8 unchanged and all pieces joined to equal
 * MakeValidUtf8 of the whole. The second pins what one Push returns at once, and the last covers
 * Finish.
 */
#include "backends/utf8_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/utf8.h"

namespace idlewick::backends {
namespace {

struct StreamCase {
  const char* name;
  std::string bytes;
};

// Feeds `chunks` through one stream; the pieces it hands out, in order.
std::vector<std::string> Pieces(const std::vector<std::string>& chunks) {
  // A fresh stream per call, so nothing held from an earlier cut leaks into the next.
  Utf8Stream stream;
  std::vector<std::string> pieces;
  for (const std::string& chunk : chunks) pieces.push_back(stream.Push(chunk));
  // Finish's output counts as the last piece, so bytes held back at the end still take part in the
  // join.
  pieces.push_back(stream.Finish());
  return pieces;
}

// Piece validity is judged by MakeValidUtf8 leaving a piece unchanged, so these checks lean on
// MakeValidUtf8, which utf8_test.cc tests.
void ExpectSameAsWholeText(const std::string& bytes, const std::vector<std::string>& chunks) {
  std::string joined;
  for (const std::string& piece : Pieces(chunks)) {
    EXPECT_EQ(MakeValidUtf8(piece), piece) << "a piece is not valid UTF-8 on its own";
    joined += piece;
  }
  EXPECT_EQ(joined, MakeValidUtf8(bytes));
}

class Utf8StreamTest : public ::testing::TestWithParam<StreamCase> {};

// Every way of cutting the text in two, and byte by byte: the cuts a
// tokenizer's pieces may make.
TEST_P(Utf8StreamTest, PiecesAreValidAndJoinToTheWholeTextMadeValid) {
  const std::string& bytes = GetParam().bytes;
  // The cut runs up to the size inclusive, so an empty first or second chunk is fed too: a 4-byte
  // text gives five splits.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ExpectSameAsWholeText(bytes, {bytes.substr(0, cut), bytes.substr(cut)});
  }
  std::vector<std::string> single;
  for (char byte : bytes) single.emplace_back(1, byte);
  SCOPED_TRACE("byte by byte");
  ExpectSameAsWholeText(bytes, single);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8StreamTest,
    ::testing::Values(
        StreamCase{"Ascii", "Paris is the capital."},
        StreamCase{"AllLengths", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x98\x80!"},
        StreamCase{"Cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        StreamCase{"LoneContinuations", "a\x80\xBFz"},
        StreamCase{"InvalidLeads", "\xC0\xC1\xF5\xFFok"},
        StreamCase{"OverlongAndSurrogate", "\xE0\x80\xAF\xED\xA0\x80"},
        StreamCase{"AboveMaximum", "\xF4\x90\x80\x80x"},
        StreamCase{"CutBeforeAscii", "\xF0\x9F\x98z"},
        StreamCase{"CutBeforeNewLead", "\xE2\x82\xC3\xA9"},
        StreamCase{"LeadAfterLead", "\xE2\xE2\x82\xAC"},
        StreamCase{"CutAtEnd", "ok\xF0\x9F\x98"},
        StreamCase{"LeadAtEnd", "ok\xE2"},
        StreamCase{"BadSecondByteAtEnd", "ok\xF4\x90"},
        StreamCase{"Nul", std::string("a\0\xC3\xA9", 4)}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

struct HoldCase {
  const char* name;
  std::string pushed;
  std::string ready;  // what Push hands out at once
};

class Utf8StreamHoldTest : public ::testing::TestWithParam<HoldCase> {};

// Only a character that may still become well-formed waits; whatever is
// settled goes out with the push that settles it.
TEST_P(Utf8StreamHoldTest, HoldsBackOnlyAnUnfinishedCharacter) {
  Utf8Stream stream;
  EXPECT_EQ(stream.Push(GetParam().pushed), GetParam().ready);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8StreamHoldTest,
    ::testing::Values(HoldCase{"Complete", "a\xC3\xA9", "a\xC3\xA9"},
                      HoldCase{"TwoByteLead", "a\xC3", "a"},
                      HoldCase{"ThreeOfFour", "a\xF0\x9F\x98", "a"},
                      HoldCase{"BadSecondByte", "a\xE0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                      HoldCase{"LoneContinuation", "\x80", "\xEF\xBF\xBD"},
                      HoldCase{"NeverALead", "\xFF", "\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// Finish replaces the held partial character and clears the state: a second Finish returns
// nothing, and a continuation pushed afterwards stands alone and becomes a replacement.
TEST(Utf8StreamTest, FinishCompletesTheTextAndStartsAnother) {
  Utf8Stream stream;
  EXPECT_EQ(stream.Push("\xE2\x82"), "");
  EXPECT_EQ(stream.Push("\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(stream.Push("\xE2"), "");
  EXPECT_EQ(stream.Finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(stream.Finish(), "");
  EXPECT_EQ(stream.Push("\xAC"), "\xEF\xBF\xBD") << "nothing of the last text was kept";
}

}  // namespace
}  // namespace idlewick::backends
