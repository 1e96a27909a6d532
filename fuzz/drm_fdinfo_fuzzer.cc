// Fuzzes the DRM fdinfo parsers: the client and engine listing, and the
// reading of each listed engine from the same text.
//
// Beyond memory safety: an engine timed in nanoseconds is timed against the
// clock given, and every reading has a capacity of at least one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hw/procfs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kNowNs = 123'456'789;
  const idlewick::procfs::ClientEngines client = idlewick::procfs::ParseClient(text);
  for (const std::string& engine : client.engines) {
    const auto reading = idlewick::procfs::ReadEngine(text, client.key, engine, kNowNs);
    if (!reading) continue;
    if (reading->capacity == 0) __builtin_trap();
    if (!reading->cycles && reading->total != kNowNs) __builtin_trap();
  }
  return 0;
}
