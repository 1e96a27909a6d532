/*
 * Parses the text the Linux counters read: the aggregate cpu line of /proc/stat into CpuTimes and
 * the busy share between two of them, and DRM fdinfo text into either the engines a client reports
 * or one engine's current reading for a known client. ForEachField splits fdinfo into key/value
 * pairs, and ParseClient and ReadEngine test the same key prefixes with the same preference for
 * busy nanoseconds over cycles, so an engine ParseClient lists is one ReadEngine can read back.
 * Nothing here touches the file system.
 */
#include "hw/procfs_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace idlewick::procfs {
namespace {

// Carriage returns count as blanks so CRLF text still parses; newlines need no handling because
// ForEachField has already split on them.
std::string_view Trim(std::string_view s) {
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r';
  };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The leading unsigned number of `value`; a unit may follow ("123 ns").
std::optional<std::uint64_t> ParseUint(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{}) return std::nullopt;
  // Accepts "123" and "123 ns" but refuses "123ns", "12.5" and "-1": the digits must end the value
  // or be followed by a blank.
  if (end != value.data() + value.size() && *end != ' ' && *end != '\t') {
    return std::nullopt;
  }
  return n;
}

// Calls fn(key, value) for every "key: value" line of `text`.
template <typename Fn>
void ForEachField(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{}
                                         : text.substr(eol + 1);
    // The key is split at the first colon only, so a value like "0000:01:00.0" for drm-pdev keeps
    // its own colons; the key itself is not trimmed.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fn(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
}

// If `key` is `prefix` followed by a non-empty name, returns that name.
std::optional<std::string_view> Suffix(std::string_view key,
                                       std::string_view prefix) {
  // A key equal to the prefix yields nothing, so a bare "drm-engine-" names no engine.
  if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  return key.substr(prefix.size());
}

// Both parsers test the capacity prefix before the engine prefix, because every capacity key also
// begins with "drm-engine-" and would otherwise be taken for an engine named "capacity-…".
constexpr std::string_view kCapacityPrefix = "drm-engine-capacity-";
constexpr std::string_view kEnginePrefix = "drm-engine-";
constexpr std::string_view kTotalCyclesPrefix = "drm-total-cycles-";
constexpr std::string_view kCyclesPrefix = "drm-cycles-";
// Indices into CpuTimes of busy and of idle time.
constexpr std::array<std::size_t, 6> kCpuBusyFields = {0, 1, 2, 5, 6, 7};
// Fields past index 7 are summed into neither share.
constexpr std::array<std::size_t, 2> kCpuIdleFields = {3, 4};

}  // namespace

bool ParseCpuLine(std::string_view text, CpuTimes& times) {
  const std::string_view line = text.substr(0, text.find('\n'));
  // Requiring a blank after "cpu" keeps the per-processor lines such as "cpu0" out; parsing then
  // starts just past those three letters.
  if (line.substr(0, 4) != "cpu " && line.substr(0, 4) != "cpu\t") {
    return false;
  }
  times.fill(0);
  const char* p = line.data() + 3;
  const char* const end = line.data() + line.size();
  std::size_t parsed = 0;
  while (parsed < times.size()) {
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) break;
    const auto [next, ec] = std::from_chars(p, end, times[parsed]);
    if (ec != std::errc{}) return false;
    p = next;
    ++parsed;
  }
  // At least four numbers are needed; fields the line lacks stay zero from the fill, and numbers
  // beyond the array's size are ignored.
  return parsed >= 4;
}

std::optional<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& now) {
  // Summed as floating point, which cannot overflow however large the
  // crafted figures; rounding can only nudge the share, and the clamp
  // keeps it a percentage.
  const auto delta = [&](std::size_t i) -> long double {
    // A figure that went backwards adds zero instead of wrapping. Example: busy fields grow by 30
    // and idle by 70, giving 100 * 30 / 100 = 30 percent.
    return now[i] > before[i] ? static_cast<long double>(now[i] - before[i]) : 0.0L;
  };
  long double busy = 0.0L, idle = 0.0L;
  for (const std::size_t i : kCpuBusyFields) busy += delta(i);
  for (const std::size_t i : kCpuIdleFields) idle += delta(i);
  // When no tick passed, there is no share; the caller then reports invalid data.
  if (busy + idle <= 0.0L) return std::nullopt;
  const double share = static_cast<double>(100.0L * busy / (busy + idle));
  return std::clamp(share, 0.0, 100.0);
}

