// The result store's protocols driven one step at a time from the test
// thread, playing the worker: where a cancel lands against the seat's steps,
// forgetting records of ids that never reach a worker, a stream's pieces
// and their announcements, and filed options.
#include "core/result_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace idlewick {
namespace {

constexpr std::size_t kSeat = 0;

TaskResult OkResult(std::uint64_t id, std::string text = "done") {
  TaskResult result;
  result.id = id;
  result.status = TaskStatus::kOk;
  result.text_output = std::move(text);
  return result;
}

// A store whose idle test the test decides: `queued` stands for tasks in
// the lanes.
class ResultStoreTest : public ::testing::Test {
 protected:
  std::vector<Completion> TakeEntries() {
    std::vector<Completion> entries;
    store_.completions().Take(0, entries);
    return entries;
  }

  std::atomic<bool> queued_{true};
  ResultStore store_{[this] { return !queued_.load(std::memory_order_acquire); }};
};

// The worker's steps, in order; a cancel arrives just before one of them.
enum class Step { kHold, kCheck, kSeal, kStore, kAfterStore };
enum class Fate { kDroppedUnrun, kDroppedAfterRun, kStored };

struct CancelCase {
  const char* name;
  Step cancel_before;
  bool cancelled;   // what Cancel returns
  bool stop_seen;   // the seat's stop request right after the cancel
  Fate fate;
};

class CancelStepTest : public ResultStoreTest,
                       public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelStepTest, DecidesOnceWhereverTheCancelLands) {
  const CancelCase& c = GetParam();
  constexpr std::uint64_t kId = 7;
  store_.completions().Enable();
  bool cancel_result = false;
  bool stop_seen = false;
  const auto cancel_if = [&](Step step) {
    if (step != c.cancel_before) return;
    cancel_result = store_.Cancel(kId);
    stop_seen = store_.StopRequest(kSeat).load();
  };
  std::optional<Fate> fate;
  cancel_if(Step::kHold);
  store_.Hold(kSeat, kId);
  queued_.store(false);  // out of its lane, into the seat
  cancel_if(Step::kCheck);
  if (store_.DropIfCancelled(kSeat, kId) != ResultStore::Dropped::kNo) fate = Fate::kDroppedUnrun;
  if (!fate) {
    cancel_if(Step::kSeal);
    if (store_.SealUnlessCancelled(kSeat, kId)) fate = Fate::kDroppedAfterRun;
  }
  if (!fate) {
    cancel_if(Step::kStore);
    store_.StoreHeld(kSeat, OkResult(kId), DeviceId::kIgpu);
    fate = Fate::kStored;
    cancel_if(Step::kAfterStore);
  }
  EXPECT_EQ(cancel_result, c.cancelled);
  EXPECT_EQ(stop_seen, c.stop_seen);
  EXPECT_EQ(fate, c.fate);
  // A stop never outlives its task.
  EXPECT_FALSE(store_.StopRequest(kSeat).load());
  TaskResult result;
  DeviceId device = DeviceId::kCpu;
  const bool claimed = store_.TryGetResult(kId, result, &device);
  EXPECT_EQ(claimed, c.fate == Fate::kStored);
  const std::vector<Completion> entries = TakeEntries();
  if (c.fate == Fate::kStored) {
    EXPECT_EQ(device, DeviceId::kIgpu);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, kId);
    EXPECT_FALSE(entries[0].pieces_ready);
  } else {
    EXPECT_TRUE(entries.empty());
  }
  // Whatever happened, nothing is left recorded: with the scheduler idle a
  // further cancel finds nothing to cancel.
  EXPECT_FALSE(store_.Cancel(kId));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CancelStepTest,
    ::testing::Values(
        CancelCase{"WhileQueued", Step::kHold, true, false, Fate::kDroppedUnrun},
        CancelCase{"HeldNotYetChecked", Step::kCheck, true, true, Fate::kDroppedUnrun},
        CancelCase{"Running", Step::kSeal, true, true, Fate::kDroppedAfterRun},
        CancelCase{"SealedBeforeFiling", Step::kStore, false, false, Fate::kStored},
        CancelCase{"Filed", Step::kAfterStore, false, false, Fate::kStored}),
    [](const auto& info) { return info.param.name; });

