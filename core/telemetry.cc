/*
 * Reports each device's state from its slot's atomic counters, its backend and one poller sample,
 * taking no scheduler lock. GetTelemetry reads the sample once and hands it to FillTelemetry for
 * every device, so the three utilization figures share one moment while the counters may not.
 */
#include "core/telemetry.h"

#include "core/scheduler.h"

namespace idlewick {

TelemetrySnapshot Scheduler::GetTelemetry() const {
  TelemetrySnapshot snapshot;
  const UtilizationSample sample = LatestSample();
  // Snapshot index and slot index coincide here: 0 cpu, 1 igpu, 2 dgpu.
  FillTelemetry(snapshot.devices[0], slots_[0], DeviceId::kCpu, sample);
  FillTelemetry(snapshot.devices[1], slots_[1], DeviceId::kIgpu, sample);
  FillTelemetry(snapshot.devices[2], slots_[2], DeviceId::kDgpu, sample);
  return snapshot;
}

void Scheduler::FillTelemetry(DeviceTelemetry& record, const DeviceSlot& slot, DeviceId device,
                              const UtilizationSample& sample) const {
  record.device = device;
  record.registered = slot.backend != nullptr;
  // An unregistered device keeps degraded at its default false.
  if (slot.backend != nullptr) record.degraded = slot.backend->IsDegraded();
  record.queue_depth = QueueDepth(device);
  record.historical_latency_ms = slot.historical_latency_ms.load();
  record.completed_count = slot.completed_count.load();
  record.failed_count = slot.failed_count.load();
  record.utilization_pct = UtilizationIn(sample, device);
}

std::array<DeviceCounts, 3> Scheduler::GetDeviceCounts() const {
  std::array<DeviceCounts, 3> counts{};
  for (const DeviceId device : {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu}) {
    const DeviceSlot& slot = slots_[SlotFor(device)];
    // The record sits at the device's slot index, so counts follow the same order as the slots.
    DeviceCounts& record = counts[SlotFor(device)];
    record.device = device;
    record.cancelled_count = slot.cancelled_count.load();
    record.rejected_count = slot.rejected_count.load();
  }
  return counts;
}

}  // namespace idlewick
