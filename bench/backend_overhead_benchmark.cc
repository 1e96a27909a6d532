// What the scheduler adds to real inference: the same text-generation task
// run by calling LlamaBackend::Submit directly, and as a round trip through
// the scheduler (enqueue, the worker's Submit, the claim), on the same
// backend. Rounds of the two alternate, in alternating order, so that drift
// on a shared machine hits both; the figures are per-task medians over all
// rounds. The separate medians compare different tasks on different threads:
// on a busy machine they vary by several per cent, and with more than one
// compute thread the two calling threads each keep their own OpenMP team in
// llama.cpp, which compete for the cores (Submit on the worker was then up to
// a third slower; with one compute thread the two agree). So the paired
// figure is printed too: for each task through the scheduler, its round-trip
// time minus the time its backend measured inside Submit, which is exactly
// what the scheduler added to that task.
//
//   backend_overhead_benchmark MODEL.gguf [rounds=5] [tasks_per_round=6]
//                              [max_new_tokens=32] [threads=0: one per core]
//                              [engine=llama.cpp | openvino:DEVICE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backends/generation_settings.h"
#include "backends/llama_backend.h"
#include "backends/model_file.h"
#include "backends/openvino_backend.h"
#include "core/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;
using idlewick::DeviceId;
using idlewick::Task;
using idlewick::TaskKind;
using idlewick::TaskResult;
using idlewick::TaskStatus;

constexpr const char* kPrompt =
    "<|im_start|>user\nWrite two sentences about the sea.<|im_end|>\n<|im_start|>assistant\n";

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Task MakeTask(std::uint64_t id) {
  Task task;
  task.id = id;
  task.kind = TaskKind::kTextGeneration;
  task.text_input = kPrompt;
  return task;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [rounds] [tasks_per_round] [max_new_tokens]\n",
                 argv[0]);
    return 2;
  }
  const std::string model = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int per_round = argc > 3 ? std::atoi(argv[3]) : 6;
  idlewick::backends::GenerationSettingsTable settings;
  idlewick::backends::GenerationSettings defaults;
  defaults.max_new_tokens = argc > 4 ? std::atoi(argv[4]) : 32;
  settings.SetDefaults(defaults);

  try {
    idlewick::backends::LlamaOptions options;
    options.threads = argc > 5 ? std::atoi(argv[5]) : 0;
    const std::string engine = argc > 6 ? argv[6] : "llama.cpp";
    std::unique_ptr<idlewick::backends::LlamaBackend> loaded;
    if (engine.rfind("openvino:", 0) == 0) {
      loaded = std::make_unique<idlewick::backends::OpenVinoBackend>(
          DeviceId::kCpu, engine.substr(9), model, &settings, options);
    } else {
      loaded = std::make_unique<idlewick::backends::LlamaBackend>(
          DeviceId::kCpu, "llama.cpp-cpu", model, std::vector<ggml_backend_dev_t>{}, &settings,
          options);
    }
    idlewick::backends::LlamaBackend& backend = *loaded;
    idlewick::Scheduler scheduler(nullptr);
    scheduler.RegisterBackend(&backend);
    scheduler.Start();

    std::uint64_t next_id = 1;
    std::uint64_t tokens_per_task = 0;
    const auto check = [&](const TaskResult& result) {
      if (result.status != TaskStatus::kOk) {
        std::fprintf(stderr, "task failed: %s\n", result.error_message.c_str());
        std::exit(1);
      }
      tokens_per_task = result.tokens_generated;
    };
    for (int i = 0; i < 2; ++i) check(backend.Submit(MakeTask(next_id++)));  // warm-up

    std::vector<double> direct;
    std::vector<double> scheduled;
    std::vector<double> added_ms;  // per scheduled task: round trip - Submit's own time
    std::vector<double> direct_inside_ms;     // Submit's own time, called directly
    std::vector<double> scheduled_inside_ms;  // Submit's own time, on the worker
    const auto run_direct = [&] {
      for (int i = 0; i < per_round; ++i) {
        Task task = MakeTask(next_id++);
        const Clock::time_point start = Clock::now();
        const TaskResult result = backend.Submit(task);
        direct.push_back(Seconds(start));
        direct_inside_ms.push_back(result.latency_ms);
        check(result);
      }
    };
    const auto run_scheduled = [&] {
      for (int i = 0; i < per_round; ++i) {
        Task task = MakeTask(next_id++);
        TaskResult result;
        const Clock::time_point start = Clock::now();
        const std::uint64_t id = scheduler.EnqueueTask(std::move(task), false);
        if (!scheduler.WaitForResult(id, 600'000, result)) {
          std::fprintf(stderr, "task %llu produced no result\n",
                       static_cast<unsigned long long>(id));
          std::exit(1);
        }
        scheduled.push_back(Seconds(start));
        added_ms.push_back(scheduled.back() * 1000 - result.latency_ms);
        scheduled_inside_ms.push_back(result.latency_ms);
        check(result);
      }
    };
    // The order alternates too, so that neither side always runs second.
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        run_direct();
        run_scheduled();
      } else {
        run_scheduled();
        run_direct();
      }
    }
    scheduler.Stop();

    const double direct_ms = Median(direct) * 1000;
    const double scheduled_ms = Median(scheduled) * 1000;
    std::printf("model            %s\n", model.c_str());
    std::printf("engine           %s\n", backend.name().c_str());
    std::printf("tasks            %d direct, %d through the scheduler, %llu tokens each\n",
                static_cast<int>(direct.size()), static_cast<int>(scheduled.size()),
                static_cast<unsigned long long>(tokens_per_task));
    std::printf("direct Submit    %.2f ms per task (median), %.1f tokens/s\n", direct_ms,
                tokens_per_task / (direct_ms / 1000));
    std::printf("scheduler        %.2f ms per task (median), %.1f tokens/s\n", scheduled_ms,
                tokens_per_task / (scheduled_ms / 1000));
    std::printf("overhead         %+.2f ms per task, %+.2f %% (medians of separate tasks)\n",
                scheduled_ms - direct_ms, 100.0 * (scheduled_ms - direct_ms) / direct_ms);
    std::printf("inside Submit    %.2f ms called directly, %.2f ms on the worker (medians)\n",
                Median(direct_inside_ms), Median(scheduled_inside_ms));
    const double added = Median(added_ms);
    std::printf("paired overhead  %+.3f ms per task, %+.3f %% of the direct median "
                "(goal <= 2 %%; max %.3f ms)\n",
                added, 100.0 * added / direct_ms,
                *std::max_element(added_ms.begin(), added_ms.end()));
  } catch (const idlewick::backends::ModelLoadError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
