/*
 * Tests the slot table that maps sessions onto a fixed number of decoder sequences. It checks
 * which slot Acquire hands out and when a slot's state is forgotten. A fixture builds each table
 * with a callback that records every forgotten sequence number, and a helper fills each acquired
 * slot's tokens so that lost state shows up as empty tokens. The tests run Acquire, Occupy,
 * Vacate, Drop, Reset and EvictIdle in set orders and compare the sessions, evictions and busy
 * counters with the recorded list. A parameterised suite checks CommonPrefix on token vectors.
 */
#include "backends/sequence_slots.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

// A table whose forgetting is recorded, with each acquired slot given
// tokens as a decoder would give it.
class SequenceSlotsTest : public ::testing::Test {
 protected:
  // Builds a table of count slots whose forget callback appends the sequence to forgotten_, so a
  // test can assert which sequences lost their state and in what order.
  SequenceSlots MakeSlots(std::int32_t count) {
    return SequenceSlots(count, [this](std::int32_t sequence) { forgotten_.push_back(sequence); });
  }
  // Acquires a slot and fills its tokens with three copies of its own index, so a later empty
  // tokens vector shows the slot was forgotten or reset. The returned index is used unchecked, so
  // Use is only called while some slot is free.
  static std::size_t Use(SequenceSlots& slots, const std::string& session) {
    const std::size_t index = slots.Acquire(session);
    slots[index].tokens.assign(3, static_cast<std::int32_t>(index));
    return index;
  }

  // Sequence numbers passed to the forget callback, in call order.
  std::vector<std::int32_t> forgotten_;
};

// The empty name is a plain task: it gets a scratch slot of its own, counted neither as a session
// nor as an eviction.
TEST_F(SequenceSlotsTest, EachSessionKeepsItsSlotAndPlainTasksShareOne) {
  SequenceSlots slots = MakeSlots(3);
  const std::size_t a = Use(slots, "a");
  const std::size_t b = Use(slots, "b");
  const std::size_t plain = Use(slots, "");
  EXPECT_NE(a, b);
  EXPECT_NE(plain, a);
  EXPECT_NE(plain, b);
  EXPECT_EQ(slots.Acquire("a"), a);
  EXPECT_EQ(slots.Acquire(""), plain);
  EXPECT_EQ(slots.Acquire("b"), b);
  EXPECT_EQ(slots[a].tokens.size(), 3u) << "a session's own slot keeps its state";
  EXPECT_EQ(slots[plain].owner, SequenceSlot::Owner::kScratch);
  // Only a and b count as sessions; the scratch slot does not.
  EXPECT_EQ(slots.sessions(), 2u);
  EXPECT_EQ(slots.evictions(), 0u);
  EXPECT_TRUE(forgotten_.empty());
}

TEST_F(SequenceSlotsTest, ANewcomerTakesTheLeastRecentlyUsedSlot) {
  SequenceSlots slots = MakeSlots(2);
  const std::size_t a = Use(slots, "a");
  const std::size_t b = Use(slots, "b");
  slots.Acquire("a");  // b is now the least recently used
  const std::size_t c = Use(slots, "c");
  EXPECT_EQ(c, b);
  // Handing b's slot to c forgets b's sequence through the callback and counts one eviction.
  EXPECT_EQ(forgotten_, std::vector<std::int32_t>{slots[b].sequence});
  EXPECT_EQ(slots.evictions(), 1u);
  EXPECT_EQ(slots[c].session, "c");
  // b comes back: a is the oldest now, and b starts with nothing.
  const std::size_t again = slots.Acquire("b");
  EXPECT_EQ(again, a);
  EXPECT_TRUE(slots[again].tokens.empty());
  // Taking a's slot for the returning b evicts a, so evictions reach 2 while sessions stay at two.
  EXPECT_EQ(slots.evictions(), 2u);
  EXPECT_EQ(slots.sessions(), 2u);
}