// A task counts as running from the moment a seat holds it until its
// result is filed or it is dropped, in whichever device's seat it sits.
TEST_F(ResultStoreTest, HeldFromTheSeatUntilFiledOrDropped) {
  constexpr std::size_t kOtherDevicesSeat = ResultStore::kSeatsPerDevice + 1;
  EXPECT_FALSE(store_.Held(4));
  store_.Hold(kOtherDevicesSeat, 4);
  store_.Hold(kSeat, 5);
  EXPECT_TRUE(store_.Held(4));
  EXPECT_FALSE(store_.SealUnlessCancelled(kOtherDevicesSeat, 4));
  EXPECT_TRUE(store_.Held(4));  // sealed: run, not filed yet
  store_.StoreHeld(kOtherDevicesSeat, OkResult(4), DeviceId::kIgpu);
  EXPECT_FALSE(store_.Held(4));
  EXPECT_TRUE(store_.Cancel(5));
  EXPECT_EQ(store_.DropIfCancelled(kSeat, 5), ResultStore::Dropped::kCancelled);
  EXPECT_FALSE(store_.Held(5));
  EXPECT_FALSE(store_.Held(ResultStore::kNoTask));
}

TEST_F(ResultStoreTest, RepeatedCancelOfAQueuedTaskIsOneRecord) {
  EXPECT_TRUE(store_.Cancel(3));
  EXPECT_TRUE(store_.Cancel(3));
  store_.Hold(kSeat, 3);
  queued_.store(false);
  EXPECT_EQ(store_.DropIfCancelled(kSeat, 3), ResultStore::Dropped::kCancelled);
  // One record, consumed by the drop: the next cancel finds none.
  EXPECT_FALSE(store_.Cancel(3));
}

