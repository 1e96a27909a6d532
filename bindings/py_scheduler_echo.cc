// The echo build's side of PyScheduler's build-specific parts (see
// py_scheduler_real.cc for the real-inference build's): no models to load,
// no settings to file, every kind served, plain chat text and no backend
// statistics. Compiled unless IDLEWICK_BUILD_PYTHON_REAL is on.
#include "bindings/py_scheduler.h"

namespace idlewick::python {

bool PyScheduler::RealBuild() noexcept { return false; }

// Never called: without a real build no scheduler uses real backends.
void PyScheduler::LoadModels(const std::string&, const ImageModelParts&) {}

bool PyScheduler::Unservable(TaskKind) const { return false; }

bool PyScheduler::AnswerUnservable(Task&) { return false; }

// The echo backends read no settings; the package checks them itself.
void PyScheduler::CheckSettings(TaskKind, const SettingsRequest&) const {}

bool PyScheduler::FileSettings(TaskKind, std::uint64_t, const SettingsRequest&) { return false; }

void PyScheduler::UnfileSettings(TaskKind, std::uint64_t) {}

std::uint32_t PyScheduler::ApplyMaxSequences(std::uint32_t count) { return count; }

std::optional<std::string> PyScheduler::ModelChat(const ChatMessages&, bool) const {
  return std::nullopt;
}

void PyScheduler::DropSession(const std::string&) {}

void PyScheduler::FillBackendFigures(std::array<BackendFigures, 3>&) const {}

}  // namespace idlewick::python