std::optional<EngineReading> ReadEngine(std::string_view text,
                                        const ClientKey& client,
                                        std::string_view engine,
                                        std::uint64_t now_ns) {
  std::string_view driver, pdev;
  std::optional<std::uint64_t> client_id, busy_ns, cycles, total_cycles;
  // Capacity stays 1 unless a positive figure parses, so the divisor in the engine update is never
  // zero; with capacity 2 and one second busy over one second, the value is 50.
  std::uint64_t capacity = 1;
  ForEachField(text, [&](std::string_view key, std::string_view value) {
    if (key == "drm-driver") {
      driver = value;
    } else if (key == "drm-pdev") {
      pdev = value;
    } else if (key == "drm-client-id") {
      client_id = ParseUint(value);
    } else if (Suffix(key, kCapacityPrefix) == engine) {
      if (const auto n = ParseUint(value); n && *n > 0) capacity = *n;
    } else if (Suffix(key, kEnginePrefix) == engine) {
      busy_ns = ParseUint(value);
    } else if (Suffix(key, kTotalCyclesPrefix) == engine) {
      total_cycles = ParseUint(value);
    } else if (Suffix(key, kCyclesPrefix) == engine) {
      cycles = ParseUint(value);
    }
  });
  // An fdinfo file that now describes another driver, device or client id, or lacks the id, yields
  // no reading.
  if (driver != client.driver || pdev != client.pdev ||
      client_id != client.client_id) {
    return std::nullopt;
  }
  // Busy nanoseconds win over cycles and are timed against the caller's clock; the leading flag
  // marks a cycles reading, and the caller restarts its baseline when that kind changes.
  if (busy_ns) return EngineReading{false, *busy_ns, now_ns, capacity};
  if (cycles && total_cycles) {
    return EngineReading{true, *cycles, *total_cycles, capacity};
  }
  return std::nullopt;
}

ClientEngines ParseClient(std::string_view text) {
  ClientEngines result;
  std::vector<std::string_view> busy_ns, cycles, total_cycles;
  ForEachField(text, [&](std::string_view key, std::string_view value) {
    if (key == "drm-driver") {
      result.key.driver = value;
    } else if (key == "drm-pdev") {
      result.key.pdev = value;
    } else if (key == "drm-client-id") {
      // has_client_id stays false when the id is missing or does not parse.
      if (const auto id = ParseUint(value)) {
        result.key.client_id = *id;
        result.has_client_id = true;
      }
    } else if (Suffix(key, kCapacityPrefix)) {
      // a property of an engine, not an engine
    } else if (const auto e = Suffix(key, kEnginePrefix)) {
      if (ParseUint(value)) busy_ns.push_back(*e);
    } else if (const auto e = Suffix(key, kTotalCyclesPrefix)) {
      if (ParseUint(value)) total_cycles.push_back(*e);
    } else if (const auto e = Suffix(key, kCyclesPrefix)) {
      if (ParseUint(value)) cycles.push_back(*e);
    }
  });
  for (const std::string_view e : busy_ns) result.engines.emplace_back(e);
  // A cycles engine is listed only with a matching total-cycles key and no busy-nanosecond key,
  // mirroring ReadEngine's preference so no engine is listed twice by the two kinds.
  for (const std::string_view e : cycles) {
    if (std::find(busy_ns.begin(), busy_ns.end(), e) == busy_ns.end() &&
        std::find(total_cycles.begin(), total_cycles.end(), e) !=
            total_cycles.end()) {
      result.engines.emplace_back(e);
    }
  }
  return result;
}

}  // namespace idlewick::procfs
