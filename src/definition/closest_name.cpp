/*
 * Measures how many edits separate two names and picks the nearest known name within a limit set
 * by the length of the misspelt one.
 */
#include "definition/closest_name.hpp"

#include <algorithm>

namespace definition {

std::size_t edit_distance(const std::string& a, const std::string& b) {
  // Optimal string alignment: Levenshtein with the swap of two neighbouring characters as one edit
  // ("frequnecy"), over three rolling rows.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
  // Row 0: reaching j characters from nothing takes j inserts.
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // "ab" to "ba" costs before[0] + 1 = 1 here, not 2 replacements.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows; `current` receives the oldest, which the next pass overwrites.
    before.swap(previous);
    previous.swap(current);
  }
  // The last swap left the final row in `previous`; for an empty `a` it is still row 0.
  return previous[m];
}

std::optional<std::string> closest_name(const std::string& name, const std::vector<std::string>& known) {
  const std::size_t allowed = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
  std::optional<std::string> best;
  // One above the limit, so the strict comparison accepts a distance equal to it.
  std::size_t best_distance = allowed + 1;
  for (const auto& candidate : known) {
    const std::size_t d = edit_distance(name, candidate);
    if (d > 0 && d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace definition