// Dropping b leaves its slot unowned, and the newcomer d takes it even though a is older, with no
// eviction counted.
TEST_F(SequenceSlotsTest, AnUnownedSlotIsTakenBeforeAnOlderOwnedOne) {
  SequenceSlots slots = MakeSlots(3);
  Use(slots, "a");
  const std::size_t b = Use(slots, "b");
  Use(slots, "c");
  slots.Drop("b");
  EXPECT_EQ(forgotten_, std::vector<std::int32_t>{slots[b].sequence});
  EXPECT_EQ(slots[b].owner, SequenceSlot::Owner::kNobody);
  EXPECT_EQ(slots.sessions(), 2u);
  EXPECT_EQ(slots.Acquire("d"), b);
  EXPECT_EQ(slots.evictions(), 0u) << "dropping is not an eviction";
}

// Dropping the empty name or an unknown session forgets nothing and leaves the scratch slot's
// tokens intact.
TEST_F(SequenceSlotsTest, DropIgnoresUnknownAndEmptyKeys) {
  SequenceSlots slots = MakeSlots(2);
  const std::size_t plain = Use(slots, "");
  Use(slots, "a");
  slots.Drop("");
  slots.Drop("nobody");
  EXPECT_TRUE(forgotten_.empty());
  EXPECT_EQ(slots[plain].tokens.size(), 3u);
  EXPECT_EQ(slots.sessions(), 1u);
}

TEST_F(SequenceSlotsTest, EvictIdleTakesTheOldestStateButNeverABusySlot) {
  SequenceSlots slots = MakeSlots(4);
  const std::size_t a = Use(slots, "a");
  const std::size_t b = Use(slots, "b");
  const std::size_t c = Use(slots, "c");  // the fourth slot stays empty
  slots.Acquire("a");                     // order now: b, c, a
  slots.Occupy(c);
  // Of four slots, one never used, the first call evicts the least recently used idle state, b;
  // the second takes a, and c is skipped because it is occupied.
  ASSERT_TRUE(slots.EvictIdle());
  EXPECT_EQ(forgotten_, std::vector<std::int32_t>{slots[b].sequence});
  ASSERT_TRUE(slots.EvictIdle());
  EXPECT_EQ(forgotten_.back(), slots[a].sequence);
  EXPECT_FALSE(slots.EvictIdle()) << "only the busy c holds anything now";
  EXPECT_EQ(slots[c].tokens.size(), 3u);
  EXPECT_EQ(slots.evictions(), 2u);
  EXPECT_EQ(slots.sessions(), 1u);
}

// A parked state holds no cells, so evicting it frees none: EvictIdle
// passes it by. Dropping the slot's state, by any path, drops the copy too.
TEST_F(SequenceSlotsTest, AParkedStateIsNotEvictedForCellsButGoesWithItsSlot) {
  SequenceSlots slots = MakeSlots(3);
  const std::size_t a = Use(slots, "a");
  const std::size_t b = Use(slots, "b");
  const std::size_t c = Use(slots, "c");
  for (const std::size_t index : {a, b, c}) slots[index].parked.assign(8, 1);
  // With every owned slot parked, EvictIdle finds nothing to free, returns false and counts no
  // eviction.
  EXPECT_FALSE(slots.EvictIdle());
  EXPECT_EQ(slots.evictions(), 0u);
  EXPECT_EQ(slots.Acquire("d"), a) << "a is the least recently used";
  slots.Drop("b");
  slots.Reset(c);
  // Eviction (a), drop (b) and reset (c) each clear both the parked copy and the tokens.
  for (const std::size_t index : {a, b, c}) {
    EXPECT_TRUE(slots[index].parked.empty()) << index;
    EXPECT_TRUE(slots[index].tokens.empty()) << index;
  }
  EXPECT_EQ(slots.evictions(), 1u) << "a's state, parked or not, was a state";
}

