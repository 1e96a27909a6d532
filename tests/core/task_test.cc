/*
 * Unit tests for device and error-code names, the default TaskResult, how NumericBuffer copies,
 * moves and holds an owner, and how MockBackend answers tasks. TrackedOwner gives a view an owner
 * whose deleter bumps a counter, so a test can see exactly when the last copy of that owner is
 * dropped. The MockBackendTest fixture builds a new backend for each test, so switches flipped in
 * one test do not carry into the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "core/mock_backend.h"
#include "core/numeric_buffer.h"
#include "core/task.h"

namespace idlewick {
namespace {

using testing::MockBackend;

// An owner whose release the test can observe.
std::shared_ptr<void> TrackedOwner(std::atomic<int>& releases) {
  // The deleter holds `releases` by reference, so the counter must outlive every copy of the
  // owner. Each test declares its atomic before any buffer that holds the owner. The deleter runs
  // once, when the last shared_ptr copy goes, and adds exactly one.
  return std::shared_ptr<void>(new int(0), [&releases](void* p) {
    delete static_cast<int*>(p);
    releases.fetch_add(1);
  });
}

TEST(DeviceNameTest, NamesEveryDeviceAndUnknownOutsideTheRange) {
  EXPECT_EQ(DeviceName(DeviceId::kCpu), "cpu");
  EXPECT_EQ(DeviceName(DeviceId::kIgpu), "igpu");
  EXPECT_EQ(DeviceName(DeviceId::kDgpu), "dgpu");
  // 3 and 255 lie past the three named devices, so both must map to "unknown" and not to a
  // neighbouring name.
  EXPECT_EQ(DeviceName(static_cast<DeviceId>(3)), "unknown");
  EXPECT_EQ(DeviceName(static_cast<DeviceId>(255)), "unknown");
}

// The names are a contract with programs that store them or map them to
// HTTP statuses: each is pinned here, and none may be shared or empty.
TEST(ErrorCodeTest, EachCodeHasItsOwnStableName) {
  const std::pair<ErrorCode, std::string_view> expected[] = {
      {ErrorCode::kDeadlineExceeded, "deadline_exceeded"},
      {ErrorCode::kContextLengthExceeded, "context_length_exceeded"},
      {ErrorCode::kInvalidInput, "invalid_input"},
      {ErrorCode::kUnsupported, "unsupported"},
      {ErrorCode::kDeviceFailed, "device_failed"},
      {ErrorCode::kCapacityExceeded, "capacity_exceeded"},
  };
  // ASSERT stops the test here if the sizes differ, so the loop below can never index `expected`
  // past its end.
  ASSERT_EQ(std::size(expected), kErrorCodes.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i) {
    EXPECT_EQ(kErrorCodes[i], expected[i].first) << i;
    EXPECT_EQ(ErrorCodeName(kErrorCodes[i]), expected[i].second);
    names.insert(ErrorCodeName(kErrorCodes[i]));
  }
  // The set drops duplicates, so equal sizes prove that no two codes share a name.
  EXPECT_EQ(names.size(), kErrorCodes.size());
  EXPECT_EQ(ErrorCodeName(ErrorCode::kNone), "");
  EXPECT_EQ(ErrorCodeName(static_cast<ErrorCode>(200)), "");
}

TEST(TaskResultTest, DefaultReadsAsFailed) {
  const TaskResult result;
  EXPECT_EQ(result.id, 0u);
  EXPECT_EQ(result.status, TaskStatus::kFailed);
  EXPECT_EQ(result.error_code, ErrorCode::kNone) << "whoever fails a task sets its code";
  EXPECT_TRUE(result.text_output.empty());
  EXPECT_EQ(result.numeric_output.size(), 0u);
  EXPECT_EQ(result.latency_ms, 0.0);
  EXPECT_EQ(result.first_token_latency_ms, 0.0);
}

TEST(NumericBufferTest, OwnedCopyDuplicatesValues) {
  NumericBuffer owned(std::vector<float>{1.f, 2.f, 3.f});
  const NumericBuffer copy = owned;
  EXPECT_FALSE(copy.is_view());
  ASSERT_EQ(copy.size(), 3u);
  // Distinct data pointers show that copying an owned buffer duplicates its values instead of
  // sharing them.
  EXPECT_NE(copy.data(), owned.data());
  EXPECT_EQ(copy.data()[2], 3.f);
}

TEST(NumericBufferTest, ViewCopySharesMemoryAndOwner) {
  std::atomic<int> releases{0};
  const float values[] = {4.f, 5.f};
  {
    const NumericBuffer view = NumericBuffer::View(values, 2, TrackedOwner(releases));
    ASSERT_TRUE(view.is_view());
    {
      const NumericBuffer copy = view;
      EXPECT_EQ(copy.data(), values);
      EXPECT_EQ(copy.size(), 2u);
      // The owner was moved into `view`, so the count is 2: one held by `view` and one by `copy`.
      EXPECT_EQ(view.owner.use_count(), 2);
    }
    // The copy is gone but `view` still holds the owner, so nothing has been released yet. Once
    // `view` also goes, the count becomes exactly 1.
    EXPECT_EQ(releases.load(), 0);
  }
  EXPECT_EQ(releases.load(), 1);
}

TEST(NumericBufferTest, MoveLeavesTheSourceEmpty) {
  std::atomic<int> releases{0};
  const float values[] = {1.f};
  NumericBuffer view = NumericBuffer::View(values, 1, TrackedOwner(releases));
  NumericBuffer moved = std::move(view);
  // The owner moves with the data, so the source reports neither a view nor any values.
  EXPECT_FALSE(view.is_view());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(view.size(), 0u);
  EXPECT_EQ(moved.data(), values);

  NumericBuffer owned(std::vector<float>{1.f, 2.f});
  NumericBuffer target;
  target = std::move(owned);
  EXPECT_EQ(owned.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.size(), 2u);
}

TEST(NumericBufferTest, TurningIntoAViewReleasesOwnedValues) {
  std::atomic<int> releases{0};
  const float values[] = {7.f};
  NumericBuffer buffer(std::vector<float>(1000, 1.f));
  // Assigning a view over an owned buffer must also empty `owned_values`, so the 1000 floats do
  // not linger beside the view.
  buffer = NumericBuffer::View(values, 1, TrackedOwner(releases));
  EXPECT_TRUE(buffer.owned_values.empty());
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer.data(), values);
}

TEST(NumericBufferTest, ViewWithoutOwnerIsAnEmptyOwnedBuffer) {
  const float values[] = {1.f};
  // With no owner, View keeps neither the pointer nor the size, so the buffer cannot point at
  // memory that nothing keeps alive.
  const NumericBuffer buffer = NumericBuffer::View(values, 1, nullptr);
  EXPECT_FALSE(buffer.is_view());
  EXPECT_EQ(buffer.size(), 0u);
}

class MockBackendTest : public ::testing::Test {
 protected:
  MockBackend backend{DeviceId::kIgpu, "mock-igpu"};
};

TEST_F(MockBackendTest, EchoesAnEmptyTask) {
  Task task;
  task.id = 9;
  const TaskResult result = backend.Submit(task);
  EXPECT_EQ(result.id, 9u);
  EXPECT_EQ(result.status, TaskStatus::kOk);
  EXPECT_TRUE(result.text_output.empty());
  EXPECT_EQ(result.numeric_output.size(), 0u);
  EXPECT_FALSE(result.numeric_output.is_view());
  // The mock reports a fixed latency of 1.0 for both latency fields, and it does so even for an
  // empty task.
  EXPECT_EQ(result.latency_ms, 1.0);
  EXPECT_EQ(result.first_token_latency_ms, 1.0);
  EXPECT_EQ(result.tokens_generated, 0u);
  EXPECT_EQ(result.image_width, 0u);
  EXPECT_EQ(result.image_height, 0u);
  EXPECT_EQ(backend.device(), DeviceId::kIgpu);
  EXPECT_EQ(backend.name(), "mock-igpu");
}

TEST_F(MockBackendTest, EchoedViewKeepsItsOwnerAliveAfterTheTaskIsGone) {
  std::atomic<int> releases{0};
  const float values[] = {1.f, 2.f, 3.f};
  TaskResult result;
  {
    Task task;
    task.kind = TaskKind::kEmbedding;
    task.text_input = "hello";
    task.numeric_input = NumericBuffer::View(values, 3, TrackedOwner(releases));
    // The task is destroyed at the end of this scope. The result's echoed view shares the owner,
    // so `releases` stays 0 until the result is reset below.
    result = backend.Submit(task);
  }
  EXPECT_EQ(releases.load(), 0);
  EXPECT_EQ(result.text_output, "hello");
  EXPECT_TRUE(result.numeric_output.is_view());
  EXPECT_EQ(result.numeric_output.data(), values);
  EXPECT_EQ(result.numeric_output.size(), 3u);
  result = TaskResult{};
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(MockBackendTest, ForcedFailureOverridesDegradedAndSupportFlags) {
  backend.SetDegraded(true);
  backend.SetSupportsKind(TaskKind::kTextGeneration, false);
  backend.SetForceFailure(true);
  Task task;
  task.text_input = "x";
  task.numeric_input = NumericBuffer(std::vector<float>{1.f});
  // The backend is degraded and text generation is marked unsupported, yet the forced failure
  // still decides the outcome. It returns kDeviceFailed with empty outputs and the usual
  // latencies.
  const TaskResult result = backend.Submit(task);
  EXPECT_EQ(result.status, TaskStatus::kFailed);
  EXPECT_EQ(result.error_code, ErrorCode::kDeviceFailed);
  EXPECT_EQ(result.error_message, "MockBackend: forced failure for testing");
  EXPECT_TRUE(result.text_output.empty());
  EXPECT_EQ(result.numeric_output.size(), 0u);
  EXPECT_EQ(result.latency_ms, 1.0);
  EXPECT_EQ(result.first_token_latency_ms, 1.0);
}

TEST_F(MockBackendTest, ClearingForcedFailureLeavesTheDeviceDegraded) {
  backend.SetForceFailure(true);
  backend.SetDegraded(true);  // what the worker does on the failure
  backend.SetForceFailure(false);
  EXPECT_TRUE(backend.IsDegraded());
  // Degradation alone does not fail a Submit, so once the forced failure is cleared the task
  // succeeds.
  EXPECT_EQ(backend.Submit(Task{}).status, TaskStatus::kOk);
}

TEST_F(MockBackendTest, EmbeddingAndImageGenerationShareOneSupportFlag) {
  backend.SetSupportsKind(TaskKind::kEmbedding, false);
  // Turning off embedding also turns off image generation, because the two kinds read one flag.
  // Text generation keeps its own flag and changes only when set directly.
  EXPECT_FALSE(backend.SupportsKind(TaskKind::kImageGeneration));
  EXPECT_FALSE(backend.SupportsKind(TaskKind::kEmbedding));
  EXPECT_TRUE(backend.SupportsKind(TaskKind::kTextGeneration));
  backend.SetSupportsKind(TaskKind::kImageGeneration, true);
  EXPECT_TRUE(backend.SupportsKind(TaskKind::kEmbedding));
  backend.SetSupportsKind(TaskKind::kTextGeneration, false);
  EXPECT_FALSE(backend.SupportsKind(TaskKind::kTextGeneration));
  EXPECT_TRUE(backend.SupportsKind(TaskKind::kEmbedding));
}

}  // namespace
}  // namespace idlewick