// A caller that starts waiting after the cancel (even after a second one,
// which finds the record and wakes nobody) learns at once that no result
// will come.
TEST_F(ResultStoreTest, MarkedWaitBegunAfterACancelEndsAtOnceAsCancelled) {
  store_.completions().Enable();
  ASSERT_TRUE(store_.Cancel(3));
  ASSERT_TRUE(store_.Cancel(3));
  TaskResult result;
  EXPECT_FALSE(store_.ClaimWhenStored(3, 30'000, result, false));
  EXPECT_TRUE(ResultStore::MarkedWaitCancelled());
  EXPECT_FALSE(store_.WaitUntilStored(3, 30'000, false));
  EXPECT_TRUE(ResultStore::MarkedWaitCancelled());
}

TEST_F(ResultStoreTest, ReservedIdIsNeverCancelled) {
  EXPECT_FALSE(store_.Cancel(ResultStore::kNoTask));
  EXPECT_FALSE(store_.StopRequest(kSeat).load());
}

TEST_F(ResultStoreTest, CancelOfAnIdNoWorkerWillMeetIsForgottenOnceIdle) {
  // Busy: the record cannot be told from a queued task's, so it is kept.
  EXPECT_TRUE(store_.Cancel(41));
  // A sweep while busy keeps it.
  store_.SweepIfIdle();
  EXPECT_TRUE(store_.Cancel(41));  // found recorded
  // A seat in use keeps the scheduler busy too.
  queued_.store(false);
  store_.Hold(kSeat, 99);
  store_.SweepIfIdle();
  EXPECT_TRUE(store_.Cancel(41));
  EXPECT_EQ(store_.DropIfCancelled(kSeat, 99), ResultStore::Dropped::kNo);
  ASSERT_FALSE(store_.SealUnlessCancelled(kSeat, 99));
  store_.StoreHeld(kSeat, OkResult(99), DeviceId::kCpu);
  // Idle now: swept, so a new cancel finds no record and nothing to cancel.
  store_.SweepIfIdle();
  EXPECT_FALSE(store_.Cancel(41));
  // The stored result was left alone.
  TaskResult result;
  EXPECT_TRUE(store_.TryGetResult(99, result));
}

TEST_F(ResultStoreTest, PiecesAreAnnouncedOncePerBatchAndBeforeTheResult) {
  store_.completions().Enable();
  store_.Hold(kSeat, 5);
  queued_.store(false);
  store_.AppendPiece(5, "he", DeviceId::kDgpu);
  store_.AppendPiece(5, "", DeviceId::kDgpu);  // nothing to announce
  store_.AppendPiece(5, "l", DeviceId::kDgpu);
  std::vector<Completion> entries = TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 5u);
  EXPECT_TRUE(entries[0].pieces_ready);
  std::string pieces = "stale";
  ASSERT_TRUE(store_.TakePieces(5, pieces));
  EXPECT_EQ(pieces, "hel");
  EXPECT_FALSE(store_.TakePieces(5, pieces));  // claim-once
  EXPECT_EQ(pieces, "");
  // Taken: the next piece announces itself again, before the result.
  store_.AppendPiece(5, "lo", DeviceId::kDgpu);
  ASSERT_FALSE(store_.SealUnlessCancelled(kSeat, 5));
  store_.StoreHeld(kSeat, OkResult(5, "hello"), DeviceId::kDgpu);
  // A waiter that completes the task itself withdraws the result's entry,
  // never the pieces'.
  store_.completions().Withdraw(5);
  entries = TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].pieces_ready);
  ASSERT_TRUE(store_.TakePieces(5, pieces));
  EXPECT_EQ(pieces, "lo");
  // Pieces left when the result is claimed go with it.
  store_.AppendPiece(5, "!", DeviceId::kDgpu);
  TaskResult result;
  ASSERT_TRUE(store_.TryGetResult(5, result));
  EXPECT_FALSE(store_.TakePieces(5, pieces));
}

TEST_F(ResultStoreTest, CancelFreesTheStreamAndStopsItsAnnouncements) {
  store_.completions().Enable();
  store_.Hold(kSeat, 8);
  queued_.store(false);
  store_.AppendPiece(8, "a", DeviceId::kCpu);
  ASSERT_TRUE(store_.Cancel(8));
  std::string pieces;
  EXPECT_FALSE(store_.TakePieces(8, pieces));
  store_.AppendPiece(8, "b", DeviceId::kCpu);  // the backend has not looked yet
  EXPECT_FALSE(store_.TakePieces(8, pieces));
  EXPECT_TRUE(store_.SealUnlessCancelled(kSeat, 8));
  // The one entry published before the cancel; nothing after it.
  const std::vector<Completion> entries = TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].pieces_ready);
}

TEST_F(ResultStoreTest, OptionsAreTakenOnceByTheirOwnId) {
  using Clock = ResultStore::Clock;
  TaskOptions options;
  Clock::time_point queued_at;
  EXPECT_FALSE(store_.TakeOptions(1, options, queued_at));  // none filed at all
  const Clock::time_point filed_at = Clock::now();
  TaskOptions streaming;
  streaming.stream = true;
  streaming.deadline = filed_at + std::chrono::seconds(5);
  store_.FileOptions(1, streaming, filed_at, DeviceId::kCpu);
  store_.FileOptions(2, streaming, filed_at, DeviceId::kCpu);
  store_.DiscardOptions(2);
  EXPECT_FALSE(store_.TakeOptions(ResultStore::kShards + 1, options, queued_at));  // same shard
  EXPECT_FALSE(store_.TakeOptions(2, options, queued_at));
  ASSERT_TRUE(store_.TakeOptions(1, options, queued_at));
  EXPECT_TRUE(options.stream);
  EXPECT_EQ(options.deadline, streaming.deadline);
  EXPECT_EQ(queued_at, filed_at);
  EXPECT_FALSE(store_.TakeOptions(1, options, queued_at));
}

}  // namespace
}  // namespace idlewick
