#include "core/scoring_weights.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <locale.h>
#include <optional>
#include <string_view>

namespace idlewick {
namespace {

constexpr std::string_view kBlank = " \t\r\n";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

#ifdef _WIN32
using Locale = _locale_t;
Locale MakeCLocale() { return _create_locale(LC_ALL, "C"); }
void FreeLocale(Locale locale) { _free_locale(locale); }
#else
using Locale = locale_t;
Locale MakeCLocale() { return newlocale(LC_ALL_MASK, "C", locale_t{}); }
void FreeLocale(Locale locale) { freelocale(locale); }
#endif

// The C locale, made at the first use and never freed; null until then.
// Not a function-local static made by a call: a fork() while another thread
// is inside such a static's guarded initialisation would leave the child
// waiting on the guard for ever. Threads that race to make it keep the
// first one published; acquire and release order its making before its use.
std::atomic<Locale> c_locale{};

Locale CLocale() {
  Locale locale = c_locale.load(std::memory_order_acquire);
  if (locale != Locale{}) return locale;
  Locale mine = MakeCLocale();
  if (!c_locale.compare_exchange_strong(locale, mine, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    if (mine != Locale{}) FreeLocale(mine);
    return locale;
  }
  return mine;
}

// strtod in the C locale whatever the host process set, so that "0.7" means
// the same in every environment.
std::optional<double> ParseNumber(const std::string& text) {
  char* end = nullptr;
  errno = 0;
#ifdef _WIN32
  const double value = _strtod_l(text.c_str(), &end, CLocale());
#else
  const double value = strtod_l(text.c_str(), &end, CLocale());
#endif
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return value;
}

// The number set for `key` on `line`, if the line sets one. Only the first
// "key:" on the line is examined.
std::optional<double> MatchKey(std::string_view line, std::string_view key) {
  std::string needle(key);
  needle += ':';
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0 && std::isalnum(static_cast<unsigned char>(line[at - 1]))) {
    return std::nullopt;
  }
  const std::string_view value = Trim(line.substr(at + needle.size()));
  if (value.empty()) return std::nullopt;
  return ParseNumber(std::string(value));
}

}  // namespace

ScoringWeights LoadScoringWeights(const std::string& path) {
  std::ifstream file(path);
  if (!file) return ScoringWeights{};
  return ReadScoringWeights(file);
}

ScoringWeights ReadScoringWeights(std::istream& in) {
  ScoringWeights weights;
  const struct {
    std::string_view key;
    double ScoringWeights::*field;
  } kKeys[] = {{"w1", &ScoringWeights::w1},
               {"w2", &ScoringWeights::w2},
               {"w3", &ScoringWeights::w3}};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = raw;
    line = line.substr(0, line.find('#'));
    for (const auto& [key, field] : kKeys) {
      if (const auto value = MatchKey(line, key)) {
        weights.*field = *value;
        break;
      }
    }
  }
  return weights;
}

}  // namespace idlewick