TEST_F(SequenceSlotsTest, BusySlotsAreNeitherHandedOutNorDroppedUntilVacated) {
  SequenceSlots slots = MakeSlots(3);
  const std::size_t a = Use(slots, "a");
  // An occupied slot is not handed out again by Acquire until it is vacated.
  slots.Occupy(a);
  // A second turn of a running session runs beside it, kept for nobody.
  const std::size_t beside = slots.Acquire("a");
  EXPECT_NE(beside, a);
  EXPECT_EQ(slots[beside].owner, SequenceSlot::Owner::kScratch);
  slots.Occupy(beside);
  const std::size_t b = slots.Acquire("b");
  slots.Occupy(b);
  EXPECT_EQ(slots.busy(), 3u);
  // When every slot is busy, Acquire returns size(), which is not a valid index.
  EXPECT_EQ(slots.Acquire("c"), slots.size()) << "every slot is busy";
  // Closing a session mid-turn frees its state only once the turn ends.
  slots.Drop("a");
  EXPECT_TRUE(forgotten_.empty());
  EXPECT_EQ(slots[a].tokens.size(), 3u);
  // Only when the turn ends does the pending drop forget a's sequence and clear its owner, which
  // frees the slot for c.
  slots.Vacate(a);
  EXPECT_EQ(forgotten_, std::vector<std::int32_t>{slots[a].sequence});
  EXPECT_EQ(slots[a].owner, SequenceSlot::Owner::kNobody);
  EXPECT_EQ(slots.Acquire("c"), a);
}

// Reset forgets the sequence and tokens but a still owns the slot, so Acquire returns it and no
// eviction is counted.
TEST_F(SequenceSlotsTest, ResetForgetsTheStateButKeepsTheOwner) {
  SequenceSlots slots = MakeSlots(2);
  const std::size_t a = Use(slots, "a");
  slots.Reset(a);
  EXPECT_EQ(forgotten_, std::vector<std::int32_t>{slots[a].sequence});
  EXPECT_TRUE(slots[a].tokens.empty());
  EXPECT_EQ(slots.Acquire("a"), a);
  EXPECT_EQ(slots.evictions(), 0u);
}

// With one slot, every change of owner evicts: a to plain, then plain back to a, each forgetting
// sequence 0.
TEST_F(SequenceSlotsTest, OneSlotServesEveryoneInTurn) {
  SequenceSlots slots = MakeSlots(1);
  EXPECT_EQ(Use(slots, "a"), 0u);
  EXPECT_EQ(Use(slots, ""), 0u);
  EXPECT_EQ(Use(slots, "a"), 0u);
  EXPECT_EQ(slots.evictions(), 2u);
  EXPECT_EQ(forgotten_, (std::vector<std::int32_t>{0, 0}));
}

TEST(SequenceSlotsCountTest, AtLeastOneSlotIsRequired) {
  // A count of zero is refused in the constructor.
  EXPECT_THROW(SequenceSlots(0, [](std::int32_t) {}), std::invalid_argument);
}

// One case: held tokens, prompt, expected length of their shared leading run, and a name used as
// the test's suffix.
struct PrefixCase {
  const char* name;
  std::vector<std::int32_t> held;
  std::vector<std::int32_t> prompt;
  std::size_t expected;
};

class CommonPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// For example, {1,2,9,4} against {1,2,3,4} matches the first two tokens and stops at the mismatch,
// giving 2; a shorter vector ends the count at its length.
TEST_P(CommonPrefixTest, CountsTheLeadingTokensBothHold) {
  EXPECT_EQ(CommonPrefix(GetParam().held, GetParam().prompt), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonPrefixTest,
    ::testing::Values(PrefixCase{"NothingHeld", {}, {1, 2}, 0},
                      PrefixCase{"PromptExtendsHeld", {1, 2}, {1, 2, 3}, 2},
                      PrefixCase{"HeldExtendsPrompt", {1, 2, 3}, {1, 2}, 2},
                      PrefixCase{"Same", {1, 2, 3}, {1, 2, 3}, 3},
                      PrefixCase{"DivergeInside", {1, 2, 9, 4}, {1, 2, 3, 4}, 2},
                      PrefixCase{"DifferFromStart", {5}, {1}, 0}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
