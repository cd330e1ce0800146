/*
 * Prints 128-bit latencies in decimal and tallies a test run's finished rows into tested, working
 * and failed counts.
 */
#include "checker/check_state.hpp"

namespace qj {

std::string latency_text(LatencyMs ms) {
  if (ms == 0) return "0";
  std::string digits;
  while (ms != 0) {
    // Each new digit goes in front, so 205 builds "5", then "05", then "205".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  }
  return digits;
}

CheckSummary summarize_results(const std::vector<CheckRow>& rows) {
  CheckSummary s;
  for (const auto& row : rows) {
    if (!row.done) continue;
    ++s.tested;
    if (row.ok) ++s.working;
  }
  s.failed = s.tested - s.working;
  return s;
}

}  // namespace qj
